// brimvax-scan over several formats, run as a process: a folder holding a VST3 fixture, an LV2
// bundle and a LADSPA library of Debian's (from the corpus), each format's plug-ins found with
// their format, as Debian's listing tools list them; --format choosing among them; a crashing
// LADSPA library failing alone; an interrupt stopping the whole run; no temporary folder left.

#include "FormatRun.h"
#include "LibraryRun.h"

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <set>
#include <unistd.h>

namespace
{

const std::string listplugins = std::string (CORPUS_DIR) + "/usr/bin/listplugins";
const std::string lv2ls = "/usr/bin/lv2ls";

// A library of the three formats: TapeEcho.vst3, amp-swh.lv2 (one plug-in) and ladspa-sdk's amp.so
// (two), with a home of its own, so that no LV2 or LADSPA folder of the machine is read.
struct MixedLibrary : Library
{
    fs::path home = sandbox / "home";

    MixedLibrary()
    {
        add ("TapeEcho");
        fs::create_directories (folder);
        fs::copy (corpusLv2 ("amp-swh.lv2"), folder / "amp-swh.lv2", fs::copy_options::recursive);
        fs::copy_file (corpusLadspa ("amp.so"), folder / "amp.so");
        fs::create_directories (home);
    }

    ScannerOutcome run (const std::vector<std::string>& extra) const
    {
        RunOptions options;
        options.environment = formatEnvironment (home);
        return scan (extra, options);
    }
};

// "FORMAT: NAME" of each plug-in the JSON lists.
std::multiset<std::string> formatsAndNames (const JsonValue& result)
{
    std::multiset<std::string> found;
    for (const auto& p : result["plugins"].array)
        found.insert (p["format"].string + ": " + p["name"].string);
    return found;
}

// The summary's totals lines, one per format shown.
std::vector<std::string> totalsLines (const std::string& err)
{
    std::vector<std::string> totals;
    for (const auto& line : linesOf (err))
        if (std::regex_search (line, std::regex ("^brimvax-scan: [A-Za-z0-9]+: [0-9]+ ")))
            totals.push_back (line);
    return totals;
}

// What Debian's own tools list in the folder: "LADSPA: NAME (LABEL)" from listplugins, and
// "LV2: NAME" with the URIs from lv2ls.
std::multiset<std::string> listedByDebian (const fs::path& folder, std::set<std::string>& uris)
{
    std::multiset<std::string> listed;
    RunOptions ladspa;
    ladspa.environment = std::vector<std::string> { "LADSPA_PATH=" + folder.string(), "PATH=/usr/bin:/bin" };
    const std::regex pluginLine ("^\t(.*) \\([0-9]+/(.*)\\)$");
    for (const auto& line : linesOf (runProgram (listplugins, {}, ladspa).out))
        if (std::smatch m; std::regex_match (line, m, pluginLine))
            listed.insert ("LADSPA: " + m[1].str() + " (" + m[2].str() + ")");

    RunOptions lv2;
    lv2.environment = std::vector<std::string> { "LV2_PATH=" + folder.string(), "PATH=/usr/bin:/bin" };
    for (const auto& name : linesOf (runProgram (lv2ls, { "-n" }, lv2).out))
        listed.insert ("LV2: " + name);
    for (const auto& uri : linesOf (runProgram (lv2ls, {}, lv2).out))
        uris.insert (uri);
    return listed;
}

// The same from the JSON: LADSPA plug-ins with their labels (descriptiveName), LV2 ones by name,
// with their URIs (file).
std::multiset<std::string> listedByUs (const JsonValue& result, std::set<std::string>& uris)
{
    std::multiset<std::string> listed;
    for (const auto& p : result["plugins"].array)
    {
        if (p["format"].string == "LADSPA")
            listed.insert ("LADSPA: " + p["name"].string + " (" + p["descriptiveName"].string + ")");
        if (p["format"].string == "LV2")
        {
            listed.insert ("LV2: " + p["name"].string);
            uris.insert (p["file"].string);
        }
    }
    return listed;
}

TEST (ScanToolFormats, EveryFormatOfAFolderIsFoundWithItsFormatAsDebiansToolsListThem)
{
    MixedLibrary library;
    const auto outcome = library.run ({});
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    const auto result = resultOf (outcome);

    EXPECT_EQ (result["scanned"].number, 3);
    EXPECT_EQ (formatsAndNames (result), (std::multiset<std::string> { "VST3: Tape \xC3\x89" "cho", "VST3: Tape \xC3\x89" "cho Mono",
                                                                       "LV2: Simple amplifier", "LADSPA: Mono Amplifier",
                                                                       "LADSPA: Stereo Amplifier" }));
    EXPECT_TRUE (result["failures"].array.empty()) << outcome.out;

    std::set<std::string> debiansUris, ourUris;
    const auto debians = listedByDebian (library.folder, debiansUris);
    ASSERT_EQ (debians.size(), 3u) << "listplugins and lv2ls list the LADSPA and LV2 plug-ins";
    EXPECT_EQ (listedByUs (result, ourUris), debians);
    EXPECT_EQ (ourUris, debiansUris);

    EXPECT_EQ (totalsLines (outcome.err), (std::vector<std::string> {
        "brimvax-scan: VST3: 1 bundle (1 scanned, 0 unchanged): 2 plug-in types in 1 bundle, 0 failed",
        "brimvax-scan: LV2: 1 bundle (1 scanned, 0 unchanged): 1 plug-in type in 1 bundle, 0 failed",
        "brimvax-scan: LADSPA: 1 library (1 scanned, 0 unchanged): 2 plug-in types in 1 library, 0 failed" })) << outcome.err;

    // Each format keeps its own cache, beside the one given.
    for (const auto* cache : { "scan.xml", "scan-LV2.xml", "scan-LADSPA.xml" })
        EXPECT_TRUE (fs::is_regular_file (library.cache.parent_path() / cache)) << cache;

    // Unchanged: nothing is scanned again, and the same plug-ins are listed from the caches.
    const auto again = library.run ({});
    ASSERT_EQ (again.status, 0) << testing::PrintToString (again);
    const auto next = resultOf (again);
    EXPECT_EQ (next["scanned"].number, 0);
    EXPECT_EQ (next["skipped"].number, 3);
    EXPECT_EQ (formatsAndNames (next), formatsAndNames (result));
}

struct FormatCase
{
    const char* label;
    std::vector<std::string> args;
    std::multiset<std::string> formats;    // of the plug-ins found
    std::vector<std::string> summary;      // the formats the summary shows, in order
};

void PrintTo (const FormatCase& c, std::ostream* os) { *os << c.label; }

class ScanToolFormatChoice : public testing::TestWithParam<FormatCase> {};

TEST_P (ScanToolFormatChoice, ScansTheFormatsNamedAndOnlyThose)
{
    MixedLibrary library;
    const auto outcome = library.run (GetParam().args);
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    const auto result = resultOf (outcome);

    std::multiset<std::string> formats;
    for (const auto& p : result["plugins"].array)
        formats.insert (p["format"].string);
    EXPECT_EQ (formats, GetParam().formats) << outcome.out;

    std::vector<std::string> shown;
    for (const auto& line : totalsLines (outcome.err))
        shown.push_back (line.substr (14, line.find (':', 14) - 14));
    EXPECT_EQ (shown, GetParam().summary) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P (Table, ScanToolFormatChoice, testing::Values (
    FormatCase { "LadspaAlone", { "--format", "LADSPA" }, { "LADSPA", "LADSPA" }, { "LADSPA" } },
    FormatCase { "Lv2Alone", { "--format", "LV2" }, { "LV2" }, { "LV2" } },
    FormatCase { "Vst3Alone", { "--format", "VST3" }, { "VST3", "VST3" }, { "VST3" } },
    FormatCase { "AListInItsOrder", { "--format", "LADSPA,VST3" }, { "LADSPA", "LADSPA", "VST3", "VST3" }, { "LADSPA", "VST3" } },
    FormatCase { "All", { "--format", "all" }, { "VST3", "VST3", "LV2", "LADSPA", "LADSPA" }, { "VST3", "LV2", "LADSPA" } }
), [] (const auto& info) { return std::string (info.param.label); });

// A PATH that is a plug-in is scanned as its own format only; a folder by every format, each
// leaving out what is not its own.
TEST (ScanToolFormats, APlugInGivenIsScannedAsItsFormatAlone)
{
    MixedLibrary library;
    RunOptions options;
    options.environment = formatEnvironment (library.home);
    const auto outcome = runProgram (tool, { "--json", "--cache", library.cache.string(), "--scanner", SCANNER_PATH,
                                             (library.folder / "amp.so").string(), (library.folder / "amp-swh.lv2").string() }, options);
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    EXPECT_EQ (formatsAndNames (resultOf (outcome)), (std::multiset<std::string> { "LV2: Simple amplifier", "LADSPA: Mono Amplifier",
                                                                                   "LADSPA: Stereo Amplifier" }));
    EXPECT_FALSE (fs::exists (library.cache)) << "VST3 was not scanned";

    // An LV2 plug-in's file is its URI; its bundle folder is a member of its own.
    const auto result = resultOf (outcome);

    for (const auto& p : result["plugins"].array)
    {
        if (p["format"].string == "LV2")
            EXPECT_EQ (p["bundle"].string, fs::canonical (library.folder / "amp-swh.lv2").string());
        else
            EXPECT_EQ (p["bundle"].kind, JsonValue::Kind::null) << p["name"].string;
    }
}

// A PATH that is not there, meant for one format (a typing error in a bundle's name), is the
// command line's mistake before any format scans: the formats before it scan nothing, and no
// cache is written.
TEST (ScanToolFormats, APathThatIsNotThereIsAUsageErrorBeforeAnyFormatScans)
{
    for (const auto& typo : { std::string ("typo.lv2"), std::string ("/nonexistent/typo.so"), std::string ("/nonexistent/folder") })
    {
        MixedLibrary library;
        const auto outcome = library.run ({ "--format", "all", library.folder.string(), typo });
        EXPECT_EQ (outcome.status, 1) << testing::PrintToString (outcome);
        EXPECT_EQ (outcome.err, "brimvax-scan: no such bundle or folder: " + typo + "\nTry 'brimvax-scan --help' for more information.\n");
        EXPECT_EQ (outcome.out, "");

        for (const auto* cache : { "scan.xml", "scan-LV2.xml", "scan-LADSPA.xml" })
            EXPECT_FALSE (fs::exists (library.cache.parent_path() / cache)) << typo << ": " << cache;
    }
}

// A VST3 library scanned for every format says nothing of the formats that found nothing.
TEST (ScanToolFormats, FormatsWithNothingAddNothingToTheSummary)
{
    Library library;
    library.add ("TapeEcho");
    library.add ("CrashInInitialize");
    const auto outcome = library.scan();
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    EXPECT_EQ (totalsLines (outcome.err), (std::vector<std::string> {
        "brimvax-scan: VST3: 2 bundles (2 scanned, 0 unchanged): 2 plug-in types in 1 bundle, 1 failed" })) << outcome.err;
    EXPECT_EQ (outcome.err.find ("LV2"), std::string::npos) << outcome.err;
    EXPECT_EQ (outcome.err.find ("LADSPA"), std::string::npos) << outcome.err;

    // An empty folder: every format says it found nothing.
    const Sandbox empty;
    fs::create_directories (empty / "none");
    const auto nothing = runProgram (tool, { "--cache", (empty / "scan.xml").string(), "--scanner", SCANNER_PATH, (empty / "none").string() });
    EXPECT_EQ (nothing.status, 0) << testing::PrintToString (nothing);
    EXPECT_EQ (totalsLines (nothing.err).size(), 3u) << nothing.err;
}

// A LADSPA library that crashes in ladspa_descriptor costs only itself: the failure names it, its
// format and why, and the others are found.
TEST (ScanToolFormats, ACrashingLadspaLibraryFailsAloneWithAReason)
{
    MixedLibrary library;
    fs::copy_file (ladspaFixture ("CrashInDescriptor"), library.folder / "CrashInDescriptor.so");

    const auto outcome = library.run ({ "--format", "LADSPA,VST3" });
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    const auto result = resultOf (outcome);
    EXPECT_EQ (formatsAndNames (result), (std::multiset<std::string> { "VST3: Tape \xC3\x89" "cho", "VST3: Tape \xC3\x89" "cho Mono",
                                                                       "LADSPA: Mono Amplifier", "LADSPA: Stereo Amplifier" }));
    ASSERT_EQ (result["failures"].array.size(), 1u) << outcome.out;
    const auto& failure = result["failures"].array[0];
    EXPECT_EQ (failure["file"].string, fs::canonical (library.folder / "CrashInDescriptor.so").string());
    EXPECT_EQ (failure["format"].string, "LADSPA");
    EXPECT_EQ (failure["outcome"].string, "crashed");
    EXPECT_FALSE (failure["detail"].string.empty());
    EXPECT_NE (outcome.err.find ("\n  crashed: 1\n    " + failure["file"].string + ": " + failure["detail"].string + "\n"), std::string::npos)
        << outcome.err;

    // Kept like any crash: the next run scans nothing.
    EXPECT_EQ (resultOf (library.run ({ "--format", "LADSPA,VST3" }))["scanned"].number, 0);
}

// Ctrl-C during the first format's scans ends the run: the formats after it are not started.
TEST (ScanToolFormats, AnInterruptStopsEveryFormat)
{
    MixedLibrary library;
    library.add ("Hang");
    Running run (library, { "--timeout", "60", "--jobs", "1" });

    const auto hanging = eventually ([&] { return childRunning (run.pid(), "Hang.vst3").has_value(); });
    ASSERT_TRUE (hanging);
    EXPECT_EQ (run.stop (SIGINT), 130);

    for (const auto* other : { "scan-LV2.xml", "scan-LADSPA.xml", "scan-LV2.xml.lock", "scan-LADSPA.xml.lock" })
        EXPECT_FALSE (fs::exists (library.cache.parent_path() / other)) << other;

    // The next run scans what the interrupted one did not.
    const auto next = resultOf (library.run ({ "--timeout", "1" }));
    EXPECT_EQ (failureOutcomes (next), (std::map<std::string, std::string> { { "Hang.vst3", "timedOut" } }));
    EXPECT_EQ (next["plugins"].array.size(), 5u);
}

// A run's temporary folder goes when the run ends, even when plug-in code left a folder in it that
// no one but root may read or enter (as the fixture's dynamic manifest does). The tool runs as an
// unprivileged user: as nobody, through setpriv, when the tests run as root.
TEST (ScanToolFormats, ARunLeavesNoTemporaryFolderWhenAPlugInLockedOneInIt)
{
    const Sandbox sandbox;
    const auto folder = sandbox / "plugins", temporary = sandbox / "tmp", home = sandbox / "home";
    fs::create_directories (folder);
    fs::create_directories (temporary);
    fs::create_directories (home);
    fs::copy (lv2Fixture ("LitterInDynManifest"), folder / "LitterInDynManifest.lv2", fs::copy_options::recursive);

    std::string program = tool;
    std::vector<std::string> args { "--format", "LV2", "--cache", (sandbox / "scan.xml").string(), "--scanner", SCANNER_PATH, folder.string() };

    if (geteuid() == 0)
    {
        if (! fs::exists ("/usr/bin/setpriv"))
            GTEST_SKIP() << "running as root without setpriv (util-linux) to run the tool as another user";

        for (const auto& entry : fs::recursive_directory_iterator (sandbox.path()))
            ASSERT_EQ (lchown (entry.path().c_str(), 65534, 65534), 0) << entry.path();

        ASSERT_EQ (lchown (sandbox.path().c_str(), 65534, 65534), 0);
        args.insert (args.begin(), { "--reuid=65534", "--regid=65534", "--clear-groups", tool });
        program = "/usr/bin/setpriv";
    }

    RunOptions options;
    options.environment = formatEnvironment (home, { "TMPDIR=" + temporary.string() });
    const auto outcome = runProgram (program, args, options);
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);

    std::vector<std::string> left;

    for (const auto& entry : fs::directory_iterator (temporary))
        left.push_back (entry.path().filename().string());

    EXPECT_EQ (left, std::vector<std::string>()) << "left in " << temporary << "\n" << outcome.err;
}

} // namespace
