#include "brimvax_Formats.h"

#include "brimvax_LibraryScan.h"
#include "brimvax_ScanOutcome.h"

#include <algorithm>
#include <cstdlib>
#include <unordered_set>

namespace brimvax
{

namespace
{

std::string home()
{
    const char* h = std::getenv ("HOME");
    return h != nullptr && *h == '/' ? std::string (h) : std::string();
}

// The folders of a search path variable, as the formats read it (each entry a juce::File): the
// absolute entries; "~" alone or "~/" and more for HOME, which a value written in quotes keeps
// unexpanded; "~NAME" and more for the home of user NAME; and any other entry relative to the
// working directory. Empty entries are none.
std::vector<std::string> foldersOf (const char* variable)
{
    std::vector<std::string> folders;
    const char* value = std::getenv (variable);
    const auto homeFolder = home();

    for (const auto& part : juce::StringArray::fromTokens (value != nullptr ? value : "", ":", ""))
    {
        if (part.startsWithChar ('/'))
            folders.push_back (part.toStdString());
        else if (part == "~" || part.startsWith ("~/"))
        {
            if (! homeFolder.empty())
                folders.push_back (homeFolder + part.substring (1).toStdString());
        }
        else if (part.startsWithChar ('~'))
        {
            // juce::File looks the user up; one that does not exist leaves the entry as it is.
            if (const auto expanded = juce::File (part).getFullPathName(); expanded.startsWithChar ('/'))
                folders.push_back (expanded.toStdString());
        }
        else if (part.isNotEmpty())
        {
            folders.push_back (juce::File::getCurrentWorkingDirectory().getChildFile (part).getFullPathName().toStdString());
        }
    }

    return folders;
}

#if ! JUCE_MAC
std::vector<std::string> linuxFoldersOf (const char* variable, const std::string& name)
{
    if (auto fromVariable = foldersOf (variable); ! fromVariable.empty())
        return fromVariable;

    return { home() + "/." + name, "/usr/local/lib/" + name, "/usr/lib/" + name, "/usr/lib/x86_64-linux-gnu/" + name };
}
#endif

} // namespace

std::vector<std::string> formatsOfThisPlatform()
{
   #if JUCE_MAC
    return { "VST3", "AudioUnit", "LV2" };
   #else
    return { "VST3", "LV2", "LADSPA" };
   #endif
}

bool isFormatOfThisPlatform (const std::string& format)
{
    const auto formats = formatsOfThisPlatform();
    return std::find (formats.begin(), formats.end(), format) != formats.end();
}

bool usesFormatScanner (const std::string& format)
{
    return format == "LV2" || format == "LADSPA";
}

const char* usageLineFor (const std::string& format)
{
    return usesFormatScanner (format) ? "Usage: brimvax-format-scanner <format_name> <plugin_path> [<plugin_path>...]"
                                      : scannerUsageLine;
}

std::vector<std::string> standardFoldersFor (const std::string& format)
{
    if (format == "VST3")
        return standardVst3Folders();

   #if JUCE_MAC
    if (format == "LV2")
    {
        if (auto fromVariable = foldersOf ("LV2_PATH"); ! fromVariable.empty())
            return fromVariable;

        return { home() + "/Library/Audio/Plug-Ins/LV2", "/Library/Audio/Plug-Ins/LV2" };
    }
   #else
    if (format == "LV2")
        return linuxFoldersOf ("LV2_PATH", "lv2");

    if (format == "LADSPA")
        return linuxFoldersOf ("LADSPA_PATH", "ladspa");
   #endif

    return {};
}

std::vector<std::string> searchPathEntriesFor (const std::string& format, const std::vector<std::string>& folders)
{
    if (format != "LADSPA" && format != "LV2")
        return {};

    std::vector<std::string> all (folders);
    const auto standard = standardFoldersFor (format);
    all.insert (all.end(), standard.begin(), standard.end());

    std::string path;
    std::unordered_set<std::string> seen;

    for (const auto& folder : all)
        if (! folder.empty() && folder.find (':') == std::string::npos && seen.insert (folder).second)
            path += (path.empty() ? "" : ":") + folder;

    return { format + "_PATH=" + path };
}

juce::File cacheFileFor (const std::string& format, const juce::File& given)
{
    if (given == juce::File())
        return defaultCacheFileFor (format);

    if (format == "VST3")
        return given;

    // The extension is what follows the name's last dot, when something comes before that dot: JUCE
    // takes a hidden file's whole name (".cache") for its extension and for its stem alike.
    const auto name = given.getFileName();
    const auto dot = name.lastIndexOfChar ('.');
    const auto stem = dot > 0 ? name.substring (0, dot) : name;
    const auto extension = dot > 0 ? name.substring (dot) : juce::String();
    return given.getSiblingFile (stem + "-" + juce::String (format) + extension);
}

} // namespace brimvax
