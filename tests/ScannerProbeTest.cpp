// The probe that shows a scanner file answers as Brimvax_Scanner does before any plug-in runs in
// it: what each step's answer is found to be, and the probe run on real programs.

#include "Bundles.h"
#include "Observations.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

namespace
{

using brimvax::LimitHit;
using brimvax::ProbeResult;
using brimvax::ProbeStep;
using brimvax::ProcessObservation;
using namespace observations;

// The usage line exactly as the scanner prints it when run without arguments; several rows reuse
// it as the expected standard error.
const std::string usage = "Usage: Brimvax_Scanner <format_name> <plugin_path>\n";

// Adds standard output to an observation, since the text argument of exited lands on standard
// error.
ProcessObservation printing (ProcessObservation seen, std::string stdoutText)
{
    seen.stdoutText = std::move (stdoutText);
    return seen;
}

// One row: which probe step ran, what the scanner process was seen to do, and the sentence
// probeFinding should produce for it.
struct FindingCase
{
    const char* label;
    ProbeStep step;
    ProcessObservation seen;
    std::string finding;   // empty: the scanner's answer
};

// Names each row by its label in GoogleTest's output.
void PrintTo (const FindingCase& c, std::ostream* os) { *os << c.label; }

class ProbeFinding : public testing::TestWithParam<FindingCase> {};

TEST_P (ProbeFinding, NamesWhatTheScannerDidWrong)
{
    const auto& c = GetParam();
    // The probe gets a scanner path, the VST3 format and a 10 s limit, which is why the time-limit
    // row expects "within 10 s".
    EXPECT_EQ (brimvax::probeFinding (c.step, "/bin/scanner", "VST3", c.seen, { 10, 0 }), c.finding);
}

// Each step's generic finding starts with what the scanner was given and ends with what was
// expected, so the rows spell out only the middle.
const std::string missingPath = "given VST3 and a path that does not exist, it ";
const std::string missingPathExpected = " (expected: status 3, nothing printed)";
const std::string noArguments = "run without arguments, it ";
const std::string noArgumentsExpected = " (expected: status 1, the usage line on standard error)";

// Rows that answer as expected give an empty finding; status 2 with "Format not found." and, at
// the missing-path step, status 1 with the usage line get their own sentences, while other
// statuses, streams, signals and the time limit get the generic one, where "..." marks text cut
// off.
INSTANTIATE_TEST_SUITE_P (Table, ProbeFinding, testing::Values (
    FindingCase { "MissingPathAnswered", ProbeStep::missingPath, exited (3), "" },
    FindingCase { "NoArgumentsAnswered", ProbeStep::noArguments, exited (1, usage), "" },
    FindingCase { "NotStarted", ProbeStep::missingPath, notStarted (ENOEXEC), "cannot start /bin/scanner: Exec format error" },
    FindingCase { "NoSuchFormat", ProbeStep::missingPath, exited (2, "Format not found.\n"), "the scanner has no format named VST3" },
    FindingCase { "RejectsTheFormatAndPath", ProbeStep::missingPath, exited (1, usage),
                  "the scanner rejected its command line (VST3 /dev/null/brimvax-probe.vst3)" },
    FindingCase { "StatusTwoWithOtherText", ProbeStep::missingPath, exited (2, "boom\n"),
                  missingPath + "exited with status 2 and printed \"boom\" on standard error" + missingPathExpected },
    FindingCase { "StatusZero", ProbeStep::missingPath, exited (0),
                  missingPath + "exited with status 0 and printed nothing" + missingPathExpected },
    // What it printed: the first line, at most 60 characters, nothing but printable ASCII.
    FindingCase { "PrintsOnBothStreams", ProbeStep::missingPath, printing (exited (3, "\x1b[31mred\n"), "hello\nmore\n"),
                  missingPath + "exited with status 3 and printed \"hello...\" on standard output and \"?[31mred\" on standard error"
                    + missingPathExpected },
    FindingCase { "PrintsALongLine", ProbeStep::missingPath, printing (exited (3), std::string (70, 'x')),
                  missingPath + "exited with status 3 and printed \"" + std::string (60, 'x') + "...\" on standard output" + missingPathExpected },
    FindingCase { "Signal", ProbeStep::missingPath, signalled (SIGSEGV),
                  missingPath + "was ended by signal 11 (Segmentation fault)" + missingPathExpected },
    FindingCase { "TimeLimit", ProbeStep::missingPath, killed (LimitHit::time), missingPath + "gave no answer within 10 s" + missingPathExpected },
    FindingCase { "NoUsageLine", ProbeStep::noArguments, exited (3), noArguments + "exited with status 3 and printed nothing" + noArgumentsExpected },
    FindingCase { "UsageOnStandardOutput", ProbeStep::noArguments, printing (exited (1), usage),
                  noArguments + "exited with status 1 and printed \"Usage: Brimvax_Scanner <format_name> <plugin_path>\" on standard output"
                    + noArgumentsExpected },
    FindingCase { "UsageAndMore", ProbeStep::noArguments, exited (1, usage + "and more\n"),
                  noArguments + "exited with status 1 and printed \"Usage: Brimvax_Scanner <format_name> <plugin_path>...\" on standard error"
                    + noArgumentsExpected },
    FindingCase { "UsageWithStatusTwo", ProbeStep::noArguments, exited (2, usage),
                  noArguments + "exited with status 2 and printed \"Usage: Brimvax_Scanner <format_name> <plugin_path>\" on standard error"
                    + noArgumentsExpected }
), [] (const auto& info) { return std::string (info.param.label); });

// The LV2 probe's step with a bundle made for it: only the report of that bundle's one plug-in,
// alone, answers it (the LV2 library may say things on standard error).
TEST (Lv2ProbeFinding, TheLv2ProbesBundleIsAnsweredByThatPlugInsReportAlone)
{
    // The bundle path and plug-in URI the probe is taken to have made; a passing report must name
    // exactly these.
    const brimvax::ProbeBundle bundle { "/tmp/run/brimvax-probe.lv2", "urn:brimvax:probe:run" };
    // Builds the exact text a scanner prints for one LV2 plug-in between the start and end
    // markers, for a given bundle path and plug-in URI.
    const auto report = [] (const std::string& path, const std::string& uri)
    {
        return "---BRIMVAX_SCANNER_RESULT_START---\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n\n<PluginList path=\"" + path
             + "\">\n  <PLUGIN name=\"Brimvax probe\" format=\"LV2\" category=\"Plugin\" manufacturer=\"\" version=\"\" file=\""
             + uri + "\" uniqueId=\"1\" isInstrument=\"0\" numInputs=\"0\" numOutputs=\"0\" isShell=\"0\" uid=\"1\"/>\n"
               "</PluginList>\n\n---BRIMVAX_SCANNER_RESULT_END---\n";
    };
    const auto itsOwn = report (bundle.path, bundle.uri);
    const std::string given = "given LV2, a path that does not exist and a bundle of one plug-in made for the probe, it ";
    const std::string expected = " (expected: status 0, the report of that plug-in alone)";
    // Every rejected report is summarised the same way, by its first line (the start marker) and
    // "...", whatever differs later in it.
    const auto printedReport = given + "exited with status 0 and printed \"---BRIMVAX_SCANNER_RESULT_START---...\" on standard output" + expected;

    // Status 0 with exactly one matching report passes even with text on standard error; a
    // duplicate report, another path, another URI or a non-zero status fails, and "Format not
    // found." names the missing format.
    const struct
    {
        const char* label;
        ProcessObservation seen;
        std::string finding;
    } cases[] {
        { "its report", printing (exited (0), itsOwn), "" },
        { "its report, the LV2 library warning", printing (exited (0, "lilv_world_load_file(): error: ...\n"), itsOwn), "" },
        { "nothing found", exited (3), given + "exited with status 3 and printed nothing" + expected },
        { "its report twice", printing (exited (0), itsOwn + itsOwn), printedReport },
        { "another bundle's", printing (exited (0), report ("/elsewhere.lv2", bundle.uri)), printedReport },
        { "another plug-in", printing (exited (0), report (bundle.path, "urn:other")), printedReport },
        { "its report, then status 3", printing (exited (3), itsOwn), given + "exited with status 3 and printed \"---BRIMVAX_SCANNER_RESULT_START---...\" on standard output" + expected },
        { "no LV2 format", exited (2, "Format not found.\n"), "the scanner has no format named LV2" },
    };

    // Unlike the VST3 rows, the describesBundle step also takes the bundle whose report it checks.
    for (const auto& c : cases)
        EXPECT_EQ (brimvax::probeFinding (ProbeStep::describesBundle, "/bin/scanner", "LV2", c.seen, { 10, 0 }, bundle), c.finding) << c.label;
}

// Runs the probe against the built scanner itself, so it holds only while that build has VST3 and
// lacks LV2.
TEST (ScannerProbe, TheScannerPassesAndAFormatItLacksIsNamed)
{
    const auto vst3 = brimvax::probeScanner (SCANNER_PATH, "VST3", { 30, brimvax::defaultMemoryLimitBytes });
    EXPECT_TRUE (vst3.passed()) << vst3.finding;

    // A missing format is expected to fail with the no-such-format finding, not the generic one.
    const auto lv2 = brimvax::probeScanner (SCANNER_PATH, "LV2", { 30, brimvax::defaultMemoryLimitBytes });
    EXPECT_EQ (lv2.verdict, ProbeResult::Verdict::failed);
    EXPECT_EQ (lv2.finding, "the scanner has no format named LV2");
}

// A file at the scanner's path that never answers is held to the probe's time limit.
TEST (ScannerProbe, AScannerThatHangsFailsAtTheTimeLimit)
{
    const Sandbox sandbox;
    const auto hanging = sandbox / "hanging-scanner";
    // A shell script that replaces itself with a long sleep, so the process neither exits nor
    // prints.
    writeFile (hanging, "#!/bin/sh\nexec sleep 600\n");
    // Without execute permission the probe would fail to start it instead of reaching the time
    // limit.
    fs::permissions (hanging, fs::perms::owner_all);

    // A 1 s limit keeps the test short; the finding reports that same 1 s at the missing-path
    // step.
    const auto probe = brimvax::probeScanner (hanging.string(), "VST3", { 1, 0 });
    EXPECT_EQ (probe.verdict, ProbeResult::Verdict::failed);
    EXPECT_EQ (probe.finding, missingPath + "gave no answer within 1 s" + missingPathExpected);
}

} // namespace
