// Plug-ins that crash, throw, overflow the stack or fault after the report: the scanner ends with
// status 1 and adds nothing of its own to either stream.

#include "Bundles.h"
#include "ExpectedReport.h"
#include "ScannerRun.h"

#include <gtest/gtest.h>

#include <csignal>

namespace
{

constexpr std::int64_t bundleTime = 1680000000000;

struct CrashCase
{
    const char* fixture;
    int signalWithoutHandler;    // how the fixture dies in the bare host, with no crash handler
    bool reportWritten = false;  // the fault comes after the end marker
    std::string err = "";        // what the runtime itself writes
};

void PrintTo (const CrashCase& c, std::ostream* os) { *os << c.fixture; }

class Crash : public testing::TestWithParam<CrashCase> {};

TEST_P (Crash, EndsWithStatusOneAndNoOutputOfItsOwn)
{
    const auto& c = GetParam();
    const Sandbox sandbox;
    const auto bundle = copyFixture (c.fixture, sandbox / (std::string (c.fixture) + ".vst3"));
    setModificationTime (bundle, bundleTime);

    // The fixture really faults the way it is meant to, or this test would prove nothing.
    const auto bare = runProgram (BARE_HOST_PATH, { bundle.string() });
    ASSERT_EQ (bare.signal, c.signalWithoutHandler) << testing::PrintToString (bare);

    const auto outcome = runScanner ({ "VST3", bundle.string() });

    EXPECT_EQ (outcome.status, 1) << testing::PrintToString (outcome);
    EXPECT_EQ (outcome.err, c.err);

    if (c.reportWritten)
        EXPECT_TRUE (hasReportOf (outcome, demoPlugins (bundle.string(), bundleTime)));
    else
        EXPECT_EQ (outcome.out, "");
}

INSTANTIATE_TEST_SUITE_P (Table, Crash, testing::Values (
    CrashCase { "CrashAtLoad",           SIGSEGV },
    CrashCase { "CrashInGetFactory",     SIGSEGV },
    CrashCase { "CrashInCreateInstance", SIGSEGV },
    CrashCase { "CrashInInitialize",     SIGSEGV },
    CrashCase { "CrashInBusQuery",       SIGSEGV },
    CrashCase { "CrashInTerminate",      SIGSEGV },
    CrashCase { "CrashInModuleExit",     SIGSEGV },
    CrashCase { "DivideByZero",          SIGFPE },
    CrashCase { "Trap",                  SIGILL },
    CrashCase { "ReadBeyondMappedFile",  SIGBUS },
    CrashCase { "Abort",                 SIGABRT },
    // Unbounded recursion: the handler must run on a stack of its own.
    CrashCase { "RecurseInInitialize",   SIGSEGV },
    // Nothing catches the exception; the runtime says so on standard error and aborts.
    CrashCase { "ThrowInInitialize",     SIGABRT, false,
                "terminate called after throwing an instance of 'std::runtime_error'\n  what():  fixture plug-in failure\n" },
    CrashCase { "CrashAtProcessExit",    SIGSEGV, true }
), [] (const auto& info) { return std::string (info.param.fixture); });

std::string nested (size_t depth)
{
    return "{ \"Name\": " + std::string (depth, '[') + std::string (depth, ']') + " }";
}

// The framework's JSON parser recurses once per bracket: a deep enough file exhausts the stack
// before the parser can reject the file, while a shallow one is only rejected.
TEST (StackOverflow, DeeplyNestedModuleInfoEndsWithStatusOne)
{
    const Sandbox sandbox;

    const auto shallow = makeEmptyBundle (sandbox / "Shallow.vst3");
    writeFile (shallow / "Contents/Resources/moduleinfo.json", nested (10));
    const auto rejected = runScanner ({ "VST3", shallow.string() });
    EXPECT_EQ (rejected.status, 3) << testing::PrintToString (rejected);

    const auto deep = makeEmptyBundle (sandbox / "Deep.vst3");
    writeFile (deep / "Contents/Resources/moduleinfo.json", nested (400000));
    const auto overflowed = runScanner ({ "VST3", deep.string() });
    EXPECT_EQ (overflowed.status, 1) << testing::PrintToString (overflowed);
    EXPECT_EQ (overflowed.out, "");
    EXPECT_EQ (overflowed.err, "");
}

} // namespace
