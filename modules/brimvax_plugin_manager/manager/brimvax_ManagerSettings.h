#pragma once

// What a manager keeps between runs: the folders to search for each format (the standard ones
// stay listed as entries beside those a user adds, and each can be removed on its own), the scans
// at once, the time and memory limits, and whether it scans at start. Plain values and the
// decisions about them (merging the standard folders with the user's entries, reading a file's
// text that is malformed, out of range or from a newer version, which folders are too wide to
// search); the file itself is SettingsFile's.
//
// The text is JUCE's PropertiesFile XML (<PROPERTIES><VALUE name=".." val=".."/>...), which earlier
// versions wrote: "folders" (added, one a line) and "removedStandardFolders", VST3's (the only
// format of earlier versions, so that their files read as VST3's folders, and they read this
// version's VST3 folders), "folders.FORMAT" and "removedStandardFolders.FORMAT" for the other
// formats, "jobs", "timeoutSeconds", "memoryLimitBytes", "scanAtStart" (1 or 0) and
// "settingsVersion".

#include <juce_core/juce_core.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brimvax
{

struct ManagerSettings
{
    struct Folders
    {
        std::vector<std::string> added, removedStandard;
        bool operator== (const Folders& o) const { return added == o.added && removedStandard == o.removedStandard; }
    };

    std::map<std::string, Folders> folders;        // by format
    std::optional<int> jobs;                       // none: not kept, the program's own default
    std::optional<double> timeoutSeconds;
    std::optional<juce::int64> memoryLimitBytes;   // 0: none
    std::optional<bool> scanAtStart;

    static constexpr int version = 1;              // of the text this program writes

    // A format's folders: its standard folders not removed, then the folders added.
    std::vector<std::string> foldersWith (const std::string& format, const std::vector<std::string>& standard) const;
    void addFolder (const std::string& format, const std::string&, const std::vector<std::string>& standard);
    void removeFolder (const std::string& format, const std::string&, const std::vector<std::string>& standard);

    // What a file's text holds. `problem` says what could not be used, as the end of a sentence
    // about the file ("is not a settings file ..."); `canKeep` is false when a change written
    // back would lose something of it (text that is not settings, a newer version's).
    struct Read;
    static Read fromText (const std::string& text);

    // `before` (a file's text, possibly empty) with these settings in it: the values that are
    // set replace its own, everything else in it (a value not set here, names this version does
    // not know) stays as it was.
    std::string toText (const std::string& before) const;

    bool operator== (const ManagerSettings&) const;
};

struct ManagerSettings::Read
{
    ManagerSettings settings;
    std::string problem;
    bool canKeep = true;
};

// Whether `folder` (absolute) is too wide to search without asking first: the root, or a folder
// that is or holds one of `wide` (the home folder, ...), as JUCE's plug-in list warns about.
bool isTooWideToSearch (const std::string& folder, const std::vector<std::string>& wide);

// The folders that isTooWideToSearch is given on this system: the home folder and the other
// folders of a person's files that JUCE's plug-in list warns about.
std::vector<std::string> foldersTooWideToSearch();

} // namespace brimvax
