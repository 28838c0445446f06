// brimvax-scan, run as a process over folders of fixture bundles.

#include "Bundles.h"
#include "Json5.h"
#include "ScannerRun.h"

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

const std::string tool = SCAN_TOOL_PATH;

struct Library
{
    Sandbox sandbox;
    fs::path folder = sandbox / "plugins";
    fs::path cache = sandbox / "cache/scan.xml";

    // Adds a copy of a fixture under a name of its own.
    fs::path add (const std::string& fixture, const std::string& name = {})
    {
        return copyFixture (fixture, folder / ((name.empty() ? fixture : name) + ".vst3"));
    }

    ScannerOutcome scan (std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args { "--json", "--cache", cache.string(), "--scanner", SCANNER_PATH };
        args.insert (args.end(), extra.begin(), extra.end());
        args.push_back (folder.string());
        return runProgram (tool, args);
    }
};

JsonValue resultOf (const ScannerOutcome& outcome)
{
    return parseJson5 (outcome.out);
}

// outcome by bundle file name, from the failures list
std::map<std::string, std::string> failureOutcomes (const JsonValue& result)
{
    std::map<std::string, std::string> outcomes;
    for (const auto& f : result["failures"].array)
        outcomes[fs::path (f["file"].string).filename().string()] = f["outcome"].string;
    return outcomes;
}

std::multiset<std::string> pluginNames (const JsonValue& result)
{
    std::multiset<std::string> names;
    for (const auto& p : result["plugins"].array)
        names.insert (fs::path (p["file"].string).filename().string() + ": " + p["name"].string);
    return names;
}

std::string readFile (const fs::path& file)
{
    std::ifstream in (file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tool started in the background, its output into files.
class Running
{
public:
    Running (const Library& library, std::vector<std::string> extra)
    {
        std::vector<std::string> args { tool, "--cache", library.cache.string(), "--scanner", SCANNER_PATH };
        args.insert (args.end(), extra.begin(), extra.end());
        args.push_back (library.folder.string());
        const auto err = (library.sandbox / "running.err").string();

        pid = fork();

        if (pid == 0)
        {
            signal (SIGINT, SIG_DFL);
            signal (SIGTERM, SIG_DFL);
            const int null = open ("/dev/null", O_RDWR);
            const int errFile = open (err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2 (null, 0);
            dup2 (null, 1);
            dup2 (errFile, 2);
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back (a.data());
            argv.push_back (nullptr);
            execv (argv[0], argv.data());
            _exit (127);
        }
    }

    ~Running()
    {
        if (pid > 0)
        {
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
        }
    }

    // The exit status after `signalNumber`.
    std::optional<int> stop (int signalNumber)
    {
        kill (pid, signalNumber);
        int status = 0;
        waitpid (pid, &status, 0);
        pid = -1;
        return WIFEXITED (status) ? std::optional<int> (WEXITSTATUS (status)) : std::nullopt;
    }

private:
    pid_t pid = -1;
};

// Waits up to ten seconds for a condition.
template <typename Condition>
bool eventually (Condition condition)
{
    for (int i = 0; i < 1000; ++i)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    return false;
}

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
    EXPECT_LE (outcome.endMs - outcome.startMs, 3000) << "the limit is 2 s; a scan must end within a second of it";
    EXPECT_EQ (outcome.err.find ("\x1b["), std::string::npos) << "no progress line when standard error is not a terminal";
}

TEST (ScanTool, ProgressLineOnATerminal)
{
    Library library;
    library.add ("TapeEcho");
    library.add ("Hang");

    int terminal = -1;
    const pid_t pid = forkpty (&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE (pid, 0);

    if (pid == 0)
    {
        execl (tool.c_str(), tool.c_str(), "--timeout", "1", "--jobs", "1", "--cache", library.cache.c_str(),
               "--scanner", SCANNER_PATH, library.folder.c_str(), (char*) nullptr);
        _exit (127);
    }

    std::string screen;
    char buffer[4096];
    for (ssize_t n; (n = read (terminal, buffer, sizeof (buffer))) > 0;)
        screen.append (buffer, (size_t) n);

    int status = 0;
    waitpid (pid, &status, 0);
    close (terminal);

    EXPECT_EQ (WEXITSTATUS (status), 0) << screen;
    EXPECT_NE (screen.find ("\r\x1b[K[0/2] 0 types, 0 failures | scanning Hang.vst3"), std::string::npos) << screen;
    EXPECT_NE (screen.find ("[1/2] 0 types, 1 failures"), std::string::npos) << screen;
    EXPECT_NE (screen.find ("Hang.vst3: timedOut"), std::string::npos) << screen;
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
    ASSERT_TRUE (eventually ([&] { return fs::exists (library.cache.string() + ".lock"); }));
    std::this_thread::sleep_for (std::chrono::milliseconds (200));

    const auto second = library.scan();
    EXPECT_EQ (second.status, 2) << testing::PrintToString (second);
    EXPECT_NE (second.err.find ("another brimvax-scan is using the cache"), std::string::npos) << second.err;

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
    args.insert (args.begin(), { "--cache", (sandbox / "cache.xml").string() });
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
    UsageCase { "UnknownFormat",     { "--format", "LV2" }, 1 },
    UsageCase { "MissingPath",       { "/nonexistent/plugins" }, 1 },
#if ! defined (__APPLE__)
    UsageCase { "NoAudioUnitsHere",  { "--format", "AudioUnit" }, 1 },
#endif
    UsageCase { "ScannerMissing",    { "--scanner", "/nonexistent/Brimvax_Scanner", "/tmp" }, 2 }
), [] (const auto& info) { return std::string (info.param.label); });

} // namespace
