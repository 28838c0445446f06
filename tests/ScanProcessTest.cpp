// The process side of a scan, in this test process: the scanner and other programs run by the
// host library as child processes, over fixture plug-ins that really misbehave.

#include "Bundles.h"
#include "ScannerRun.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

using brimvax::ScanOutcome;

// 1 MiB in bytes, for the memory limits passed to scans.
constexpr juce::int64 mib = 1024 * 1024;

// Runs one scan of the named fixture bundle as VST3 with the scanner at SCANNER_PATH. `cancel`,
// when given, can end the scan early.
brimvax::ScanResult scan (const std::string& fixture, double timeoutSeconds = 30, juce::int64 memoryLimit = brimvax::defaultMemoryLimitBytes,
                          const std::atomic<bool>* cancel = nullptr)
{
    return brimvax::runScan ({ SCANNER_PATH, "VST3", fixtureBundle (fixture).string(), timeoutSeconds, memoryLimit }, cancel);
}

// Outcome name, detail and both streams, appended to failure messages.
std::string describe (const brimvax::ScanResult& r)
{
    return std::string (brimvax::nameOf (r.outcome)) + " (" + r.detail + ")\nstdout: " + r.stdoutText + "\nstderr: " + r.stderrText;
}

std::string readFile (const fs::path& file)
{
    std::ifstream in (file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool processExists (pid_t pid)
{
    // Signal 0 sends nothing; kill only reports whether the process exists and may be signalled.
    if (kill (pid, 0) != 0)
        return false;

    // A zombie that nobody here may reap (init's) is gone for this purpose.
    const auto stat = readFile ("/proc/" + std::to_string (pid) + "/stat");
    // The state follows the last ')', since the command name in parentheses may itself contain
    // ')'. If stat cannot be read, rfind finds nothing and the process counts as existing, because
    // kill already succeeded.
    const auto close = stat.rfind (')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'Z';
}

template <typename Condition>
bool within (std::chrono::milliseconds limit, Condition condition)
{
    // Polls every 10 ms until the limit runs out, then checks once more. A condition that becomes
    // true during the last sleep still counts; a 5 s limit makes at most about 500 checks plus
    // that last one.
    const auto until = std::chrono::steady_clock::now() + limit;

    while (std::chrono::steady_clock::now() < until)
    {
        if (condition())
            return true;

        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    return condition();
}

// Runs the bare host on a bundle with at most `addressSpaceKiB` of address space.
ScannerOutcome bareHostWithAddressSpace (const std::string& fixture, long addressSpaceKiB)
{
    // ulimit -v takes KiB and applies to the shell, and exec hands that limit to the bare host.
    // The host path and the bundle become $0 and $1 of the script.
    return runProgram ("/bin/sh", { "-c", "ulimit -v " + std::to_string (addressSpaceKiB) + " && exec \"$0\" \"$1\"",
                                    BARE_HOST_PATH, fixtureBundle (fixture).string() });
}

//==============================================================================
TEST (ScanMemory, FixturesReallyTakeMemoryOrAddressSpace)
{
    // Both fail for want of address space under a 256 MiB limit; unlimited, the reservation alone is harmless.
    EXPECT_EQ (bareHostWithAddressSpace ("AllocateWithoutBound", 256 * 1024).signal, SIGABRT);
    EXPECT_EQ (bareHostWithAddressSpace ("ReserveAddressSpace", 256 * 1024).signal, SIGABRT);
    EXPECT_EQ (bareHostWithAddressSpace ("TapeEcho", 256 * 1024).status, 0) << "the limit leaves room for the bare host itself";
    // Without a limit the same reservation succeeds, so the abort above comes from the limit
    // alone.
    EXPECT_EQ (runProgram (BARE_HOST_PATH, { fixtureBundle ("ReserveAddressSpace").string() }).status, 0);
}

TEST (ScanMemory, ResidentMemoryPastTheLimitIsOutOfMemory)
{
    // A 60 s timeout and a 200 MiB limit, that is 209715200 bytes.
    const auto result = scan ("AllocateWithoutBound", 60, 200 * mib);

    EXPECT_EQ (result.outcome, ScanOutcome::outOfMemory) << describe (result);
    EXPECT_EQ (result.signal, SIGKILL);
    EXPECT_TRUE (result.descriptions.empty());
    // rfind at position 0 tests that the detail starts with this text; the amount reached after it
    // varies from run to run.
    EXPECT_EQ (result.detail.rfind ("resident memory of the scan's 1 process passed the limit of 200 MiB (reached ", 0), 0u) << result.detail;
}

// Two children of 320 MiB each: neither alone passes the limit, nor does the scanner.
TEST (ScanMemory, TheLimitIsOnEveryProcessOfTheScanTogether)
{
    const Sandbox sandbox;
    const auto pidFile = sandbox / "children.pid";
    // The fixture writes its children's pids to this file. The variable is set only for this scan
    // and removed right after.
    setenv ("FIXTURE_PID_FILE", pidFile.c_str(), 1);
    // A time limit that taking the memory ends well within on a loaded machine: the outcome says
    // which limit ended the scan.
    const auto result = scan ("ChildrenTakeMemory", 120, 500 * mib);
    unsetenv ("FIXTURE_PID_FILE");

    EXPECT_EQ (result.outcome, ScanOutcome::outOfMemory) << describe (result);
    // Three processes: the scanner and its two children. 640 MiB together passes 500, though no
    // single process does.
    EXPECT_EQ (result.detail.rfind ("resident memory of the scan's 3 processes passed the limit of 500 MiB (reached ", 0), 0u) << result.detail;

    std::istringstream listed (readFile (pidFile));
    std::vector<pid_t> children;
    // Reads whitespace-separated pids until extraction fails.
    for (pid_t pid = 0; listed >> pid;)
        children.push_back (pid);
    ASSERT_EQ (children.size(), 2u);

    for (const auto child : children)
    {
        // Each child must be gone within 5 s of the scan's end. Any that remain are killed so they
        // do not outlive the test.
        EXPECT_TRUE (within (std::chrono::seconds (5), [&] { return ! processExists (child); })) << "child " << child << " outlived the scan";

        if (processExists (child))
            kill (child, SIGKILL);
    }
}

TEST (ScanMemory, AddressSpaceThatIsNotTouchedDoesNotCount)
{
    // The fixture reserves address space without touching it. Under the same 200 MiB limit it is
    // still found, so the limit counts resident memory only.
    const auto result = scan ("ReserveAddressSpace", 60, 200 * mib);
    EXPECT_EQ (result.outcome, ScanOutcome::found) << describe (result);
}

TEST (ScanMemory, TheQueuePassesTheLimitOn)
{
    brimvax::QueueOptions options { SCANNER_PATH, "VST3", 60, 200 * mib, 2 };
    const std::atomic<bool> stop { false };
    std::map<std::string, std::string> outcomes;

    // The stop flag stays false. Each result is recorded under its bundle's file name, so the map
    // shows which item got which outcome.
    brimvax::scanAll ({ fixtureBundle ("AllocateWithoutBound").string(), fixtureBundle ("TapeEcho").string() }, options, stop, {},
                      [&] (const std::string& item, brimvax::ScanResult&& result) { outcomes[fs::path (item).filename().string()] = brimvax::nameOf (result.outcome); });

    EXPECT_EQ (outcomes, (std::map<std::string, std::string> { { "AllocateWithoutBound.vst3", "outOfMemory" }, { "TapeEcho.vst3", "found" } }));
}

//==============================================================================
TEST (ScanReport, ReportAboutAnotherFileIsBadReport)
{
    // Two fixtures, each emitting a report that names another file; the second does so at exit,
    // going by its name.
    for (const auto* fixture : { "ReportsAnotherFile", "ReportsAnotherFileAtExit" })
    {
        const auto result = scan (fixture);

        // The fake report really is the last complete one the scanner's output holds.
        EXPECT_EQ (result.exitStatus, 0) << fixture;
        EXPECT_NE (result.stdoutText.find ("/elsewhere/Impostor.vst3"), std::string::npos) << fixture;

        EXPECT_EQ (result.outcome, ScanOutcome::badReport) << fixture << ": " << describe (result);
        EXPECT_EQ (result.detail, "the report describes another file: /elsewhere/Impostor.vst3") << fixture;
        EXPECT_TRUE (result.descriptions.empty()) << fixture;
    }
}

TEST (ScanReport, PluginTextInFrontOfTheStartMarkerIsKept)
{
    const auto result = scan ("LoadingWithoutNewline");

    // The plug-in's text without a newline is kept in front of the start marker, on the same line,
    // and the report after the marker is still parsed.
    EXPECT_NE (result.stdoutText.find ("loading...---BRIMVAX_SCANNER_RESULT_START---\n"), std::string::npos) << result.stdoutText;
    ASSERT_EQ (result.outcome, ScanOutcome::found) << describe (result);
    EXPECT_EQ (result.descriptions.size(), 2u);
    EXPECT_EQ (result.descriptions[0].fileOrIdentifier.toStdString(), fixtureBundle ("LoadingWithoutNewline").string());
}

//==============================================================================
TEST (ScanProcesses, HelperThatLeftTheGroupIsEndedWithTheScan)
{
    // adoptOrphans must succeed first, so a helper that leaves the scan's process group is still
    // ended and reaped by this process.
    ASSERT_TRUE (brimvax::childReaper::adoptOrphans());
    const Sandbox sandbox;
    const auto pidFile = sandbox / "helper.pid";
    setenv ("FIXTURE_PID_FILE", pidFile.c_str(), 1);
    const auto result = scan ("LeaveTheGroup");
    unsetenv ("FIXTURE_PID_FILE");

    EXPECT_EQ (result.outcome, ScanOutcome::found) << describe (result);
    // atoi gives 0 if the file is missing or empty, which the ASSERT_GT check rejects.
    const auto helper = (pid_t) std::atoi (readFile (pidFile).c_str());
    ASSERT_GT (helper, 0);

    // Ended and reaped by this process before the scan returned.
    EXPECT_FALSE (processExists (helper));
}

// A child that the host started itself, running or exited, is the host's: a scan's end neither
// ends nor reaps it, while what escaped a scan's process group is still ended.
TEST (ScanProcesses, TheHostsOwnChildrenOutliveAScansEnd)
{
    ASSERT_TRUE (brimvax::childReaper::adoptOrphans());
    // Forks and execs directly, as a host would. If exec fails, the child leaves with _exit(127),
    // so it runs none of the parent's atexit handlers or stream flushes.
    const auto startChild = [] (const char* program, const char* argument)
    {
        const pid_t pid = fork();

        if (pid == 0)
        {
            execl (program, program, argument, (char*) nullptr);
            _exit (127);
        }

        return pid;
    };

    const auto running = startChild ("/bin/sleep", "120");
    const auto exited = startChild ("/bin/sh", "-c");   // "-c" without a command: exits at once, status 2
    ASSERT_GT (running, 0);
    ASSERT_GT (exited, 0);
    // Waits until the exited child is a zombie, with state Z after the name, so it is an exited,
    // unreaped child of this process when the scan runs.
    ASSERT_TRUE (within (std::chrono::seconds (20), [&]
    {
        const auto stat = readFile ("/proc/" + std::to_string (exited) + "/stat");
        return stat.find (") Z ") != std::string::npos;
    }));

    const Sandbox sandbox;
    const auto pidFile = sandbox / "helper.pid";
    setenv ("FIXTURE_PID_FILE", pidFile.c_str(), 1);
    const auto result = scan ("LeaveTheGroup");
    unsetenv ("FIXTURE_PID_FILE");
    const auto helper = (pid_t) std::atoi (readFile (pidFile).c_str());

    // All facts are taken before cleanup, and the sleeping child is killed and reaped before any
    // ASSERT below can return early.
    const bool runningSurvived = processExists (running);
    int status = 0;
    // WNOHANG returns the pid only if the child was still this process's to reap, meaning no
    // reaper collected it during the scan.
    const bool exitedStillOurs = waitpid (exited, &status, WNOHANG) == exited;
    kill (running, SIGKILL);
    waitpid (running, nullptr, 0);

    EXPECT_EQ (result.outcome, ScanOutcome::found) << describe (result);
    ASSERT_GT (helper, 0);
    EXPECT_FALSE (processExists (helper)) << "escaped the scan";
    EXPECT_TRUE (runningSurvived) << "the host's own child was ended";
    EXPECT_TRUE (exitedStillOurs) << "the host's own exited child was reaped by the reaper";
}

TEST (AdoptedProcesses, EndedOnceNoScanRunsOrPastTheRunningScansLimits)
{
    using brimvax::childReaper::AdoptedBounds;
    using brimvax::childReaper::AdoptedUse;
    // An empty optional means no scan runs. `limits` is 100 MiB of memory, 104857600 bytes, and 30
    // s; `noMemoryLimit` sets memory to 0, as its case label reads.
    const std::optional<AdoptedBounds> noScanRuns, limits = AdoptedBounds { 100 << 20, 30 }, noMemoryLimit = AdoptedBounds { 0, 30 };
    const AdoptedUse idle { 8 << 20, 0.5 }, unknown {};
    // The table's rule: with no scan running, every adopted process ends. While scans run, a
    // process ends only when it is strictly past a limit: 100 MiB does not end it but one byte
    // more does, 30 s does not but 30.5 s does, and unknown use never does.
    const struct { const char* what; AdoptedUse use; std::optional<AdoptedBounds> bounds; bool ends; } cases[] {
        { "no scan runs",                                   idle,                     noScanRuns,    true  },
        { "no scan runs, its use unknown",                  unknown,                  noScanRuns,    true  },
        { "idle while scans run",                           idle,                     limits,        false },
        { "its use unknown while scans run",                unknown,                  limits,        false },
        { "at the memory limit",                            { 100 << 20, 1 },         limits,        false },
        { "past the memory limit",                          { (100 << 20) + 1, 1 },   limits,        true  },
        { "large, with no memory limit",                    { (std::int64_t) 8 << 30, 1 }, noMemoryLimit, false },
        { "at the time limit in processor time",            { 8 << 20, 30 },          limits,        false },
        { "more processor time than the time limit",        { 8 << 20, 30.5 },        limits,        true  },
    };

    for (const auto& c : cases)
        EXPECT_EQ (brimvax::childReaper::endsNow (c.use, c.bounds), c.ends) << c.what;
}

// A helper daemon, whether it keeps its scan's environment or not, lives past its own scan while
// another scan runs (that one may be using it: servers are shared), and is ended once no scan
// runs any more.
TEST (ScanProcesses, AdoptedProcessesLiveWhileAScanRunsAndEndWithTheLast)
{
    ASSERT_TRUE (brimvax::childReaper::adoptOrphans());
    const Sandbox sandbox;
    const auto pidFile = sandbox / "daemon.pid";
    setenv ("FIXTURE_PID_FILE", pidFile.c_str(), 1);

    // The older scan, running until it is cancelled.
    std::atomic<bool> olderRuns { false }, stopOlder { false };
    std::thread older ([&]
    {
        brimvax::runProcess ({ "/bin/sh", "-c", "echo started; exec /bin/sleep 120" }, { 180, 0 }, &stopOlder,
                             [&] (std::string_view) { olderRuns = true; });
    });
    const auto daemonOf = [&] (const std::string& fixture)
    {
        const auto result = scan (fixture);
        EXPECT_EQ (result.outcome, ScanOutcome::found) << fixture << ": " << describe (result);
        return (pid_t) std::atoi (readFile (pidFile).c_str());
    };

    // The daemons are only started once the older scan is running, so each of their scans ends
    // while another scan still runs.
    const bool started = within (std::chrono::seconds (20), [&] { return olderRuns.load(); });
    const auto marked = started ? daemonOf ("WaitForDaemon") : 0;
    const auto unmarked = started ? daemonOf ("WaitForDaemonProgram") : 0;
    const bool bothOutlivedTheirScans = marked > 0 && unmarked > 0 && processExists (marked) && processExists (unmarked);

    // Cancelling the older scan ends the last running scan. Both daemons must be gone once it
    // returns.
    stopOlder = true;
    older.join();
    unsetenv ("FIXTURE_PID_FILE");

    ASSERT_TRUE (started);
    ASSERT_GT (marked, 0);
    ASSERT_GT (unmarked, 0);
    EXPECT_TRUE (bothOutlivedTheirScans) << "a running scan may use them";
    EXPECT_FALSE (processExists (marked)) << "ended with the last scan";
    EXPECT_FALSE (processExists (unmarked)) << "ended with the last scan";
}

TEST (ScanProcesses, ScannerDiesWithTheHost)
{
    const Sandbox sandbox;
    copyFixture ("Hang", sandbox / "plugins/Hang.vst3");

    const pid_t tool = fork();
    ASSERT_GE (tool, 0);

    if (tool == 0)
    {
        // The tool's standard streams go to /dev/null, so its output does not mix with the test's.
        const int null = open ("/dev/null", O_RDWR);
        dup2 (null, 0);
        dup2 (null, 1);
        dup2 (null, 2);
        execl (SCAN_TOOL_PATH, SCAN_TOOL_PATH, "--timeout", "120", "--cache", (sandbox / "cache.xml").c_str(),
               "--scanner", SCANNER_PATH, (sandbox / "plugins").c_str(), (char*) nullptr);
        _exit (127);
    }

    // The scanner of the plug-in (not the probe that runs before it, with no plug-in): the tool's
    // child, from whichever of its threads started it.
    pid_t scanner = -1;
    // A thread's children file lists only the children that thread started, so every task is
    // searched. `scanner` is left holding the pid whose command line names Hang.vst3.
    const auto found = within (std::chrono::seconds (20), [&]
    {
        std::error_code error;

        for (const auto& task : fs::directory_iterator ("/proc/" + std::to_string (tool) + "/task", error))
        {
            std::istringstream children (readFile (task.path() / "children"));

            while (children >> scanner)
                if (readFile ("/proc/" + std::to_string (scanner) + "/cmdline").find ("Hang.vst3") != std::string::npos)
                    return true;
        }

        return false;
    });

    ASSERT_TRUE (found);
    // After a short wait the scanner must still be running, hanging in the plug-in, so its end
    // below comes from the tool's death.
    std::this_thread::sleep_for (std::chrono::milliseconds (200));
    ASSERT_TRUE (processExists (scanner));

    // SIGKILL gives the tool no chance to end its children itself, so the scanner must die because
    // its parent did.
    kill (tool, SIGKILL);
    waitpid (tool, nullptr, 0);

    EXPECT_TRUE (within (std::chrono::seconds (5), [&] { return ! processExists (scanner); })) << "scanner " << scanner << " outlived the host";
    // Cleanup in case it survived.
    kill (scanner, SIGKILL);
}

TEST (ScanProcesses, ChildStartsClean)
{
    // What the host may have: an ignored signal, a blocked one, a descriptor without close-on-exec.
    const auto previousQuit = signal (SIGQUIT, SIG_IGN);
    sigset_t usr1, previousMask;
    sigemptyset (&usr1);
    sigaddset (&usr1, SIGUSR1);
    pthread_sigmask (SIG_BLOCK, &usr1, &previousMask);
    // Descriptor 57, opened without close-on-exec, stands in for one the host leaks.
    const int inherited = dup2 (open ("/dev/null", O_RDONLY), 57);

    const brimvax::ProcessLimits limits { 30, 0 };
    // Four children, each reporting what it inherited: its signal masks, its open descriptors,
    // where its standard input leads, and its stat line.
    const auto status = brimvax::runProcess ({ "/bin/grep", "-E", "^Sig(Ign|Blk)", "/proc/self/status" }, limits);
    const auto fds = brimvax::runProcess ({ "/bin/ls", "/proc/self/fd" }, limits);
    const auto input = brimvax::runProcess ({ "/bin/readlink", "/proc/self/fd/0" }, limits);
    const auto stat = brimvax::runProcess ({ "/bin/cat", "/proc/self/stat" }, limits);

    // The host's state is restored right after the runs, before the checks, so later tests see
    // this process as it was.
    close (inherited);
    pthread_sigmask (SIG_SETMASK, &previousMask, nullptr);
    signal (SIGQUIT, previousQuit);

    // Both masks are zero, so neither the ignored SIGQUIT nor the blocked SIGUSR1 reached the
    // child.
    EXPECT_EQ (status.stdoutText, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    // Descriptor 57 is not listed, so it was closed in the child.
    EXPECT_EQ (fds.stdoutText, "0\n1\n2\n3\n") << "3 is ls's own listing of the folder";
    EXPECT_EQ (input.stdoutText, "/dev/null\n");

    // Its own process group: fields 1 and 5 of /proc/self/stat.
    std::istringstream fields (stat.stdoutText.substr (stat.stdoutText.rfind (')') + 2));
    std::string state;
    long parent = 0, group = 0;
    fields >> state >> parent >> group;
    EXPECT_EQ (group, std::atol (stat.stdoutText.c_str()));
    EXPECT_EQ (parent, (long) getpid());

    for (const auto* run : { &status, &fds, &input, &stat })
        EXPECT_EQ (run->exitStatus, 0);
}

TEST (ScanProcesses, ProgramThatCannotStart)
{
    // A missing program is reported as not started, with the errno from the failed start.
    const auto missing = brimvax::runProcess ({ "/nonexistent/program" }, {});
    EXPECT_FALSE (missing.started);
    EXPECT_EQ (missing.startError, ENOENT);

    // runScan turns that failure into couldNotStart, with a detail naming the program and the
    // system's message.
    const auto result = brimvax::runScan ({ "/nonexistent/Brimvax_Scanner", "VST3", fixtureBundle ("TapeEcho").string() });
    EXPECT_EQ (result.outcome, ScanOutcome::couldNotStart);
    EXPECT_EQ (result.detail, "cannot start /nonexistent/Brimvax_Scanner: No such file or directory");
}

//==============================================================================
double cpuSecondsOfThisThread (long& voluntarySwitches)
{
    // User plus system time of the calling thread only, and its voluntary context switches; 1 s +
    // 0.2 s + (300000 + 100000) / 1e6 µs gives 1.6.
    rusage usage {};
    getrusage (RUSAGE_THREAD, &usage);
    voluntarySwitches = usage.ru_nvcsw;
    return (double) usage.ru_utime.tv_sec + (double) usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST (ScanWaiting, ScannerWithClosedStreamsIsWaitedForWithoutSpinning)
{
    long switchesBefore = 0, switchesAfter = 0;
    const auto before = cpuSecondsOfThisThread (switchesBefore);
    // A 2 s timeout on a scanner that closes its streams and hangs, so the wait has no stream to
    // read from.
    const auto result = scan ("CloseStreamsAndHang", 2);
    const auto after = cpuSecondsOfThisThread (switchesAfter);

    EXPECT_EQ (result.outcome, ScanOutcome::timedOut) << describe (result);
    // Counts of this thread's own work, not of the machine's: a spin over the two seconds takes
    // most of them even where the thread gets a part of a core, a wait a few milliseconds; waking
    // every millisecond would be some 2000 switches. The figures themselves are for bench/run.
    EXPECT_LT (after - before, 0.5);
    EXPECT_LT (switchesAfter - switchesBefore, 1000);
}

TEST (ScanWaiting, StopEndsAWaitingScanPromptly)
{
    std::atomic<bool> cancel { false };
    // Cancels after 500 ms, far inside the 60 s timeout, so a result in under 10 s shows that the
    // cancel ended the scan.
    std::thread stopper ([&] { std::this_thread::sleep_for (std::chrono::milliseconds (500)); cancel = true; });
    const auto result = scan ("CloseStreamsAndHang", 60, brimvax::defaultMemoryLimitBytes, &cancel);
    stopper.join();

    EXPECT_EQ (result.outcome, ScanOutcome::cancelled) << describe (result);
    EXPECT_LT (result.seconds, 10.0);
}

} // namespace
