// brimvax-format-scanner: examines LV2 bundles and LADSPA libraries for the Brimvax host, in a
// process of its own, as Brimvax_Scanner does for VST3 and Audio Unit.
//
//   brimvax-format-scanner <format_name> <plugin_path> [<plugin_path>...]
//
// format_name is LV2 or LADSPA, compared exactly. A plugin_path is an LV2 bundle folder by its
// absolute path (or an LV2 plug-in URI, looked up in the default folders) or a LADSPA library
// (.so). The paths are described one after the other, in the order given. Each LV2 bundle is read
// on its own, with LV2's vocabularies and nothing else (Lv2BundleReader), so that what it is said
// to hold does not depend on what else is installed; a LADSPA library is described by JUCE's
// format, which runs its code (the host gives LADSPA one library a process).
//
// For each path described, once it is, a report is written to standard output and flushed,
// framed as Brimvax_Scanner frames its report:
//
//   ---BRIMVAX_SCANNER_RESULT_START---
//   <?xml version="1.0" encoding="UTF-8"?>
//
//   <PluginList path="/usr/lib/lv2/mda.lv2">
//     <PLUGIN name="MDA DX10" format="LV2" file="http://drobilla.net/plugins/mda/DX10" .../>
//   </PluginList>
//
//   ---BRIMVAX_SCANNER_RESULT_END---
//
// The root's `path` is the plugin_path that the report answers, as given (an LV2 plug-in's `file`
// is its URI, not its bundle); every PLUGIN in it came from that path. An LV2 bundle that holds no
// plug-in type (presets alone) gets a report with no PLUGIN; one whose Turtle does not parse, a
// root attribute `error` with the first error, file, line and column. A path that is no bundle
// (not there, no manifest.ttl), a LADSPA library with no plug-in type and an unknown URI get no
// report. So when a run ends early (a crash, a hang, the memory limit), the paths with a report,
// and every path given before the last of them, were described; the others are to be scanned
// again. A LADSPA plug-in's descriptiveName is its label.
//
// Exit status: 0 at least one plug-in type found, 1 usage error or crash, 2 unknown format name,
// 3 no plug-in type found (reports with no PLUGIN may have been written). Any fatal signal ends
// the process at once with status 1, with nothing more written: a crashing plug-in takes down
// this process, never the host.

#include "Lv2BundleReader.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <serd/serd.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <unistd.h>

// Ends the process at once: no message, no flushing of streams, no destructors, no exit handlers.
static void silentCrashHandler (int)
{
    _exit (1);
}

// JUCE's LADSPA format logs each library it loads to standard error, where this program writes
// nothing but its own two error lines.
struct SilentLogger final : public juce::Logger
{
    void logMessage (const juce::String&) override {}
};

static std::unique_ptr<juce::AudioPluginFormat> ladspaFormatNamed (const juce::String& name)
{
   #if JUCE_PLUGINHOST_LADSPA && JUCE_LINUX
    if (name == juce::LADSPAPluginFormat::getFormatName())
        return std::make_unique<juce::LADSPAPluginFormat>();
   #else
    juce::ignoreUnused (name);
   #endif

    return {};
}

// JUCE describes every plug-in of a LADSPA library with the maker and the audio port counts of
// the first, the only one it makes. Each is made here from its description (JUCE's own plug-in
// index in uniqueId), to describe itself; its label goes into descriptiveName. One that cannot be
// made is left out, as JUCE leaves out a library whose first plug-in cannot be made.
static void describeEachLadspaPlugin (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& descriptions)
{
    for (int i = 0; i < descriptions.size();)
    {
        auto& description = *descriptions.getUnchecked (i);
        const auto instance = format.createInstanceFromDescription (description, 44100.0, 512);

        if (instance == nullptr)
        {
            descriptions.remove (i);
            continue;
        }

        juce::PluginDescription own;
        instance->fillInPluginDescription (own);
        description.descriptiveName = own.name;
        description.manufacturerName = own.manufacturerName;
        description.numInputChannels = own.numInputChannels;
        description.numOutputChannels = own.numOutputChannels;
        ++i;
    }
}

// JUCE's LADSPA format takes the C strings of a plug-in's texts a byte a character. They are UTF-8
// in practice: read so, where that is valid.
static juce::String readAsUtf8 (const juce::String& bytesAsCharacters)
{
    juce::MemoryOutputStream bytes;

    for (const auto character : bytesAsCharacters)
    {
        if (character > 0xff)
            return bytesAsCharacters;

        bytes.writeByte ((char) character);
    }

    const auto* data = static_cast<const char*> (bytes.getData());
    const auto size = (int) bytes.getDataSize();
    return juce::CharPointer_UTF8::isValidString (data, size) ? juce::String::fromUTF8 (data, size) : bytesAsCharacters;
}

static void readTextsAsUtf8 (juce::PluginDescription& description)
{
    for (auto* text : { &description.name, &description.descriptiveName, &description.manufacturerName,
                        &description.category, &description.version })
        *text = readAsUtf8 (*text);
}

// A plug-in URI, as JUCE's LV2 format tells one from a path: an absolute path is none.
static bool isUri (const juce::String& text)
{
    return ! juce::File::isAbsolutePath (text) && serd_uri_string_has_scheme (reinterpret_cast<const uint8_t*> (text.toRawUTF8()));
}

// The XML goes out as JUCE writes it: every character outside printable ASCII, a line end in an
// error's text included, as a reference, so that nothing in it can make a line of the frame.
static void writeReport (const juce::String& path, const juce::OwnedArray<juce::PluginDescription>& descriptions, const juce::String& error)
{
    juce::XmlElement report ("PluginList");
    report.setAttribute ("path", path);

    if (error.isNotEmpty())
        report.setAttribute ("error", error);

    for (auto* description : descriptions)
        report.addChildElement (description->createXml().release());

    std::fputs ("---BRIMVAX_SCANNER_RESULT_START---\n", stdout);
    std::fflush (stdout);

    std::fputs (report.toString (juce::XmlElement::TextFormat()).toRawUTF8(), stdout);
    std::fputc ('\n', stdout);
    std::fflush (stdout);

    std::fputs ("---BRIMVAX_SCANNER_RESULT_END---\n", stdout);
    std::fflush (stdout);
}

int main (int argc, char* argv[])
{
    // First of all, as in Brimvax_Scanner: a fault anywhere later ends the run silently with
    // status 1, the handler on a stack of its own so that it runs when the stack is exhausted.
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

    SilentLogger silentLogger;
    juce::Logger::setCurrentLogger (&silentLogger);

    // Makes this thread the framework's message thread for the whole run; the loop never runs.
    const juce::ScopedJuceInitialiser_GUI framework;

    if (argc <= 2)
    {
        std::fputs ("Usage: brimvax-format-scanner <format_name> <plugin_path> [<plugin_path>...]\n", stderr);
        std::fflush (stderr);
        return 1;
    }

    const auto formatName = juce::String::fromUTF8 (argv[1]);
    const bool isLv2 = formatName == juce::LV2PluginFormat::getFormatName();
    const auto ladspa = isLv2 ? nullptr : ladspaFormatNamed (formatName);

    if (! isLv2 && ladspa == nullptr)
    {
        std::fputs ("Format not found.\n", stderr);
        std::fflush (stderr);
        return 2;
    }

    std::optional<Lv2BundleReader> lv2;

    if (isLv2)
        lv2.emplace();

    bool foundAny = false;

    for (int i = 2; i < argc; ++i)
    {
        const auto path = juce::String::fromUTF8 (argv[i]);

        // Plug-in code runs here: a LADSPA library's, an LV2 bundle's dynamic manifest. Whatever
        // it throws is not caught: the runtime aborts, and the crash handler makes that status 1.
        if (lv2)
        {
            // A bundle gets a report even when it holds no plug-in type (presets alone, a Turtle
            // error): so the host can tell it from a path that is no bundle, which gets none.
            const auto reading = juce::File::isAbsolutePath (path) ? lv2->readBundle (juce::File (path))
                               : isUri (path)                     ? lv2->readUri (path)
                                                                  : Lv2Reading {};

            if (! reading.read)
                continue;

            writeReport (path, reading.plugins, reading.error);
            foundAny = foundAny || ! reading.plugins.isEmpty();
            continue;
        }

        juce::OwnedArray<juce::PluginDescription> descriptions;
        ladspa->findAllTypesForFile (descriptions, path);
        describeEachLadspaPlugin (*ladspa, descriptions);

        for (auto* description : descriptions)
            readTextsAsUtf8 (*description);

        if (descriptions.isEmpty())
            continue;

        writeReport (path, descriptions, {});
        foundAny = true;
    }

    return foundAny ? 0 : 3;
}
