// What a scan came to, from what was observed of the scanner process: no process is started here.

#include "Observations.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

#include <csignal>

namespace
{

using brimvax::LimitHit;
using brimvax::ProcessObservation;
using brimvax::ScanOutcome;
using namespace observations;

// Bytes in a mebibyte, 1048576. The product `1024 * 1024` is worked in int, where it fits.
// Products such as `256 * mib` or `640 * mib` are juce::int64 because mib is, so they give
// 268435456 and 671088640 bytes.
constexpr juce::int64 mib = 1024 * 1024;

// Builds one indented PLUGIN line of a report, always with format VST3 and uniqueId and uid of 1.
// The name and file are pasted in unescaped, so they must hold no quote, ampersand or angle
// bracket, or the report stops being the XML it claims to be.
std::string plugin (const std::string& name, const std::string& file)
{
    return "  <PLUGIN name=\"" + name + "\" format=\"VST3\" file=\"" + file + "\" uniqueId=\"1\" uid=\"1\"/>\n";
}

// Wraps the given PLUGIN lines in an XML declaration and a PluginList element. With an empty
// argument it gives a well-formed list of no descriptions.
std::string report (const std::string& plugins)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PluginList>\n" + plugins + "</PluginList>\n";
}

// The file scanned by most rows. Rows about another file vary it only by directory, suffix
// ("Echo.vst3x") or case ("echo.vst3"), and each is expected to be rejected as describing another
// file.
const std::string bundle = "/plugins/Echo.vst3";


// One row of the table: the request's format and file, what was observed of the process, the
// report text if one was read, and the outcome, description count and detail that classify must
// give.
struct ClassifyCase
{
    const char* label;
    std::string format, fileOrIdentifier;
    ProcessObservation seen;
    // nullopt means no report was read at all, which is different from text that fails to parse.
    // "NoReport" and "ReportDoesNotParse" expect different details for these two cases.
    std::optional<std::string> reportText;
    ScanOutcome outcome;
    // The number of descriptions the result must carry. Every row with badReport or outOfMemory
    // expects 0, even when its report lists plug-ins, so a rejected report or a killed scan yields
    // none.
    size_t descriptions;
    std::string detail;   // the detail, or a part of it when it ends with "..."
    // Becomes the request's last field. Rows that set it expect status 1 with a usage line, or
    // status 2, to be taken as the plug-in's code having run (crashed), not as the scanner's own
    // refusal.
    bool scannerProven = false;
};

// Lets googletest print a failing row by its label rather than as raw bytes.
void PrintTo (const ClassifyCase& c, std::ostream* os) { *os << c.label; }

class Classify : public testing::TestWithParam<ClassifyCase> {};

TEST_P (Classify, GivesTheOutcomeAndDetail)
{
    const auto& c = GetParam();
    // The scanner path, the 30 s time limit and the 256 MiB memory limit are fixed for every row.
    // The TimeLimit and MemoryLimit details quote the same figures ("30 s", "256 MiB"), so
    // changing a limit here means changing those details too.
    brimvax::ScanRequest request { "/bin/Brimvax_Scanner", c.format, c.fileOrIdentifier, 30, 256 * mib, c.scannerProven };

    // Only interprets what was observed: no process is started, so each row runs in no time and
    // needs no scanner binary.
    const auto result = brimvax::classify (request, c.seen, c.reportText);

    // Compares the outcomes' names rather than the enum values, so a failure prints readable
    // outcomes on both sides.
    EXPECT_STREQ (brimvax::nameOf (result.outcome), brimvax::nameOf (c.outcome));
    EXPECT_EQ (result.descriptions.size(), c.descriptions);
    // In every row the status and the signal must come through from the observation unchanged,
    // whatever outcome is chosen.
    EXPECT_EQ (result.exitStatus, c.seen.exitStatus);
    EXPECT_EQ (result.signal, c.seen.signal);

    // A detail ending in "..." is checked as a prefix: rfind (prefix, 0) returns 0 only when the
    // result starts with it. "ended by signal 11 (..." checks "ended by signal 11 (" and leaves
    // the system's text for the signal open. Because of the size > 3 test, a detail of exactly
    // "..." is compared whole.
    if (c.detail.size() > 3 && c.detail.substr (c.detail.size() - 3) == "...")
        EXPECT_EQ (result.detail.rfind (c.detail.substr (0, c.detail.size() - 3), 0), 0u) << result.detail;
    else
        EXPECT_EQ (result.detail, c.detail);
}

// Each row becomes one test named by its label through the lambda at the end. Labels must
// therefore be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P (Table, Classify, testing::Values (
    ClassifyCase { "Found", "VST3", bundle, exited (0), report (plugin ("A", bundle) + plugin ("B", bundle)), ScanOutcome::found, 2, "" },
    // The scanner writes the framework's normal form of an absolute path.
    ClassifyCase { "FoundUnderTheNormalFormOfThePath", "VST3", "/plugins//./Echo.vst3", exited (0), report (plugin ("A", bundle)), ScanOutcome::found, 1, "" },
    ClassifyCase { "ReportAboutAnotherFile", "VST3", bundle, exited (0), report (plugin ("A", "/elsewhere/Other.vst3")),
                   ScanOutcome::badReport, 0, "the report describes another file: /elsewhere/Other.vst3" },
    ClassifyCase { "OneDescriptionOfAnotherFile", "VST3", bundle, exited (0), report (plugin ("A", bundle) + plugin ("B", "/plugins/Echo.vst3x")),
                   ScanOutcome::badReport, 0, "the report describes another file: /plugins/Echo.vst3x" },
    ClassifyCase { "FileDiffersInCase", "VST3", bundle, exited (0), report (plugin ("A", "/plugins/echo.vst3")),
                   ScanOutcome::badReport, 0, "the report describes another file: /plugins/echo.vst3" },
    ClassifyCase { "OneAudioUnit", "AudioUnit", "AudioUnit:Effects/aufx,dely,appl", exited (0), report (plugin ("A", "AudioUnit:Effects/aufx,dely,appl")),
                   ScanOutcome::found, 1, "" },
    ClassifyCase { "TwoAudioUnits", "AudioUnit", "AudioUnit:Effects/aufx,dely,appl", exited (0), report (plugin ("A", "x") + plugin ("B", "y")),
                   ScanOutcome::badReport, 0, "the report has 2 descriptions for one Audio Unit" },
    ClassifyCase { "NoReport", "VST3", bundle, exited (0), std::nullopt, ScanOutcome::badReport, 0, "status 0 without a complete report" },
    ClassifyCase { "ReportDoesNotParse", "VST3", bundle, exited (0), std::string ("<PluginList>"), ScanOutcome::badReport, 0, "the report does not parse" },
    ClassifyCase { "NothingFound", "VST3", bundle, exited (3), std::nullopt, ScanOutcome::nothingFound, 0, "no plug-in found" },
    ClassifyCase { "FormatNotFound", "LV2", bundle, exited (2), std::nullopt, ScanOutcome::formatNotFound, 0, "the scanner has no format named LV2" },
    ClassifyCase { "UsageError", "VST3", bundle, exited (1, "Usage: Brimvax_Scanner <format_name> <plugin_path>\n"), std::nullopt,
                   ScanOutcome::usageError, 0, "the scanner rejected its command line" },
    ClassifyCase { "StatusOne", "VST3", bundle, exited (1, "plug-in text\n"), std::nullopt, ScanOutcome::crashed, 0, "status 1: the plug-in crashed or threw inside the scanner" },
    ClassifyCase { "OtherStatus", "VST3", bundle, exited (7), std::nullopt, ScanOutcome::badReport, 0, "unexpected status 7" },
    ClassifyCase { "Signal", "VST3", bundle, signalled (SIGSEGV), std::nullopt, ScanOutcome::crashed, 0, "ended by signal 11 (..." },
    ClassifyCase { "TimeLimit", "VST3", bundle, killed (LimitHit::time), std::nullopt, ScanOutcome::timedOut, 0, "no answer within 30 s" },
    ClassifyCase { "MemoryLimit", "VST3", bundle, killed (LimitHit::memory, 300 * mib), std::nullopt, ScanOutcome::outOfMemory, 0,
                   "resident memory of the scan's 1 process passed the limit of 256 MiB (reached 300 MiB)" },
    // The figure is the sum over the scanner and the processes it started.
    ClassifyCase { "MemoryLimitOfSeveralProcesses", "VST3", bundle, killed (LimitHit::memory, 640 * mib, 3), std::nullopt, ScanOutcome::outOfMemory, 0,
                   "resident memory of the scan's 3 processes passed the limit of 256 MiB (reached 640 MiB)" },
    // A report that came out before the limit ended the process does not count.
    ClassifyCase { "MemoryLimitAfterAReport", "VST3", bundle, killed (LimitHit::memory, 300 * mib), report (plugin ("A", bundle)),
                   ScanOutcome::outOfMemory, 0, "resident memory of the scan's 1 process passed the limit of 256 MiB (reached 300 MiB)" },
    ClassifyCase { "Cancelled", "VST3", bundle, killed (LimitHit::cancelled), std::nullopt, ScanOutcome::cancelled, 0, "stopped" },
    // A process that SIGKILL does not end (stuck in the kernel) is left, and the detail says so.
    ClassifyCase { "TimeLimitLeftRunning", "VST3", bundle, leftAfterKill (LimitHit::time), std::nullopt, ScanOutcome::timedOut, 0,
                   "no answer within 30 s; the scanner did not end within 5 s of SIGKILL and was left" },
    ClassifyCase { "CancelledLeftRunning", "VST3", bundle, leftAfterKill (LimitHit::cancelled), std::nullopt, ScanOutcome::cancelled, 0,
                   "stopped; the scanner did not end within 5 s of SIGKILL and was left" },
    ClassifyCase { "CouldNotStart", "VST3", bundle, notStarted (ENOENT), std::nullopt, ScanOutcome::couldNotStart, 0,
                   "cannot start /bin/Brimvax_Scanner: No such file or directory" },
    // From a scanner that passed its probe, the scanner's own answers came from the plug-in's code;
    // one that could not start ran none.
    ClassifyCase { "StatusTwoAfterAProbe", "VST3", bundle, exited (2), std::nullopt, ScanOutcome::crashed, 0,
                   "exited with status 2 while the plug-in's code ran", true },
    ClassifyCase { "FormatNotFoundAfterAProbe", "VST3", bundle, exited (2, "Format not found.\n"), std::nullopt, ScanOutcome::crashed, 0,
                   "printed \"Format not found.\" and exited with status 2 while the plug-in's code ran", true },
    ClassifyCase { "UsageErrorAfterAProbe", "VST3", bundle, exited (1, "Usage: Brimvax_Scanner <format_name> <plugin_path>\n"), std::nullopt,
                   ScanOutcome::crashed, 0, "printed the scanner's usage line and exited with status 1 while the plug-in's code ran", true },
    ClassifyCase { "StatusOneAfterAProbe", "VST3", bundle, exited (1, "plug-in text\n"), std::nullopt, ScanOutcome::crashed, 0,
                   "status 1: the plug-in crashed or threw inside the scanner", true },
    ClassifyCase { "CouldNotStartAfterAProbe", "VST3", bundle, notStarted (ENOENT), std::nullopt, ScanOutcome::couldNotStart, 0,
                   "cannot start /bin/Brimvax_Scanner: No such file or directory", true }
), [] (const auto& info) { return std::string (info.param.label); });

// nameOf and outcomeNamed must invert each other for every value from 0 through outOfMemory. The
// loop takes outOfMemory to be the last enumerator and the values to run unbroken from 0, so an
// outcome added after it would go unchecked.
TEST (OutcomeNames, RoundTrip)
{
    for (int i = 0; i <= (int) ScanOutcome::outOfMemory; ++i)
        EXPECT_EQ (brimvax::outcomeNamed (brimvax::nameOf ((ScanOutcome) i)), (ScanOutcome) i);

    // Pins one exact spelling, so that a rename made in both functions together cannot pass the
    // round trip unnoticed.
    EXPECT_STREQ (brimvax::nameOf (ScanOutcome::outOfMemory), "outOfMemory");
    // An unknown name gives an empty optional, not some default outcome.
    EXPECT_FALSE (brimvax::outcomeNamed ("exploded").has_value());
}

// The resident size and the limit in bytes, and the wait expected before the next sample.
struct SampleCase
{
    juce::int64 resident, limit;
    double seconds;
};

// The rows fit a wait equal to the headroom in MiB divided by 4096, kept between 0.01 s and 0.1 s.
// 50 of 250 MiB leaves 200, so 200/4096 ≈ 0.049 s. 100 of 4096 gives about 0.98, capped to 0.1.
// 255 of 256 gives 1/4096, raised to 0.01. Past the limit the wait is also 0.01.
TEST (MemorySampling, SoonerAsTheLimitNears)
{
    // A limit of 0 means no limit. An unreadable size of -1 is taken as 0, so its headroom is the
    // whole 256 MiB and it waits 256/4096 = 0.0625 s.
    for (const auto& c : { SampleCase { 0, 0, 0.1 },                      // no limit: only as often as a stop is looked for
                           SampleCase { 100 * mib, 4096 * mib, 0.1 },      // far from it
                           SampleCase { 50 * mib, 250 * mib, 200.0 / 4096 },
                           SampleCase { 255 * mib, 256 * mib, 0.01 },     // near it
                           SampleCase { 300 * mib, 256 * mib, 0.01 },     // past it
                           SampleCase { -1, 256 * mib, 256.0 / 4096 } })  // not readable: taken as nothing
        EXPECT_NEAR (brimvax::secondsUntilNextSample (c.resident, c.limit), c.seconds, 1e-9) << c.resident << " of " << c.limit;
}

} // namespace
