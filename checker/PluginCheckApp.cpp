// brimvax-plugin-check: checks that a plug-in works, not only loads, in a process of its own. It
// makes one plug-in (or each of a file's) through JUCE's format and runs a fixed list of checks
// on it (PluginChecks), writing a line as each begins and ends (CheckOutput; docs/check.md).
//
//   brimvax-plugin-check <format_name> <plugin_file> [<plugin>]
//
// format_name: VST3, LV2 or LADSPA (AudioUnit on macOS), compared exactly. plugin_file: what a
// scan is given, a .vst3 bundle, an LV2 bundle folder, a LADSPA library (or an Audio Unit's
// identifier). plugin: one of the file's types, by the uniqueId its description has (a LADSPA
// library's plug-in index, as JUCE numbers them) or by its fileOrIdentifier (an LV2 plug-in's
// URI); without it, every type the file holds, one after the other.
//
// Exit status: 0 every check passed or was skipped; 1 usage error; 2 no format of that name;
// 3 no plug-in type found (or none that `plugin` names); 4 a check failed. A crash or a hang is
// not caught: the process ends by its signal, and the last check begun says where.

#include "PluginChecks.h"

#include <cstdio>
#include <unistd.h>

// JUCE's LADSPA format logs each library it loads; this program's standard error is the
// plug-ins' and its own two error lines.
struct SilentLogger final : public juce::Logger
{
    void logMessage (const juce::String&) override {}
};

static std::unique_ptr<juce::AudioPluginFormat> formatNamed (const juce::String& name)
{
   #if JUCE_PLUGINHOST_VST3
    if (name == juce::VST3PluginFormat::getFormatName())
        return std::make_unique<juce::VST3PluginFormat>();
   #endif

   #if JUCE_PLUGINHOST_AU && JUCE_MAC
    if (name == juce::AudioUnitPluginFormat::getFormatName())
        return std::make_unique<juce::AudioUnitPluginFormat>();
   #endif

   #if JUCE_PLUGINHOST_LV2
    if (name == juce::LV2PluginFormat::getFormatName())
        return std::make_unique<juce::LV2PluginFormat>();
   #endif

   #if JUCE_PLUGINHOST_LADSPA && JUCE_LINUX
    if (name == juce::LADSPAPluginFormat::getFormatName())
        return std::make_unique<juce::LADSPAPluginFormat>();
   #endif

    return {};
}

static bool names (const juce::String& selector, const juce::PluginDescription& description)
{
    return selector == juce::String (description.uniqueId) || selector == description.fileOrIdentifier;
}

int main (int argc, char* argv[])
{
    // The checks' lines go to standard output as it was given; what plug-ins print there goes to
    // standard error instead, so that no plug-in's text lands among the lines.
    const int lines = dup (STDOUT_FILENO);
    dup2 (STDERR_FILENO, STDOUT_FILENO);

    SilentLogger silentLogger;
    juce::Logger::setCurrentLogger (&silentLogger);

    // This thread is the framework's message thread for the whole run, as VST3 hosting wants;
    // the loop never runs.
    const juce::ScopedJuceInitialiser_GUI framework;

    if (argc < 3 || argc > 4)
    {
        std::fputs ("Usage: brimvax-plugin-check <format_name> <plugin_file> [<plugin>]\n", stderr);
        return 1;
    }

    const auto format = formatNamed (juce::String::fromUTF8 (argv[1]));

    if (format == nullptr)
    {
        std::fputs ("Format not found.\n", stderr);
        return 2;
    }

    // A file given by a relative path is the formats' by its full one (JUCE's LV2 format knows a
    // bundle only so); an identifier that is no file (an Audio Unit's) goes as it is.
    auto file = juce::String::fromUTF8 (argv[2]);

    if (const auto full = juce::File::getCurrentWorkingDirectory().getChildFile (file); full.exists())
        file = full.getFullPathName();

    // Plug-in code runs here already: describing loads the file.
    juce::OwnedArray<juce::PluginDescription> types;
    format->findAllTypesForFile (types, file);

    if (argc == 4)
    {
        const auto selector = juce::String::fromUTF8 (argv[3]);

        for (int i = types.size(); --i >= 0;)
            if (! names (selector, *types.getUnchecked (i)))
                types.remove (i);
    }

    if (types.isEmpty())
        return 3;

    CheckOutput output (lines);
    bool allPassed = true;

    for (auto* type : types)
    {
        output.beginPlugin (*type);
        PluginChecks checks (*format, *type, output);
        const auto passed = checks.run();
        output.endPlugin (passed ? "passed" : "failed");
        allPassed = allPassed && passed;
    }

    return allPassed ? 0 : 4;
}
