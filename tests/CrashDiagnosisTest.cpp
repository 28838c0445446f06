// Why a plug-in crashed the scanner: the reason and facts decided from what the diagnosis helper
// printed (a table, no process), then the fixtures that fault in each phase and in each way,
// scanned by brimvax-scan, which runs the helper on each crash.

#include "LibraryRun.h"

#include "Observations.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

#include <csignal>
#include <map>

// The POSIX list of this process's environment strings, ended by a null pointer. It is read below
// to pass the test's own environment on to a scan.
extern char** environ;

namespace
{

using namespace brimvax;
using namespace observations;

//==============================================================================
// The reason from facts.

ScanResult crashedScan (std::optional<int> signal, std::optional<int> status, std::string detail)
{
    // A crashed result carrying only what explainCrash starts from: how the scan ended and its
    // detail. The fault is the signal's name when a signal ended it, and empty after an exit
    // status.
    ScanResult r;
    r.outcome = ScanOutcome::crashed;
    r.signal = signal;
    r.exitStatus = status;
    r.detail = std::move (detail);
    r.facts.fault = signal ? signalName (*signal) : std::string();
    return r;
}

// Three starting points: status 1, SIGSEGV, and status 2 from a scanner that passed its probe.
// When the helper adds nothing, their details come back in the expectations, as in "a helper that
// printed nothing".
const auto status1 = crashedScan (std::nullopt, 1, "status 1: the plug-in crashed or threw inside the scanner");
const auto segv = crashedScan (SIGSEGV, std::nullopt, "ended by signal 11 (Segmentation fault)");
const auto exitTwo = crashedScan (std::nullopt, 2, "exited with status 2 while the plug-in's code ran");

// The binary named in the scripted output. The module in the expected facts is only its file name,
// Echo.so.
const std::string binary = "/p/Echo.vst3/Contents/x86_64-linux/Echo.so";
// The helper's output is one line per step, with tab-separated fields. This text stops at
// initialize of the one class "Tape Echo", so a fault appended to it is placed in initialize.
const std::string toInitialise = "load\t" + binary + "\nentry\nfactory\nclasses\t1\nclass\tAudio Module Class\tTape Echo\n"
                                 "create\tTape Echo\ninitialize\tTape Echo\n";
// Every VST3 step through exit. Rows use it for a helper that got all the way through, or, with
// fault lines appended, for a fault that came as the process exited.
const std::string allSteps = toInitialise + "usable\tTape Echo\nbuses\tTape Echo\nterminate\tTape Echo\nsummary\t1\t1\t0\t0\t1\n"
                             "done\nunload\nclose\nexit\n";

const std::string library = "/p/Echo.so";
// Stops at the first ladspa_descriptor call, with index 0. A fault after it reads as
// ladspa_descriptor(0).
const std::string toLadspaDescriptor = "dlopen\t" + library + "\nladspa_descriptor\t0\n";
const std::string toLadspaActivate = toLadspaDescriptor + "instantiate\tfixture_gain\ninstantiated\tfixture_gain\n"
                                     "connect_port\tfixture_gain\nactivate\tfixture_gain\n";
// Cut at "plugins", this text ends just after "ladspa_descriptor\t1", so the step is
// descriptor(1). Cut at "done", it ends after dlclose, so the step is the unloading.
const std::string allLadspaSteps = toLadspaActivate + "deactivate\tfixture_gain\nladspa_descriptor\t0\nplugin\t0\tfixture_gain\n"
                                   "ladspa_descriptor\t1\nplugins\t1\ncleanup\tfixture_gain\ndlclose\ndone\nexit\n";

struct CrashCase
{
    const char* what;
    ScanResult scan;
    std::string output;                            // the helper's standard output
    // How the helper process ended, in the same form as the scanner's own observations. notStarted
    // stands for a helper that never ran.
    std::optional<ProcessObservation> helper;
    std::string detail;
    // Compared whole with ==. The failure message prints its step, fault, module, function and
    // exception.
    FailureFacts facts;
};

// readDiagnosisFacts parses the helper's text, and explainCrash rewrites the result's detail and
// facts. In the rows, the helper's lines give the step. The signal and the module come only from
// how the host saw the helper end: a wait status of SIGILL beats fault lines naming 11, and an
// untraced helper gives no module.
TEST (CrashReason, IsDecidedFromTheFacts)
{
    // More rules the rows pin: an exception is kept only when the helper died by a signal, and
    // then the fault is left empty. A helper that exited 0 gives the "did not crash when its steps
    // were run again" detail and keeps only the scan's own signal.
    const CrashCase cases[] {
        { "a fault in the plug-in's code, with its symbol", status1,
          toInitialise + "fault\t11\t0x7f0012\nfault-place\t" + binary + "\tcrashInInitialize\n", tracedToFault (SIGSEGV, "Echo.so", "Echo::Processor::initialize(Steinberg::FUnknown*)"),
          "SIGSEGV (Segmentation fault) in Echo.so (Echo::Processor::initialize(Steinberg::FUnknown*)) while initialising \"Tape Echo\"",
          { "initialize", "SIGSEGV", "Echo.so", "Echo::Processor::initialize(Steinberg::FUnknown*)", "", "" } },
        { "a fault in the C library, called from the plug-in", status1,
          toInitialise + "fault\t6\t0x7f0012\nfault-place\t/lib/libc.so.6\traise\ncaller\t" + binary + "\t\n", tracedToFault (SIGABRT, "libc.so.6", "raise", "Echo.so"),
          "SIGABRT (Aborted) in Echo.so (the plug-in process says: while initialising \"Tape Echo\")", { "initialize", "SIGABRT", "Echo.so", "", "", "" } },
        { "a fault where dladdr knows nothing", segv,
          "load\t" + binary + "\nfault\t7\t0x10\nfault-place\t\t\n", tracedToFault (SIGBUS, "", ""),
          "SIGBUS (Bus error) (the plug-in process says: while loading the binary)", { "load", "SIGBUS", "", "", "", "" } },
        { "a signal without the handler's lines", status1, toInitialise, tracedUnseen (SIGTRAP),
          "SIGTRAP (Trace/breakpoint trap) (the plug-in process says: while initialising \"Tape Echo\")", { "initialize", "SIGTRAP", "", "", "", "" } },
        { "an uncaught exception", status1,
          toInitialise + "exception\tstd::runtime_error\tfixture plug-in failure\ncaller\t" + binary + "\t\nfault\t6\t0x1\n",
          tracedToFault (SIGABRT, "libc.so.6", "raise", "Echo.so"),
          "SIGABRT (Aborted) in Echo.so (the plug-in process says: it threw std::runtime_error (\"fixture plug-in failure\") while initialising \"Tape Echo\")",
          { "initialize", "", "Echo.so", "", "std::runtime_error", "" } },
        { "an exception that is no std::exception", status1, "load\t" + binary + "\nentry\nexception\tint\t\n", signalled (SIGABRT),
          "SIGABRT (Aborted) (the plug-in process says: it threw int in ModuleEntry)", { "entry", "", "", "", "int", "" } },
        { "a fault as the process exits", segv, allSteps + "fault\t11\t0x1\nfault-place\t" + binary + "\t\n", tracedToFault (SIGSEGV, "Echo.so", ""),
          "SIGSEGV (Segmentation fault) in Echo.so (the plug-in process says: as the process exited)", { "exit", "SIGSEGV", "Echo.so", "", "", "" } },
        { "fault lines that name another signal than the helper's wait status", status1,
          toInitialise + "fault\t11\t0x1\nfault-place\t/opt/Other.vst3/Contents/x86_64-linux/Other.so\tforged\n", tracedUnseen (SIGILL),
          "SIGILL (Illegal instruction) (the plug-in process says: while initialising \"Tape Echo\")", { "initialize", "SIGILL", "", "", "", "" } },
        { "fault lines that name another library than the one the host saw fault", status1,
          toInitialise + "fault\t11\t0x1\nfault-place\t/opt/Other.vst3/Contents/x86_64-linux/Other.so\tforged\n"
                         "caller\t/opt/Other.vst3/Contents/x86_64-linux/Other.so\tforged\n",
          tracedToFault (SIGSEGV, "Echo.so", "crashInInitialize"),
          "SIGSEGV (Segmentation fault) in Echo.so (crashInInitialize) (the plug-in process says: while initialising \"Tape Echo\")",
          { "initialize", "SIGSEGV", "Echo.so", "crashInInitialize", "", "" } },
        { "fault lines from a helper the host could not trace", status1,
          toInitialise + "fault\t11\t0x1\nfault-place\t/opt/Other.vst3/Contents/x86_64-linux/Other.so\tforged\n", signalled (SIGSEGV),
          "SIGSEGV (Segmentation fault) (the plug-in process says: while initialising \"Tape Echo\") (the diagnosis helper could not be traced: where it faulted was not seen)",
          { "initialize", "SIGSEGV", "", "", "", "" } },
        { "an exception claimed by a helper that exited", status1,
          toInitialise + "exception\tstd::runtime_error\tforged\ncaller\t" + binary + "\t\n", exited (3),
          "exited with status 3 (the plug-in process says: while initialising \"Tape Echo\")", { "initialize", "", "", "", "", "" } },
        { "plug-in code that ends the process", exitTwo, "load\t" + binary + "\n", exited (2),
          "exited with status 2 (the plug-in process says: while loading the binary)", { "load", "", "", "", "", "" } },
        { "plug-in code that exits with status 1", status1, toInitialise, exited (1),
          "exited with status 1 (the plug-in process says: while initialising \"Tape Echo\")", { "initialize", "", "", "", "", "" } },
        { "status 1 that did not happen again", status1, allSteps, exited (0),
          "crashed in the scan (status 1); did not crash when its steps were run again", {} },
        { "a signal that did not happen again", segv, allSteps, exited (0),
          "crashed in the scan (SIGSEGV, Segmentation fault); did not crash when its steps were run again", { "", "SIGSEGV", "", "", "", "" } },
        { "a helper that ran out of time", status1, toInitialise, killed (LimitHit::time),
          "crashed in the scan (status 1); when its steps were run again, it ran past the time limit (the plug-in process says: while initialising \"Tape Echo\")",
          { "initialize", "", "", "", "", "" } },
        { "a helper that could not start", segv, "", notStarted (ENOENT),
          "SIGSEGV (Segmentation fault) in the scan (the diagnosis helper could not start: No such file or directory)",
          { "", "SIGSEGV", "", "", "", "" } },

        // A LADSPA library's steps are its calls; only ladspa_descriptor has a name of its own
        // that the host can check the function it saw against.
        { "a LADSPA library's fault in ladspa_descriptor", status1,
          toLadspaDescriptor + "fault\t11\t0x1\nfault-place\t" + library + "\tladspa_descriptor\n", tracedToFault (SIGSEGV, "Echo.so", "ladspa_descriptor"),
          "SIGSEGV (Segmentation fault) in Echo.so in ladspa_descriptor(0)", { "ladspa_descriptor", "SIGSEGV", "Echo.so", "ladspa_descriptor", "", "" } },
        { "a LADSPA library's fault in ladspa_descriptor asked for its second plug-in", status1,
          allLadspaSteps.substr (0, allLadspaSteps.find ("plugins")), tracedToFault (SIGSEGV, "Echo.so", "ladspa_descriptor"),
          "SIGSEGV (Segmentation fault) in Echo.so in ladspa_descriptor(1)", { "ladspa_descriptor", "SIGSEGV", "Echo.so", "ladspa_descriptor", "", "" } },
        { "a LADSPA plug-in's fault in its instantiate", status1,
          toLadspaDescriptor + "instantiate\tfixture_gain\nfault\t11\t0x1\n", tracedToFault (SIGSEGV, "Echo.so", "gainInstantiate"),
          "SIGSEGV (Segmentation fault) in Echo.so (gainInstantiate) (the plug-in process says: in instantiate of \"fixture_gain\")",
          { "instantiate", "SIGSEGV", "Echo.so", "gainInstantiate", "", "" } },
        { "a LADSPA plug-in's abort in activate", status1, toLadspaActivate, tracedToFault (SIGABRT, "libc.so.6", "raise", "Echo.so"),
          "SIGABRT (Aborted) in Echo.so (the plug-in process says: in activate of \"fixture_gain\")", { "activate", "SIGABRT", "Echo.so", "", "", "" } },
        { "a LADSPA plug-in's exception in connect_port", status1,
          toLadspaDescriptor + "instantiate\tfixture_gain\ninstantiated\tfixture_gain\nconnect_port\tfixture_gain\n"
                               "exception\tstd::bad_alloc\tstd::bad_alloc\n", tracedToFault (SIGABRT, "libc.so.6", "raise", "Echo.so"),
          "SIGABRT (Aborted) in Echo.so (the plug-in process says: it threw std::bad_alloc (\"std::bad_alloc\") in connect_port of \"fixture_gain\")",
          { "connect_port", "", "Echo.so", "", "std::bad_alloc", "" } },
        { "a LADSPA library's fault while it is unloaded", status1, allLadspaSteps.substr (0, allLadspaSteps.find ("done")),
          tracedToFault (SIGSEGV, "Echo.so", "destroyTables"),
          "SIGSEGV (Segmentation fault) in Echo.so (destroyTables) (the plug-in process says: while unloading the library)",
          { "dlclose", "SIGSEGV", "Echo.so", "destroyTables", "", "" } },
        { "a LADSPA library's exit while it is loaded", status1, "dlopen\t" + library + "\n", exited (1),
          "exited with status 1 (the plug-in process says: while loading the library)", { "dlopen", "", "", "", "", "" } },
        { "a LADSPA library that did not crash again", status1, allLadspaSteps, exited (0),
          "crashed in the scan (status 1); did not crash when its steps were run again", {} },
        { "a helper that printed nothing", status1, "", exited (4),
          "status 1: the plug-in crashed or threw inside the scanner (the diagnosis helper ended with status 4 before its first step)", {} },
    };

    for (const auto& c : cases)
    {
        // Each row starts from its own copy, so the shared results stay as made.
        auto result = c.scan;
        explainCrash (result, readDiagnosisFacts (c.output), c.helper);
        EXPECT_EQ (result.detail, c.detail) << c.what;
        EXPECT_TRUE (result.facts == c.facts) << c.what << ": step " << result.facts.step << ", fault " << result.facts.fault
                                              << ", module " << result.facts.module << ", function " << result.facts.function
                                              << ", exception " << result.facts.exception;
        // In every row the outcome stays crashed; only the detail and the facts change.
        EXPECT_EQ (result.outcome, ScanOutcome::crashed) << c.what;
    }
}

TEST (CrashReason, IsOneBoundedLineOfValidText)
{
    // Starts from the status-1 result, so everything checked below comes from the oversized input.
    auto result = status1;
    const std::string name (5000, 'x');
    // An exception line whose type and message are each 5000 characters, with a control byte and a
    // byte that is not valid UTF-8 (\xff) in the message.
    explainCrash (result, readDiagnosisFacts (toInitialise + "exception\t" + name + "\tline\x01\xff" + name + "\n"), signalled (SIGABRT));

    // The detail is held to 1000 bytes and the exception to 300. No newline, tab or \x01 may
    // survive in the detail, so it stays one line.
    EXPECT_LE (result.detail.size(), 1000u);
    EXPECT_EQ (result.detail.find_first_of ("\n\t\x01"), std::string::npos);
    EXPECT_LE (result.facts.exception.size(), 300u);
}

//==============================================================================
// The fixtures.

TEST (CrashDiagnosis, NamesTheStepAndTheFaultOfEachCrash)
{
    // The detail: how and in which file, then (past the function the host found there) the step,
    // as the process's account where that function is not the step's.
    struct Expected { std::string step, fault, exception, detailStart, stepPhrase; };

    // Keyed by fixture name, which is also the stem of each failure's file. Entries with an empty
    // fault and exception are the exits, whose module is not checked.
    const std::map<std::string, Expected> expected {
        { "CrashAtLoad",           { "load",       "SIGSEGV", "", "SIGSEGV (Segmentation fault) in CrashAtLoad.so", "while loading the binary" } },
        { "CrashInGetFactory",     { "factory",    "SIGSEGV", "", "SIGSEGV (Segmentation fault) in CrashInGetFactory.so", "in GetPluginFactory" } },
        { "CrashInCreateInstance", { "create",     "SIGSEGV", "", "SIGSEGV (Segmentation fault) in CrashInCreateInstance.so", "while creating \"" } },
        { "CrashInInitialize",     { "initialize", "SIGSEGV", "", "SIGSEGV (Segmentation fault) in CrashInInitialize.so", "while initialising \"" } },
        { "CrashInBusQuery",       { "buses",      "SIGSEGV", "", "SIGSEGV (Segmentation fault) in CrashInBusQuery.so", "while counting the buses of \"" } },
        { "CrashInTerminate",      { "terminate",  "SIGSEGV", "", "SIGSEGV (Segmentation fault) in CrashInTerminate.so", "while terminating \"" } },
        { "CrashInModuleExit",     { "unload",     "SIGSEGV", "", "SIGSEGV (Segmentation fault) in CrashInModuleExit.so", "in ModuleExit" } },
        { "CrashAtProcessExit",    { "exit",       "SIGSEGV", "", "SIGSEGV (Segmentation fault) in CrashAtProcessExit.so", "as the process exited" } },
        { "DivideByZero",          { "initialize", "SIGFPE",  "", "SIGFPE (Floating point exception) in DivideByZero.so", "while initialising \"" } },
        { "Trap",                  { "initialize", "SIGILL",  "", "SIGILL (Illegal instruction) in Trap.so", "while initialising \"" } },
        { "ReadBeyondMappedFile",  { "initialize", "SIGBUS",  "", "SIGBUS (Bus error) in ReadBeyondMappedFile.so", "while initialising \"" } },
        { "Abort",                 { "initialize", "SIGABRT", "", "SIGABRT (Aborted) in Abort.so", "while initialising \"" } },
        { "ThrowInInitialize",     { "initialize", "",        "std::runtime_error",
                                     "SIGABRT (Aborted) in ThrowInInitialize.so", "it threw std::runtime_error (\"fixture plug-in failure\")" } },
        { "RecurseInInitialize",   { "initialize", "SIGSEGV", "", "SIGSEGV (Segmentation fault) in RecurseInInitialize.so", "while initialising \"" } },
        // Its own fault lines name another vendor's library: the module is the one the host saw.
        { "ForgedFaultLines",      { "initialize", "SIGSEGV", "", "SIGSEGV (Segmentation fault) in ForgedFaultLines.so", "while initialising \"" } },
        { "ExitTwoAtLoad",         { "load",       "",        "", "exited with status 2 (the plug-in process says: while loading the binary)", "" } },
        { "UsageErrorInInitialize", { "initialize", "",       "", "printed the scanner's usage line and exited with status 1 (the plug-in process says: while initialising \"", "" } },
    };

    // An empty reason means the host may trace the helper. Otherwise the reason is printed when
    // the test is skipped at the end.
    const auto refusal = ptraceRefusal();
    const bool canTrace = refusal.empty();
    Library library;

    for (const auto& [fixture, _] : expected)
        library.add (fixture);

    // Scans all the fixtures with two jobs. Each must fail exactly once, so the count must equal
    // the map's size.
    const auto result = resultOf (library.scan ({ "--jobs", "2" }));
    ASSERT_EQ (result["failures"].array.size(), expected.size());

    for (const auto& f : result["failures"].array)
    {
        // The fixture is recovered from the file's stem. at() throws for a name not in the map,
        // which fails the test.
        const auto name = fs::path (f["file"].string).stem().string();
        const auto& e = expected.at (name);
        EXPECT_EQ (f["outcome"].string, "crashed") << name;
        EXPECT_EQ (f["step"].string, e.step) << name;
        EXPECT_EQ (f["fault"].string, e.fault) << name;
        EXPECT_EQ (f["exception"].string, e.exception) << name;
        // Where the system refuses ptrace, the host sees no place: the reason says so.
        const auto start = canTrace ? e.detailStart : e.detailStart.substr (0, e.detailStart.find (" in "));
        // Untraced, the expected start is cut before its first " in ": "SIGSEGV (Segmentation
        // fault) in Abort.so" becomes "SIGSEGV (Segmentation fault)". The exit details hold no "
        // in ", so find gives npos and they stay whole.
        EXPECT_EQ (f["detail"].string.rfind (start, 0), 0u) << name << ": " << f["detail"].string;
        // The step's phrase is searched only past the checked start. An empty phrase, as the exit
        // rows have, is always found.
        EXPECT_NE (f["detail"].string.find (e.stepPhrase, start.size()), std::string::npos) << name << ": " << f["detail"].string;

        // Each fault and throw is placed in the fixture's own binary.
        if (canTrace && (! e.fault.empty() || ! e.exception.empty()))
        {
            // Even ForgedFaultLines, whose own lines name another library, must be placed in its
            // own binary.
            EXPECT_EQ (f["module"].string, name + ".so") << name;
        }
    }

    // The cache keeps the facts: listed from it, unchanged, they are the same.
    const auto again = resultOf (library.scan ({ "--all" }));
    // --all lists again, and the same number of failures must come back from the cache.
    ASSERT_EQ (again["failures"].array.size(), expected.size());

    for (const auto& f : again["failures"].array)
    {
        const auto name = fs::path (f["file"].string).stem().string();
        EXPECT_EQ (f["step"].string, expected.at (name).step) << name;
        EXPECT_EQ (f["fault"].string, expected.at (name).fault) << name;
        EXPECT_EQ (f["exception"].string, expected.at (name).exception) << name;
    }

    // Skips only after all the checks ran, so the output shows the run as skipped rather than as a
    // full pass.
    if (! canTrace)
        GTEST_SKIP() << "ptrace is refused here (" << refusal << "): the rest was checked, but not the module each fault is placed in";
}

TEST (CrashDiagnosis, SaysWhenTheCrashDidNotHappenAgain)
{
    Library library;
    // The one fixture of this test; the variable added below is named after it.
    library.add ("CrashOnce");

    std::vector<std::string> environment;

    // The whole environment is copied, so the scan runs with the test's own variables plus the one
    // added.
    for (char** e = environ; *e != nullptr; ++e)
        environment.emplace_back (*e);

    // A file in the sandbox, named to the fixture through the variable. The test expects it to
    // exist afterwards, and the scan and the run again to differ.
    const auto marker = library.sandbox / "crashed-once";
    environment.push_back ("FIXTURE_CRASH_ONCE_FILE=" + marker.string());
    RunOptions options;
    options.environment = environment;

    // No extra arguments; only the environment differs from a plain scan.
    const auto result = resultOf (library.scan ({}, options));
    ASSERT_EQ (result["failures"].array.size(), 1u);
    const auto& f = result["failures"].array[0];

    EXPECT_TRUE (fs::exists (marker));
    EXPECT_EQ (f["outcome"].string, "crashed");
    // The scan's status 1 is kept, and the repeat is said not to have crashed.
    EXPECT_EQ (f["detail"].string, "crashed in the scan (status 1); did not crash when its steps were run again");
    // With no crash on the repeat, no step is recorded, and it appears in the JSON as null rather
    // than as an empty string.
    EXPECT_EQ (f["step"].kind, JsonValue::Kind::null);
}

} // namespace
