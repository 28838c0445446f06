// brimvax-scan, run as a process over folders of fixture bundles.

#include "LibraryRun.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

TEST (ScanTool, HangingPluginTimesOutAndTheOthersFinish)
{
    Library library;
    library.add ("Hang");
    library.add ("TapeEcho");
    library.add ("Buses");

    const auto outcome = library.scan ({ "--timeout", "2", "--jobs", "2" });
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);

    const auto result = resultOf (outcome);
    EXPECT_EQ (failureOutcomes (result), (std::map<std::string, std::string> { { "Hang.vst3", "timedOut" } }));
    EXPECT_EQ (pluginNames (result).size(), 4u);
    // The hang lasts for ever: the run ends because the limit ended it, not before the limit. How
    // soon after it is measured by bench/run (limits hang-timeout).
    EXPECT_GE (outcome.elapsedMs, 2000);
    EXPECT_LT (outcome.elapsedMs, 60000) << "the limit is 2 s";
    EXPECT_EQ (outcome.err.find ("\x1b["), std::string::npos) << "no progress line when standard error is not a terminal";
}

// These scanners move themselves into the tool's own process group, which is this test's too
// (nothing may signal it): a kill of the group they were started in no longer reaches them.
TEST (ScanTool, ScannerThatJoinsTheToolsGroupStillEndsAtItsLimits)
{
    struct Case
    {
        const char* fixture;
        std::vector<std::string> limits;
        const char* outcome;
    };

    for (const auto& c : { Case { "JoinTheHostsGroupAndHang", { "--timeout", "2" }, "timedOut" },
                           Case { "JoinTheHostsGroupAndAllocate", { "--timeout", "60", "--memory-limit", "100M" }, "outOfMemory" } })
    {
        Library library;
        library.add (c.fixture);

        // Bounds of the test's own: a scanner never killed would keep the run, and the allocator
        // the machine's memory, for ever. The address space is bounded for the scanner only, through
        // a script that starts it: the tool may be built with a sanitizer, which cannot run under
        // such a limit.
        const auto boundedScanner = library.sandbox / "bounded-scanner";
        writeFile (boundedScanner, "#!/bin/sh\nulimit -v 2097152 && exec " SCANNER_PATH " \"$@\"\n");
        fs::permissions (boundedScanner, fs::perms::owner_all);
        RunOptions bounds;
        bounds.killAfterSeconds = 30;

        auto arguments = c.limits;
        arguments.insert (arguments.end(), { "--format", "VST3", "--scanner", boundedScanner.string() });
        const auto outcome = library.scan (arguments, bounds);
        EXPECT_EQ (outcome.status, 0) << c.fixture << ": " << testing::PrintToString (outcome);

        if (outcome.status != 0)
            continue;

        const auto result = resultOf (outcome);
        EXPECT_EQ (failureOutcomes (result), (std::map<std::string, std::string> { { std::string (c.fixture) + ".vst3", c.outcome } }));

        // Killed at the limit, not ended by the address-space bound, and soon after it.
        for (const auto& failure : result["failures"].array)
            EXPECT_EQ (failure["signal"].number, SIGKILL) << c.fixture;

        EXPECT_LE (outcome.elapsedMs, 15000) << c.fixture;
    }
}

TEST (ScanTool, ProgressLineOnATerminal)
{
    Library library;
    library.add ("TapeEcho");
    library.add ("Hang", "ZHang");

    const auto run = runOnTerminal ({ "--timeout", "1", "--jobs", "1", "--cache", library.cache.string(),
                                      "--scanner", SCANNER_PATH, library.folder.string() });

    EXPECT_EQ (run.status, 0) << run.screen;
    // The hanging plug-in runs for a second after the quick one: the line shows it for that long,
    // with the format that is scanned (the folder is scanned for every format, one after the other).
    EXPECT_NE (run.screen.find ("\r\x1b[K[VST3 1/2] 2 types, 0 failures | scanning ZHang.vst3 | 0:0"), std::string::npos) << run.screen;
    EXPECT_NE (run.screen.find ("timedOut\x1b[0m: 1"), std::string::npos) << run.screen;
    EXPECT_NE (run.screen.find ("ZHang.vst3: " + hangReason ("ZHang", 1) + "\r\n"), std::string::npos) << run.screen;
}

TEST (ScanTool, EveryKindOfCrashIsCrashed)
{
    Library library;
    const std::vector<std::string> crashers { "CrashAtLoad", "CrashInGetFactory", "CrashInCreateInstance", "CrashInInitialize",
                                              "CrashInBusQuery", "CrashInTerminate", "CrashInModuleExit", "CrashAtProcessExit",
                                              "DivideByZero", "Trap", "ReadBeyondMappedFile", "Abort", "ThrowInInitialize",
                                              "RecurseInInitialize" };
    std::map<std::string, std::string> expected;

    for (const auto& c : crashers)
    {
        library.add (c);
        expected[c + ".vst3"] = "crashed";
    }

    const auto outcome = library.scan();
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    EXPECT_EQ (failureOutcomes (resultOf (outcome)), expected);
    EXPECT_TRUE (resultOf (outcome)["plugins"].array.empty());
}

// Plug-in code runs inside the scanner and can end it the way the scanner ends for its own
// errors. Once the scanner has passed its probe, that is the plug-in's failure like any crash:
// kept in the cache, and the plug-ins after it are scanned.
TEST (ScanTool, PlugInsThatEndTheScannerAsItEndsForItsOwnErrorsAreCrashes)
{
    struct Fault
    {
        std::string fixture;
        int status;
        std::string err, detail;
    };

    const Fault faults[] {
        { "ExitTwoAtLoad", 2, "", "exited with status 2 (the plug-in process says: while loading the binary)" },
        { "FormatNotFoundInGetFactory", 2, "Format not found.\n",
          "printed \"Format not found.\" and exited with status 2 (the plug-in process says: in GetPluginFactory)" },
        { "UsageErrorInInitialize", 1, "Usage: Brimvax_Scanner <format_name> <plugin_path>\n",
          "printed the scanner's usage line and exited with status 1 (the plug-in process says: while initialising \"Tape \xC3\x89" "cho\")" },
    };

    // The fixtures really end the scanner so.
    for (const auto& f : faults)
    {
        const auto outcome = runScanner ({ "VST3", fixtureBundle (f.fixture).string() });
        EXPECT_EQ (outcome.status, f.status) << f.fixture << testing::PrintToString (outcome);
        EXPECT_EQ (outcome.err, f.err) << f.fixture;
        EXPECT_EQ (outcome.out, "") << f.fixture;
    }

    for (const auto* jobs : { "1", "2" })
    {
        Library library;
        library.add ("Buses");
        library.add ("TapeEcho", "ZEcho");   // after the faulting ones
        std::map<std::string, std::pair<std::string, std::string>> expected;

        for (const auto& f : faults)
        {
            library.add (f.fixture);
            expected[f.fixture + ".vst3"] = { "crashed", f.detail };
        }

        const auto outcome = library.scan ({ "--jobs", jobs });
        ASSERT_EQ (outcome.status, 0) << jobs << testing::PrintToString (outcome);

        const auto result = resultOf (outcome);
        EXPECT_EQ (pluginNames (result), (std::multiset<std::string> { "Buses.vst3: Router", "Buses.vst3: Silent Router",
                                                                        "ZEcho.vst3: Tape \xC3\x89" "cho", "ZEcho.vst3: Tape \xC3\x89" "cho Mono" })) << jobs;

        std::map<std::string, std::pair<std::string, std::string>> failures;
        for (const auto& f : result["failures"].array)
            failures[fs::path (f["file"].string).filename().string()] = { f["outcome"].string, f["detail"].string };
        EXPECT_EQ (failures, expected) << jobs;

        // Kept like any crash: the next run finds every bundle unchanged.
        const auto next = resultOf (library.scan ({ "--jobs", jobs }));
        EXPECT_EQ (next["scanned"].number, 0) << jobs;
        EXPECT_EQ (next["skipped"].number, 5) << jobs;
        EXPECT_EQ (failureOutcomes (next).size(), 3u) << jobs;
    }
}

TEST (ScanTool, FakeReportBlockDoesNotFoolTheReader)
{
    Library library;
    library.add ("FakeReport");

    const auto result = resultOf (library.scan());
    EXPECT_EQ (pluginNames (result), (std::multiset<std::string> { "FakeReport.vst3: Tape \xC3\x89" "cho",
                                                                    "FakeReport.vst3: Tape \xC3\x89" "cho Mono" }));
}

TEST (ScanTool, TwoJobsGiveTheSameResultsAsOne)
{
    Library one, two;

    for (auto* library : { &one, &two })
        for (int i = 0; i < 20; ++i)
            library->add (i % 5 == 0 ? "CrashInInitialize" : i % 5 == 1 ? "Buses" : "TapeEcho", "Plug" + std::to_string (i));

    const auto serial = resultOf (one.scan ({ "--jobs", "1" }));
    const auto parallel = resultOf (two.scan ({ "--jobs", "2" }));

    EXPECT_EQ (serial["scanned"].number, 20);
    EXPECT_EQ (pluginNames (serial), pluginNames (parallel));
    EXPECT_EQ (failureOutcomes (serial), failureOutcomes (parallel));
}

TEST (ScanTool, InterruptedRunKeepsWhatFinishedAndTheNextRunScansTheRest)
{
    Library library;
    library.add ("TapeEcho", "A1");
    library.add ("TapeEcho", "A2");
    library.add ("Buses", "A3");
    library.add ("Hang", "Z");

    {
        Running run (library, { "--jobs", "1", "--timeout", "60" });

        // The three quick ones are in the cache's journal before the hanging one holds the run up.
        ASSERT_TRUE (eventually ([&] { const auto c = readFile (library.cache.string() + ".journal"); return c.find ("A3.vst3") != std::string::npos; }));
        EXPECT_EQ (run.stop (SIGINT), 130);
    }

    const auto cached = readFile (library.cache);
    for (const auto* name : { "A1.vst3", "A2.vst3", "A3.vst3" })
        EXPECT_NE (cached.find (name), std::string::npos) << name;
    EXPECT_EQ (cached.find ("Z.vst3"), std::string::npos);

    const auto next = resultOf (library.scan ({ "--timeout", "1" }));
    EXPECT_EQ (next["scanned"].number, 1);
    EXPECT_EQ (next["skipped"].number, 3);
    EXPECT_EQ (failureOutcomes (next), (std::map<std::string, std::string> { { "Z.vst3", "timedOut" } }));
}

TEST (ScanTool, SigtermEndsARunWhoseScannerJoinedTheToolsGroup)
{
    Library library;
    library.add ("JoinTheHostsGroupAndHang");
    Running run (library, { "--timeout", "600" });

    // Stopped once the scanner (its command line names the bundle: it has started the program,
    // in a group of its own) has moved into the tool's group, this test's too.
    const auto joined = eventually ([&]
    {
        const auto scanner = childRunning (run.pid(), "JoinTheHostsGroupAndHang.vst3");
        return scanner && getpgid (*scanner) == getpgid (run.pid());
    });

    ASSERT_TRUE (joined);
    EXPECT_EQ (run.stop (SIGTERM, std::chrono::seconds (10)), 130);
}

TEST (ScanTool, OnlyNewChangedAndRetriedBundlesAreScannedAgain)
{
    Library library;
    library.add ("TapeEcho", "A");
    const auto changed = library.add ("TapeEcho", "B");
    library.add ("CrashInInitialize", "C");
    const auto removed = library.add ("Buses", "D");

    EXPECT_EQ (resultOf (library.scan())["scanned"].number, 4);

    const auto again = resultOf (library.scan());
    EXPECT_EQ (again["scanned"].number, 0);
    EXPECT_EQ (again["skipped"].number, 4);

    setModificationTime (changed, 1600000000000);
    fs::remove_all (removed);
    library.add ("Buses", "E");
    const auto touched = resultOf (library.scan());
    EXPECT_EQ (touched["scanned"].number, 2) << "the changed bundle and the new one";
    EXPECT_EQ (pluginNames (touched), (std::multiset<std::string> {
        "A.vst3: Tape \xC3\x89" "cho", "A.vst3: Tape \xC3\x89" "cho Mono", "B.vst3: Tape \xC3\x89" "cho", "B.vst3: Tape \xC3\x89" "cho Mono",
        "E.vst3: Router", "E.vst3: Silent Router" }));

    const auto retried = resultOf (library.scan ({ "--retry-failed" }));
    EXPECT_EQ (retried["scanned"].number, 1);
    EXPECT_EQ (failureOutcomes (retried), (std::map<std::string, std::string> { { "C.vst3", "crashed" } }));
}

TEST (ScanTool, UnreadableCacheIsMovedAsideWithAWarning)
{
    Library library;
    library.add ("TapeEcho");
    writeFile (library.cache, "<not a cache");

    const auto outcome = library.scan();
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    EXPECT_NE (outcome.err.find ("moved aside"), std::string::npos) << outcome.err;
    EXPECT_EQ (resultOf (outcome)["scanned"].number, 1);

    int asides = 0;
    for (const auto& entry : fs::directory_iterator (library.cache.parent_path()))
        if (entry.path().filename().string().rfind ("scan.xml.corrupt-", 0) == 0)
            asides += readFile (entry.path()) == "<not a cache" ? 1 : 0;
    EXPECT_EQ (asides, 1);
}

TEST (ScanTool, SecondRunOnTheSameCacheIsRefused)
{
    Library library;
    library.add ("Hang");

    Running first (library, { "--timeout", "60" });
    // The lock taken: its file names the holder once the lock is held.
    ASSERT_TRUE (eventually ([&] { return readFile (library.cache.string() + ".lock") == "brimvax-scan " + std::to_string (first.pid()) + "\n"; }));

    const auto second = library.scan();
    EXPECT_EQ (second.status, 2) << testing::PrintToString (second);
    EXPECT_NE (second.err.find ("brimvax-scan (pid " + std::to_string (first.pid()) + ") is using the cache"), std::string::npos) << second.err;

    EXPECT_EQ (first.stop (SIGTERM), 130);
}

struct UsageCase
{
    const char* label;
    std::vector<std::string> args;
    int status;
};

void PrintTo (const UsageCase& c, std::ostream* os) { *os << c.label; }

class ScanToolUsage : public testing::TestWithParam<UsageCase> {};

TEST_P (ScanToolUsage, EndsWithStatusAndAMessage)
{
    const Sandbox sandbox;
    auto args = GetParam().args;
    args.insert (args.begin(), { "--cache", (sandbox / "cache.xml").string(), "--scanner", SCANNER_PATH });
    const auto outcome = runProgram (tool, args);

    EXPECT_EQ (outcome.status, GetParam().status) << testing::PrintToString (outcome);
    EXPECT_NE (outcome.err.find ("brimvax-scan: "), std::string::npos) << outcome.err;
    EXPECT_EQ (outcome.out, "");
}

INSTANTIATE_TEST_SUITE_P (Table, ScanToolUsage, testing::Values (
    UsageCase { "UnknownOption",     { "--fast" }, 1 },
    UsageCase { "ZeroJobs",          { "--jobs", "0" }, 1 },
    UsageCase { "FractionalJobs",    { "--jobs", "1.5" }, 1 },
    UsageCase { "BadTimeout",        { "--timeout", "soon" }, 1 },
    UsageCase { "InfiniteTimeout",   { "--timeout", "inf" }, 1 },
    UsageCase { "HugeTimeout",       { "--timeout", "1e10" }, 1 },
    UsageCase { "NaNTimeout",        { "--timeout", "nan" }, 1 },
    UsageCase { "ZeroTimeout",       { "--timeout", "0" }, 1 },
    UsageCase { "BadMemoryLimit",    { "--memory-limit", "12X" }, 1 },
    UsageCase { "NegativeMemoryLimit", { "--memory-limit", "-1" }, 1 },
    UsageCase { "HugeMemoryLimit",   { "--memory-limit", "99999999999G" }, 1 },
    UsageCase { "TooManyJobs",       { "--jobs", "999" }, 1 },
    UsageCase { "ValueForAFlag",     { "--json=yes" }, 1 },
    UsageCase { "MissingValue",      { "--timeout" }, 1 },
    UsageCase { "UnknownFormat",     { "--format", "LV3" }, 1 },
    UsageCase { "FormatInAnotherCase", { "--format", "vst3" }, 1 },
    UsageCase { "EmptyFormatInAList", { "--format", "VST3,,LV2" }, 1 },
    UsageCase { "PlugInOfAFormatNotAsked", { "--format", "LADSPA", "/nonexistent/Echo.vst3" }, 1 },
    UsageCase { "MissingPath",       { "/nonexistent/plugins" }, 1 },
#if ! defined (__APPLE__)
    UsageCase { "NoAudioUnitsHere",  { "--format", "AudioUnit" }, 1 },
#endif
    UsageCase { "ScannerMissing",    { "--scanner", "/nonexistent/Brimvax_Scanner", "/nonexistent/plugins" }, 2 }
), [] (const auto& info) { return std::string (info.param.label); });

} // namespace
