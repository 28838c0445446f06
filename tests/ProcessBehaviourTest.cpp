// What the scanner does as a process around the plug-in: it shares standard output with the
// plug-in's own text, writes no file, starts no thread, and leaves SIGPIPE at its default.

#include "Bundles.h"
#include "ExpectedReport.h"
#include "ScannerRun.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace
{

constexpr std::int64_t bundleTime = 1695000000000;

// The fixture prints a line through stdio while loaded, then, straight to the descriptor while
// initialised, a line that looks exactly like the end marker and its thread count, once for each
// of its two classes. The stdio line waits in the stream's buffer, which the scanner shares and
// flushes with its start marker: it comes out after the direct writes, but before the report.
TEST (SharedStandardOutput, PluginTextStaysWhereItWasWrittenAndTheReportStandsIntact)
{
    const Sandbox sandbox;
    const auto bundle = copyFixture ("Chatty", sandbox / "Chatty.vst3");
    setModificationTime (bundle, bundleTime);

    auto outcome = runScanner ({ "VST3", bundle.string() });

    const std::string whileInitialised = endMarker + "\nfixture: threads 1\n";
    const auto pluginText = whileInitialised + whileInitialised + "fixture: loaded\n";

    ASSERT_EQ (outcome.out.substr (0, pluginText.size()), pluginText) << outcome.out;
    outcome.out.erase (0, pluginText.size());
    EXPECT_TRUE (isReportOf (outcome, demoPlugins (bundle.string(), bundleTime)));
}

TEST (NoFiles, ScanLeavesWorkingFolderAndHomeEmpty)
{
    const Sandbox sandbox;
    const auto bundle = copyFixture ("TapeEcho", sandbox / "bundles/TapeEcho.vst3");
    fs::create_directories (sandbox / "work");
    fs::create_directories (sandbox / "home");

    RunOptions options;
    options.workingDirectory = (sandbox / "work").string();
    options.environment = std::vector<std::string> { "HOME=" + (sandbox / "home").string(), "PATH=/usr/bin:/bin" };

    const auto outcome = runScanner ({ "VST3", bundle.string() }, options);
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);

    EXPECT_TRUE (fs::is_empty (sandbox / "work"));
    EXPECT_TRUE (fs::is_empty (sandbox / "home"));
}

// The fixture's component, while initialised, reads how many threads the process has.
TEST (NoThreads, ProcessHasOneThreadWhileThePluginIsInitialised)
{
    const auto outcome = runScanner ({ "VST3", fixtureBundle ("Chatty").string() });
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    EXPECT_NE (outcome.out.find ("fixture: threads 1\n"), std::string::npos) << outcome.out;
    EXPECT_EQ (outcome.out.find ("fixture: threads 2"), std::string::npos) << outcome.out;
}

TEST (BrokenPipe, ReportIntoAClosedPipeEndsBySigpipe)
{
    RunOptions options;
    options.stdoutReaderClosed = true;

    const auto outcome = runScanner ({ "VST3", fixtureBundle ("TapeEcho").string() }, options);

    EXPECT_EQ (outcome.signal, SIGPIPE) << testing::PrintToString (outcome);
    EXPECT_FALSE (outcome.status.has_value());
}

} // namespace
