// Brimvax_Scanner: examines one plug-in for the Brimvax host, in a process of its own.
//
//   Brimvax_Scanner <format_name> <plugin_path>
//
// The chosen JUCE plug-in format loads and interrogates the plug-in; the plug-in types it finds
// are written to standard output as a PluginList XML document between two marker lines.
// Exit status: 0 found, 1 usage error or crash, 2 unknown format name, 3 nothing found.
//
// Plug-in code runs inside this process, so any fatal signal ends the process at once with
// status 1: a crashing plug-in takes down the scanner, never the host.

#include <juce_audio_processors/juce_audio_processors.h>

#include <csignal>
#include <cstdio>
#include <unistd.h>

// Ends the process at once: no message, no flushing of streams, no destructors, no exit handlers.
static void silentCrashHandler (int)
{
    _exit (1);
}

int main (int argc, char* argv[])
{
    // First of all, so that a fault anywhere later (framework start-up, plug-in code, teardown)
    // ends the run silently with status 1. The handler runs on a stack of its own, so that it
    // still runs when plug-in code has exhausted the thread's stack.
    alignas (16) char alternateSignalStack[65536];
    stack_t signalStack {};
    signalStack.ss_sp = alternateSignalStack;
    signalStack.ss_size = sizeof (alternateSignalStack);
    sigaltstack (&signalStack, nullptr);

    struct sigaction crashAction {};
    crashAction.sa_handler = silentCrashHandler;
    crashAction.sa_flags = SA_ONSTACK;
    sigemptyset (&crashAction.sa_mask);

    for (const int signalNumber : { SIGSEGV, SIGABRT, SIGILL, SIGFPE, SIGBUS })
        sigaction (signalNumber, &crashAction, nullptr);

    // Makes this thread the framework's message thread for the whole run; the loop never runs.
    const juce::ScopedJuceInitialiser_GUI framework;

    if (argc <= 2)
    {
        std::fputs ("Usage: Brimvax_Scanner <format_name> <plugin_path>\n", stderr);
        std::fflush (stderr);
        return 1;
    }

    const auto formatName = juce::String::fromUTF8 (argv[1]);
    const auto fileOrIdentifier = juce::String::fromUTF8 (argv[2]);

    // VST3 first, then Audio Unit where the framework has it. The framework's default set is not
    // used: it holds other formats and puts Audio Unit first.
    juce::AudioPluginFormatManager formats;
    formats.addFormat (std::make_unique<juce::VST3PluginFormat>());
   #if JUCE_PLUGINHOST_AU && JUCE_MAC
    formats.addFormat (std::make_unique<juce::AudioUnitPluginFormat>());
   #endif

    juce::AudioPluginFormat* format = nullptr;

    for (int i = 0; i < formats.getNumFormats() && format == nullptr; ++i)
        if (formats.getFormat (i)->getName() == formatName)
            format = formats.getFormat (i);

    if (format == nullptr)
    {
        std::fputs ("Format not found.\n", stderr);
        std::fflush (stderr);
        return 2;
    }

    // Plug-in code runs here. Whatever it throws is not caught: the runtime aborts, and the
    // crash handler turns that into status 1.
    juce::OwnedArray<juce::PluginDescription> descriptions;
    format->findAllTypesForFile (descriptions, fileOrIdentifier);

    if (descriptions.isEmpty())
        return 3;

    juce::XmlElement report ("PluginList");

    for (auto* description : descriptions)
        report.addChildElement (description->createXml().release());

    std::fputs ("---BRIMVAX_SCANNER_RESULT_START---\n", stdout);
    std::fflush (stdout);

    std::fputs (report.toString (juce::XmlElement::TextFormat()).toRawUTF8(), stdout);
    std::fputc ('\n', stdout);
    std::fflush (stdout);

    std::fputs ("---BRIMVAX_SCANNER_RESULT_END---\n", stdout);
    std::fflush (stdout);

    // Everything built above is released here, after the end marker is out, in reverse order
    // of construction, the framework last.
    return 0;
}
