// What the manager keeps between runs, as data: a settings file's text read and written, the
// standard folders merged with the user's entries, and the folders too wide to search unasked.

#include "ManagerHarness.h"
#include "LibraryRun.h"

using namespace brimvax;

namespace
{

// Wraps the given VALUE lines in an XML header and a PROPERTIES root element, the shape fromText
// reads, so each case below need only state its values.
std::string properties (const std::string& values)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PROPERTIES>\n" + values + "</PROPERTIES>\n";
}

} // namespace

// Feeds each case's text to fromText and compares all three parts of the result. canKeep is false
// for text that cannot be parsed and for a newer version's file; it stays true when only some
// values are unusable.
TEST (ManagerSettings, ReadsWhatAFileHoldsAndSaysWhatCannotBeUsed)
{
    // Holds a value for each field the cases compare, so that reading back toText("") shows each
    // one survives a write and a read.
    ManagerSettings all;
    // Each format maps to a pair: first the folders the user added, then the standard folders the
    // user removed. "/b c" holds a space, so an entry with a space must survive the round trip.
    all.folders["VST3"] = { { "/a", "/b c" }, { "/usr/lib/vst3" } };
    all.folders["LV2"] = { { "/opt/lv2" }, { "/usr/lib/lv2" } };
    all.jobs = 3;
    all.timeoutSeconds = 7.5;
    // 256 shifted left by 20 is 268435456 bytes, which is 256 MiB.
    all.memoryLimitBytes = std::int64_t { 256 } << 20;
    all.scanAtStart = false;

    // settings is what fromText must return. problem is the exact message, or empty when there is
    // none. In the earlier version's text, entries are separated by &#10;, a newline, and
    // unsuffixed keys belong to VST3. A ".LADSPA" suffix gives another format's keys. In a newer
    // version's file the known values are still read, here jobs 4, but canKeep is false. Each
    // unusable value falls back to its default and is named in the message with its text as
    // written.
    const struct { const char* name; std::string text; ManagerSettings settings; const char* problem; bool canKeep; } cases[] {
        { "no file yet", "", {}, "", true },
        { "an empty file", "  \n", {}, "", true },
        { "everything, as this version writes it", all.toText (""), all, "", true },
        { "an earlier version's: folders only, no version",
          properties ("  <VALUE name=\"folders\" val=\"/a&#10;/b c\"/>\n  <VALUE name=\"removedStandardFolders\" val=\"/usr/lib/vst3\"/>\n"),
          [&] { ManagerSettings s; s.folders["VST3"] = all.folders["VST3"]; return s; }(), "", true },
        { "another format's folders beside VST3's",
          properties ("  <VALUE name=\"folders\" val=\"/a\"/>\n  <VALUE name=\"folders.LADSPA\" val=\"/opt/ladspa\"/>\n"
                      "  <VALUE name=\"removedStandardFolders.LADSPA\" val=\"/usr/lib/ladspa\"/>\n"),
          [] { ManagerSettings s; s.folders["VST3"].added = { "/a" }; s.folders["LADSPA"] = { { "/opt/ladspa" }, { "/usr/lib/ladspa" } }; return s; }(), "", true },
        { "not XML", "folders=/a\n", {}, "is not a settings file this program can read", false },
        { "another program's XML", "<?xml version=\"1.0\"?>\n<CACHE/>\n", {}, "is not a settings file this program can read", false },
        { "cut off", all.toText ("").substr (0, 80), {}, "is not a settings file this program can read", false },
        { "a newer version's", properties ("  <VALUE name=\"settingsVersion\" val=\"2\"/>\n  <VALUE name=\"jobs\" val=\"4\"/>\n"),
          [] { ManagerSettings s; s.jobs = 4; return s; }(), "was written by a newer version of this program (settings version 2)", false },
        { "values out of range or not numbers",
          properties ("  <VALUE name=\"jobs\" val=\"999\"/>\n  <VALUE name=\"timeoutSeconds\" val=\"-1\"/>\n"
                      "  <VALUE name=\"memoryLimitBytes\" val=\"12M\"/>\n  <VALUE name=\"scanAtStart\" val=\"yes\"/>\n  <VALUE name=\"folders\" val=\"/a\"/>\n"),
          [] { ManagerSettings s; s.folders["VST3"].added = { "/a" }; return s; }(),
          "holds values that cannot be used, and the defaults are used in their place: scans at once (999), the time limit (-1), "
          "the memory limit (12M), whether to scan at start (yes)", true },
        { "no memory limit", properties ("  <VALUE name=\"memoryLimitBytes\" val=\"0\"/>\n"),
          [] { ManagerSettings s; s.memoryLimitBytes = 0; return s; }(), "", true },
    };

    for (const auto& c : cases)
    {
        // fromText returns the parsed settings, a problem message and canKeep together. Settings
        // are compared whole with ==.
        const auto read = ManagerSettings::fromText (c.text);
        EXPECT_TRUE (read.settings == c.settings) << c.name;
        EXPECT_EQ (read.problem, c.problem) << c.name;
        EXPECT_EQ (read.canKeep, c.canKeep) << c.name;
    }
}

// Checks that toText, given the text it replaces, rewrites only what the settings changed and
// carries over everything else.
TEST (ManagerSettings, WritingKeepsWhatItDoesNotKnowAndWhatIsNotSet)
{
    // A value another version wrote, and one this version cannot use, are left as they were.
    const auto before = properties ("  <VALUE name=\"colourScheme\" val=\"dark\"/>\n  <VALUE name=\"jobs\" val=\"999\"/>\n"
                                    "  <VALUE name=\"timeoutSeconds\" val=\"10\"/>\n");
    // jobs 999 is out of range, so read.settings holds the default for jobs while before still
    // holds 999.
    auto read = ManagerSettings::fromText (before);
    // 1 shifted left by 30 is 1073741824, the figure the written text must show.
    read.settings.memoryLimitBytes = std::int64_t { 1 } << 30;
    // With an empty list of standard folders, "/x" is simply an added entry. VST3's added folders
    // are written under the bare key "folders", and LV2's under "folders.LV2".
    read.settings.addFolder ("VST3", "/x", {});
    read.settings.addFolder ("LV2", "/y", {});
    // Passing before, not an empty string, is what keeps colourScheme and jobs 999. Only the
    // memory limit and the folders are new, and settingsVersion 1 is written as well.
    const auto after = read.settings.toText (before);

    // Checks substrings, not the whole text, so the order of the VALUE lines is left open.
    for (const auto* kept : { "name=\"colourScheme\" val=\"dark\"", "name=\"jobs\" val=\"999\"", "name=\"timeoutSeconds\" val=\"10\"",
                              "name=\"memoryLimitBytes\" val=\"1073741824\"", "name=\"folders\" val=\"/x\"", "name=\"folders.LV2\" val=\"/y\"",
                              "name=\"settingsVersion\" val=\"1\"" })
        EXPECT_NE (after.find (kept), std::string::npos) << kept << " in\n" << after;

    // And read back as written.
    const auto again = ManagerSettings::fromText (after);
    // timeoutSeconds 10 was never changed here, yet it reads back because it was carried over from
    // before.
    EXPECT_EQ (again.settings.foldersWith ("VST3", {}), std::vector<std::string> { "/x" });
    EXPECT_EQ (again.settings.foldersWith ("LV2", {}), std::vector<std::string> { "/y" });
    EXPECT_EQ (again.settings.memoryLimitBytes, std::int64_t { 1 } << 30);
    EXPECT_EQ (again.settings.timeoutSeconds, 10.0);
}

// foldersWith merges a format's standard folders with the user's entries. Standard folders come
// first, in their own order and without the removed ones; added folders follow in the order they
// were added.
TEST (ManagerSettings, TheStandardFoldersAreEntriesBesideTheUsersOwn)
{
    // This order is the order foldersWith must keep. A standard folder removed and then added back
    // returns to its place here, not to the end.
    const std::vector<std::string> standard { "/home/u/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3" };
    using Step = std::pair<char, std::string>;   // '+' adds, '-' removes

    // Each case applies its steps to fresh settings and expects the merged list. A duplicate add
    // is kept once, and removing an added folder drops it entirely.
    const struct { const char* name; std::vector<Step> steps; std::vector<std::string> folders; } cases[] {
        { "nothing changed", {}, standard },
        { "one added", { { '+', "/opt/vst3" } }, { "/home/u/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3", "/opt/vst3" } },
        { "added twice, kept once", { { '+', "/opt/vst3" }, { '+', "/opt/vst3" } }, { "/home/u/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3", "/opt/vst3" } },
        { "a standard one removed", { { '-', "/usr/lib/vst3" } }, { "/home/u/.vst3", "/usr/local/lib/vst3" } },
        { "a standard one removed and added back, in its place", { { '-', "/usr/lib/vst3" }, { '+', "/usr/lib/vst3" } }, standard },
        { "every one removed", { { '-', standard[0] }, { '-', standard[1] }, { '-', standard[2] } }, {} },
        { "an added one removed", { { '+', "/opt/vst3" }, { '-', "/opt/vst3" } }, standard },
    };

    for (const auto& c : cases)
    {
        // A fresh ManagerSettings for each case, so no case inherits another's entries.
        ManagerSettings s;

        for (const auto& [op, folder] : c.steps)
            op == '+' ? s.addFolder ("VST3", folder, standard) : s.removeFolder ("VST3", folder, standard);

        // The settings are also written and read back, and checked against the same standard list,
        // so the stored entries must describe removals and additions rather than the merged
        // result.
        EXPECT_EQ (s.foldersWith ("VST3", standard), c.folders) << c.name;

        // Another system's standard folders: the user's entries still hold.
        EXPECT_EQ (ManagerSettings::fromText (s.toText ("")).settings.foldersWith ("VST3", standard), c.folders) << c.name;

        // Each format's entries are its own.
        EXPECT_EQ (s.foldersWith ("LV2", { "/usr/lib/lv2" }), std::vector<std::string> { "/usr/lib/lv2" }) << c.name;
    }
}

TEST (ManagerSettings, TheRootAndFoldersThatHoldTheHomeFolderAreTooWideToSearchUnasked)
{
    // The wide folders are passed in, so the cases do not depend on this machine's home folder.
    const std::vector<std::string> wide { "/home/u", "/home/u/Music", "/tmp" };
    // A folder is too wide if it is "/", one of the wide folders, or a parent of one: "/home"
    // holds "/home/u". Folders inside a wide one are not too wide. "/home/uv" is not either, so
    // paths are compared by whole components, not by string prefix.
    const struct { const char* folder; bool tooWide; } cases[] {
        { "/", true }, { "/home", true }, { "/home/u", true }, { "/home/u/Music", true }, { "/tmp", true },
        { "/home/u/.vst3", false }, { "/home/u/Music/plug-ins", false }, { "/home/uv", false }, { "/usr/lib/vst3", false },
        { "/tmp/vst3", false }, { "/opt", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (isTooWideToSearch (c.folder, wide), c.tooWide) << c.folder;

    // This system's: its home folder among them.
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName().toStdString();
    // foldersTooWideToSearch() gives this system's list, which must hold the real home folder but
    // not a folder inside it.
    EXPECT_TRUE (isTooWideToSearch (home, foldersTooWideToSearch()));
    EXPECT_FALSE (isTooWideToSearch (home + "/.vst3", foldersTooWideToSearch()));
}

// For each case, both load and change must report the expected message. change must keep the new
// folder in the settings it returns even when it cannot save, and a regular file it cannot keep
// must be left byte for byte.
TEST (ManagerSettings, AFileThatCannotBeReadOrWrittenIsLeftAsItIsAndSaysSo)
{
    Sandbox sandbox;
    // Adds "/opt/vst3" to VST3 with no standard folders, so foldersWith("VST3", {}) must give
    // exactly that one folder.
    const auto add = [] (ManagerSettings& s) { s.addFolder ("VST3", "/opt/vst3", {}); };

    // make builds the situation on disk and returns the settings path. In the messages, FILE and
    // FOLDER stand for that path and its parent. An empty changeProblem means the change must be
    // kept.
    struct Case { const char* name; std::function<fs::path (const fs::path&)> make; const char* loadProblem; const char* changeProblem; };
    // In the last case an empty file sits where the settings folder should be, so both looking at
    // the file and creating the folder fail with "Not a directory".
    const Case cases[] {
        { "no file yet", [] (const fs::path& f) { return f; }, "", "" },
        { "malformed", [] (const fs::path& f) { fs::create_directories (f.parent_path()); writeFile (f, "folders=/a\n"); return f; },
          "The settings file FILE is not a settings file this program can read: what can be used of it is, and changes are not kept, so that it stays as it is.",
          "Cannot keep the settings in FILE: the file is not a settings file this program can read, and is left as it is. The change holds until the window is closed." },
        { "a folder in its place", [] (const fs::path& f) { fs::create_directories (f); return f; },
          "The settings file FILE is a folder, not a regular file: the defaults are used, and changes are not kept.",
          "Cannot keep the settings in FILE: the file is a folder, not a regular file. The change holds until the window is closed." },
        { "a file in the place of its folder", [] (const fs::path& f) { fs::create_directories (f.parent_path().parent_path()); writeFile (f.parent_path(), ""); return f; },
          "The settings file FILE cannot be looked at (Not a directory): the defaults are used, and changes are not kept.",
          "Cannot keep the settings in FILE: cannot create the settings folder FOLDER: Not a directory. The change holds until the window is closed." },
    };

    for (const auto& c : cases)
    {
        // Each case gets its own folder under the sandbox, named after the case, so no case sees
        // another's files.
        const auto file = c.make (sandbox / c.name / "brimvax/plugins.settings");
        // Replaces every FILE with the settings path and every FOLDER with its parent, turning a
        // case's message into the exact text expected.
        const auto named = [&] (std::string text)
        {
            for (const auto& [word, path] : { std::pair { std::string ("FILE"), file }, { std::string ("FOLDER"), file.parent_path() } })
                for (auto at = text.find (word); at != std::string::npos; at = text.find (word, at))
                    text.replace (at, word.size(), path.string());
            return text;
        };
        // Records the bytes before the change only when a regular file is there, for the check
        // that an unkept file is unchanged.
        const auto before = fs::is_regular_file (file) ? readFile (file) : std::string();
        const juce::File f (file.string());

        EXPECT_EQ (SettingsFile::load (f).problem, named (c.loadProblem)) << c.name;
        const auto kept = SettingsFile::change (f, add);
        // kept must be true exactly when the case expects no problem from change.
        EXPECT_EQ (kept.kept, std::string (c.changeProblem).empty()) << c.name;
        EXPECT_EQ (kept.problem, named (c.changeProblem)) << c.name;
        // Even when nothing can be saved, the returned settings hold the change, which is what
        // lets it last until the window closes.
        EXPECT_EQ (kept.settings.foldersWith ("VST3", {}), std::vector<std::string> { "/opt/vst3" }) << c.name;

        // Only the malformed case gets here: an unkept change must not touch a file that exists.
        if (! kept.kept && fs::is_regular_file (file))
        {
            EXPECT_EQ (readFile (file), before) << c.name << ": the file is left as it was";
        }
    }
}
