// The host's reader of a scanner's standard output: which text counts as the report.

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

namespace
{

using brimvax::ReportReader;

// Each marker ends with a newline. The table shows that a marker counts only when it ends its line
// with \n or \r\n and nothing but a newline follows it.
const std::string start = "---BRIMVAX_SCANNER_RESULT_START---\n";
const std::string end = "---BRIMVAX_SCANNER_RESULT_END---\n";
// A complete report whose first description is named "Real", the name that every accepting case
// expects.
const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<PluginList>\r\n"
                        "  <PLUGIN name=\"Real\" format=\"VST3\" uniqueId=\"ff\" uid=\"1\"/>\r\n</PluginList>\r\n\n";

// One stream to feed, and the first description's name expected from it; nullopt means the reader
// must yield nothing that parses.
struct StreamCase
{
    const char* label;
    std::string stream;
    std::optional<std::string> firstName;   // of the report's first description; none for no report
};

void PrintTo (const StreamCase& c, std::ostream* os) { *os << c.label; }

class ReportStream : public testing::TestWithParam<StreamCase> {};

TEST_P (ReportStream, FindsTheLastCompleteReport)
{
    const auto& c = GetParam();

    // Fed whole, and fed a byte at a time: the split of the stream must not matter.
    for (const bool bytewise : { false, true })
    {
        // A fresh reader on each pass keeps the whole-stream run from leaking state into the
        // bytewise run.
        ReportReader reader;

        // Feeding a byte at a time splits every marker across many feed calls, so the reader must
        // carry partial lines between calls.
        if (bytewise)
            for (const auto ch : c.stream)
                reader.feed (std::string_view (&ch, 1));
        else
            reader.feed (c.stream);

        const auto report = reader.report();
        // Parsing happens only when a report was cut out, so both a missing report and an
        // unparsable one end as nullopt.
        const auto descriptions = report ? brimvax::parseReport (*report) : std::nullopt;

        if (c.firstName)
        {
            ASSERT_TRUE (descriptions.has_value()) << (bytewise ? "bytewise" : "whole");
            // Only the first description's name is compared.
            EXPECT_EQ (descriptions->front().name.toStdString(), *c.firstName);
        }
        else
        {
            EXPECT_FALSE (descriptions.has_value()) << (bytewise ? "bytewise" : "whole");
        }
    }
}

// FakeBlockBefore puts this well-formed block ahead of the real one and expects "Real", so the
// last complete block wins.
const std::string fake = "<PluginList><PLUGIN name=\"Fake\" format=\"VST3\"/></PluginList>\n";

// StartMarkerAfterTheReport shows that a start marker opened after a finished report, and never
// closed, leaves no report at all.
INSTANTIATE_TEST_SUITE_P (Table, ReportStream, testing::Values (
    StreamCase { "Plain", start + xml + end, "Real" },
    StreamCase { "PluginTextAround", "hello\n" + start + xml + end + "bye\n", "Real" },
    StreamCase { "FakeBlockBefore", start + fake + end + start + xml + end, "Real" },
    StreamCase { "LoneEndMarkerBefore", end + "noise\n" + start + xml + end, "Real" },
    StreamCase { "MarkersWithCarriageReturn", "---BRIMVAX_SCANNER_RESULT_START---\r\n" + xml + "---BRIMVAX_SCANNER_RESULT_END---\r\n", "Real" },
    StreamCase { "NoEndMarker", start + xml, std::nullopt },
    StreamCase { "StartMarkerAfterTheReport", start + xml + end + start, std::nullopt },
    StreamCase { "StartMarkerEndsALine", "loading..." + start + xml + end, "Real" },
    StreamCase { "StartMarkerEndsALineWithCarriageReturn", "loading...---BRIMVAX_SCANNER_RESULT_START---\r\n" + xml + end, "Real" },
    StreamCase { "StartMarkerWithinALine", "x---BRIMVAX_SCANNER_RESULT_START---y\n" + xml + end, std::nullopt },
    StreamCase { "EndMarkerEndsALine", start + xml + "x" + end, std::nullopt },
    StreamCase { "EndMarkerStartsALine", start + xml + "---BRIMVAX_SCANNER_RESULT_END---x\n", std::nullopt },
    StreamCase { "StartMarkerEndingALineAfterTheReport", start + xml + end + "text" + start, std::nullopt },
    StreamCase { "MarkerWithTrailingBlank", "---BRIMVAX_SCANNER_RESULT_START--- \n" + xml + end, std::nullopt },
    StreamCase { "NotXml", start + "<PluginList>\n" + end, std::nullopt },
    StreamCase { "OtherRoot", start + "<Other><PLUGIN name=\"x\"/></Other>\n" + end, std::nullopt },
    StreamCase { "NoDescription", start + "<PluginList/>\n" + end, std::nullopt },
    StreamCase { "Empty", "", std::nullopt },
    StreamCase { "SingleQuotedAttributes", start + "<PluginList><PLUGIN name='Single' format='VST3'/></PluginList>\n" + end, "Single" },
    StreamCase { "NestedDeeperThanAReport", start + "<PluginList><PLUGIN name=\"x\"><PLUGIN name=\"y\"/></PLUGIN></PluginList>\n" + end, std::nullopt },
    StreamCase { "TextBetweenElements", start + "<PluginList>text<PLUGIN name=\"x\"/></PluginList>\n" + end, std::nullopt },
    StreamCase { "CommentInside", start + "<PluginList><!-- x --><PLUGIN name=\"x\"/></PluginList>\n" + end, std::nullopt },
    // Nesting this deep would exhaust the stack of a recursive parser.
    StreamCase { "NestedAMillionDeep", start + "<PluginList>" + [] { std::string s; for (int i = 0; i < 1000000; ++i) s += "<a>"; return s; }() + "\n" + end, std::nullopt }
), [] (const auto& info) { return std::string (info.param.label); });

// Text before a start marker on the same line goes to the diagnostics; rfind at position 0 checks
// that the diagnostics begin with it.
TEST (ReportStreamDiagnostics, TextBeforeAStartMarkerOnItsLineIsKept)
{
    ReportReader reader;
    reader.feed ("loading..." + start + xml + end);
    ASSERT_TRUE (reader.report().has_value());
    EXPECT_EQ (reader.diagnostics().text().rfind ("loading...", 0), 0u);
}

// With a limit of 1000 bytes, the 2000 blanks push the block over it, while the bare report fits,
// so the same reader type accepts it.
TEST (ReportStreamLimits, ReportLongerThanTheLimitIsDropped)
{
    ReportReader reader (1000);
    reader.feed (start + xml + std::string (2000, ' ') + "\n" + end);
    EXPECT_FALSE (reader.report().has_value());

    ReportReader wide (1000);
    wide.feed (start + xml + end);
    EXPECT_TRUE (wide.report().has_value());
}

// With a limit of 4, the capture keeps 4 bytes at each end: of 16 bytes it keeps "abcd" and "mnop"
// and reports 16 - 8 = 8 left out. Six bytes do not exceed 4 + 4, so they stay whole.
TEST (BoundedCaptureLimits, KeepsHeadAndTailAndSaysWhatIsLeftOut)
{
    brimvax::BoundedCapture capture (4);
    capture.append ("abcdef");
    capture.append ("ghijklmnop");

    EXPECT_EQ (capture.totalBytes(), 16u);
    EXPECT_EQ (capture.text(), "abcd\n[... 8 bytes left out ...]\nmnop");

    brimvax::BoundedCapture small (4);
    small.append ("abcdef");
    EXPECT_EQ (small.text(), "abcdef");
}

} // namespace
