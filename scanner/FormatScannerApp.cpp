// brimvax-format-scanner: examines LV2 bundles and LADSPA libraries for the Brimvax host, in a
// process of its own, as Brimvax_Scanner does for VST3 and Audio Unit.
//
//   brimvax-format-scanner <format_name> <plugin_path> [<plugin_path>...]
//
// format_name is LV2 or LADSPA, compared exactly. A plugin_path is an LV2 bundle folder (or an LV2
// plug-in URI) or a LADSPA library (.so), passed to JUCE's format unchanged (an LV2 bundle that
// holds nothing so is looked for again under the spelling of its default folders). The paths are
// described one after the other, in the order given; the host gives LV2 many bundles at once (the
// format reads every bundle of its default folders as it is made, so one process per bundle
// would repeat that) and LADSPA one library at a time (its code runs when it is described).
//
// For each path that holds at least one plug-in type, once that path is described, a report is
// written to standard output and flushed, framed as Brimvax_Scanner frames its report:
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
// is its URI, not its bundle); every PLUGIN in it came from that path. A path with no plug-in type
// gets no report. So when a run ends early (a crash, a hang, the memory limit), the paths with a
// report, and every path given before the last of them, were described; the others are to be
// scanned again. A LADSPA plug-in's descriptiveName is its label.
//
// Exit status: 0 at least one report written, 1 usage error or crash, 2 unknown format name,
// 3 nothing found. Any fatal signal ends the process at once with status 1, with nothing more
// written: a crashing plug-in takes down this process, never the host.

#include <juce_audio_processors/juce_audio_processors.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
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

static std::unique_ptr<juce::AudioPluginFormat> formatNamed (const juce::String& name)
{
    if (name == juce::LV2PluginFormat::getFormatName())
        return std::make_unique<juce::LV2PluginFormat>();

   #if JUCE_PLUGINHOST_LADSPA && JUCE_LINUX
    if (name == juce::LADSPAPluginFormat::getFormatName())
        return std::make_unique<juce::LADSPAPluginFormat>();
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

// JUCE's LV2 and LADSPA formats take the C strings of a plug-in's texts a byte a character. They
// are UTF-8 (Turtle always is; LADSPA's in practice): read so, where that is valid. An LV2
// plug-in's URI too, which JUCE looks up again by its UTF-8 form.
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

static void readTextsAsUtf8 (juce::PluginDescription& description, bool identifierToo)
{
    for (auto* text : { &description.name, &description.descriptiveName, &description.manufacturerName,
                        &description.category, &description.version })
        *text = readAsUtf8 (*text);

    if (identifierToo)
        description.fileOrIdentifier = readAsUtf8 (description.fileOrIdentifier);
}

// The real path of a folder, as the host spells the bundles it gives; empty when there is none.
static std::string realPathOf (const juce::String& path)
{
    char resolved[PATH_MAX];
    return realpath (path.toRawUTF8(), resolved) != nullptr ? std::string (resolved) : std::string();
}

// The folders below `folder`, each by its real path with the spelling under which JUCE's LV2
// format reads it: the format searches its default folders as lilv does, following links, into
// every folder but a bundle named *.lv2. A folder already entered (a loop of links) is not again.
static void addLv2Spellings (const juce::File& folder, std::map<std::string, juce::String>& spellings, std::set<std::string>& entered)
{
    if (! entered.insert (realPathOf (folder.getFullPathName())).second)
        return;

    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findDirectories))
    {
        const auto found = entry.getFile();
        spellings.emplace (realPathOf (found.getFullPathName()), found.getFullPathName());

        if (! found.getFileName().endsWith (".lv2"))
            addLv2Spellings (found, spellings, entered);
    }
}

// JUCE's LV2 format describes a bundle only under the spelling by which it read it, and it reads
// its default folders as they are spelled: through a link (HOME through one, a bundle in ~/.lv2
// that is one, a folder of links as package managers make), a bundle is known by the link's path,
// and the host gives its real folder. The spelling of the bundle at that real folder in the
// default folders, when it has another; empty when it has none. The default folders are walked
// once a run, when a bundle is first found to hold nothing.
static juce::String lv2SpellingOf (juce::AudioPluginFormat& format, const juce::String& bundle)
{
    static std::optional<std::map<std::string, juce::String>> spellings;

    if (! spellings)
    {
        spellings.emplace();
        std::set<std::string> entered;
        const auto defaults = format.getDefaultLocationsToSearch();

        for (int i = 0; i < defaults.getNumPaths(); ++i)
            addLv2Spellings (defaults[i], *spellings, entered);

        spellings->erase (std::string());
    }

    const auto found = spellings->find (realPathOf (bundle));
    return found != spellings->end() && found->second != bundle ? found->second : juce::String();
}

// JUCE's LV2 format finds a bundle's plug-ins by comparing the bundle's path with the path it
// reads back from lilv's URI of it, a byte a character: a path that is not ASCII (a HOME with an
// accented letter, a bundle named in another language) matches only when spelled so, and lilv
// has read the bundle by its real spelling before. That spelling; empty for an ASCII path.
static juce::String lv2LookupSpellingOf (const juce::String& path)
{
    std::u32string bytesAsCharacters;
    bool ascii = true;

    for (const auto* byte = path.toRawUTF8(); *byte != 0; ++byte)
    {
        bytesAsCharacters += (char32_t) (unsigned char) *byte;
        ascii = ascii && (unsigned char) *byte < 0x80;
    }

    return ascii ? juce::String() : juce::String (juce::CharPointer_UTF32 ((const juce::juce_wchar*) bytesAsCharacters.c_str()));
}

// An LV2 bundle's plug-ins, under whichever spelling JUCE's format knows them by; the time of a
// plug-in found by the lookup spelling is its bundle folder's, which JUCE looked for under that
// spelling too.
static void findLv2Types (juce::AudioPluginFormat& format, juce::OwnedArray<juce::PluginDescription>& descriptions, const juce::String& bundle)
{
    format.findAllTypesForFile (descriptions, bundle);

    if (const auto lookup = lv2LookupSpellingOf (bundle); descriptions.isEmpty() && lookup.isNotEmpty())
    {
        format.findAllTypesForFile (descriptions, lookup);

        for (auto* description : descriptions)
            description->lastFileModTime = juce::File (bundle).getLastModificationTime();
    }
}

static void writeReport (const juce::String& path, const juce::OwnedArray<juce::PluginDescription>& descriptions)
{
    juce::XmlElement report ("PluginList");
    report.setAttribute ("path", path);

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

    // Only the format asked for is made: making the LV2 format reads every bundle of its default
    // folders, and runs the code of those with a dynamic manifest.
    const auto format = formatNamed (juce::String::fromUTF8 (argv[1]));

    if (format == nullptr)
    {
        std::fputs ("Format not found.\n", stderr);
        std::fflush (stderr);
        return 2;
    }

    const bool isLadspa = format->getName() != juce::LV2PluginFormat::getFormatName();
    bool foundAny = false;

    for (int i = 2; i < argc; ++i)
    {
        const auto path = juce::String::fromUTF8 (argv[i]);

        // lilv complains on standard error about a bundle folder that is not there; as for any
        // other path that holds nothing, this program says nothing.
        if (! isLadspa && juce::File::isAbsolutePath (path) && ! juce::File (path).isDirectory())
            continue;

        // Plug-in code runs here: a LADSPA library's, an LV2 bundle's dynamic manifest. Whatever
        // it throws is not caught: the runtime aborts, and the crash handler makes that status 1.
        juce::OwnedArray<juce::PluginDescription> descriptions;

        if (isLadspa || ! juce::File::isAbsolutePath (path))
            format->findAllTypesForFile (descriptions, path);
        else
            findLv2Types (*format, descriptions, path);

        if (! isLadspa && descriptions.isEmpty() && juce::File::isAbsolutePath (path))
            if (const auto spelling = lv2SpellingOf (*format, path); spelling.isNotEmpty())
                findLv2Types (*format, descriptions, spelling);

        if (isLadspa)
            describeEachLadspaPlugin (*format, descriptions);

        for (auto* description : descriptions)
            readTextsAsUtf8 (*description, ! isLadspa);

        if (descriptions.isEmpty())
            continue;

        writeReport (path, descriptions);
        foundAny = true;
    }

    return foundAny ? 0 : 3;
}
