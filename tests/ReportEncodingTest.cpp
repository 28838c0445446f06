// How the report encodes values: escaping, non-ASCII text, attribute wrapping, long paths.
// The values come from a module-information file, which carries any text unchanged.

#include "Bundles.h"
#include "ExpectedReport.h"
#include "ScannerRun.h"

#include <gtest/gtest.h>

namespace
{

// Fixed modification time stamped onto the bundle, so the report's fileTime can be compared with
// one exact value.
constexpr std::int64_t bundleTime = 1670000000000;
// Every case writes its single class with this same id, and the expected uniqueId and uid below
// stay the same across the whole table.
const std::string cid = "5A1F3C9E0B7D4E2A8C6F1D3B9E0A7C54";

// One row of the table: the module values to write, the bundle's folder name inside the sandbox,
// and one fragment of the raw report that must appear byte for byte.
struct EncodingCase
{
    const char* label;
    std::string name, vendor;
    std::vector<std::string> subCategories;
    std::string bundleName;   // inside the sandbox
    // Bytes that must stand in the report; "@FILE@" stands for the bundle's path.
    std::string mustContain;
};

// Lets googletest name a failing parameter by its label instead of dumping its strings.
void PrintTo (const EncodingCase& c, std::ostream* os) { *os << c.label; }

class ReportEncoding : public testing::TestWithParam<EncodingCase> {};

TEST_P (ReportEncoding, WritesTheValuesAsTheReportRulesSay)
{
    const auto& c = GetParam();
    const Sandbox sandbox;
    // The case's values reach the report only through the module-information file written into
    // this bundle below.
    const auto bundle = copyFixture ("CrashAtLoad", sandbox / c.bundleName);

    InfoClass info;
    info.cid = cid;
    info.name = c.name;
    info.version = "1.0";
    info.subCategories = c.subCategories;
    writeFile (bundle / "Contents/Resources/moduleinfo.json", moduleInfoJson (c.vendor, { info }));
    setModificationTime (bundle, bundleTime);

    const auto outcome = runScanner ({ "VST3", bundle.string() });

    ExpectedPlugin expected;
    expected.name = c.name;
    expected.manufacturer = c.vendor;
    expected.version = "1.0";
    // Joins the subcategories with '|', so { "Fx", "Delay", "Tap" } gives "Fx|Delay|Tap", and an
    // empty list leaves an empty category.
    for (const auto& s : c.subCategories)
        expected.category += (expected.category.empty() ? "" : "|") + s;
    expected.file = bundle.string();
    expected.fileTime = bundleTime;
    expected.uniqueId = 0x59f088c5;
    expected.uid = 0xacefac7a;

    // isReportOf compares the decoded values; the fragment check below is what pins down the
    // encoded bytes.
    EXPECT_TRUE (isReportOf (outcome, { expected }));

    auto mustContain = c.mustContain;
    // Only the first "@FILE@" is replaced; 6 is that token's length.
    if (const auto at = mustContain.find ("@FILE@"); at != std::string::npos)
        mustContain.replace (at, 6, bundle.string());
    EXPECT_NE (outcome.out.find (mustContain), std::string::npos) << "missing: " << mustContain << "\nin:\n" << outcome.out;

    // Any byte of 0x80 or above fails the test, so non-ASCII input must leave the scanner as
    // numeric references.
    for (const auto byte : outcome.out)
        ASSERT_LT ((unsigned char) byte, 0x80u) << "the report is not pure ASCII:\n" << outcome.out;
}

// The breaking case's name is one letter longer than the non-breaking one, which pushes the count
// to 61. "&&&" escapes to "&amp;&amp;&amp;", 15 bytes, the same length as that name, so it breaks
// at the same place. The case labels become the test names.
INSTANTIATE_TEST_SUITE_P (Table, ReportEncoding, testing::Values (
    EncodingCase { "MarkupCharactersEscapedApostropheKept",
                   "A&B \"q\" <t> ^c `g` it's", "V", { "Fx" }, "Plug.vst3",
                   " name=\"A&amp;B &quot;q&quot; &lt;t&gt; &#94;c &#96;g&#96; it's\"" },
    EncodingCase { "ControlsAndNonAsciiAsReferences",
                   "\xC3\xA9\t\n\r\x7f\xE2\x82\xAC\xF0\x9F\x8E\xB9", "V", { "Fx" }, "Plug.vst3",
                   " name=\"&#233;&#9;&#10;&#13;&#127;&#8364;&#127929;\"" },
    EncodingCase { "NonAsciiVendor",
                   "Plate", "S\xC3\xB8ren Lyd", { "Fx" }, "Plug.vst3",
                   " manufacturer=\"S&#248;ren Lyd\"" },
    EncodingCase { "EmptyCategoryStillWritten",
                   "Plate", "V", {}, "Plug.vst3",
                   " category=\"\" " },
    // name 8+14, format 14, category 12+12: a running count of exactly 60 keeps manufacturer on the line
    EncodingCase { "CountOfSixtyNoBreak",
                   "ABCDEFGHIJKLMN", "V", { "Fx", "Delay", "Tap" }, "Plug.vst3",
                   "  <PLUGIN name=\"ABCDEFGHIJKLMN\" format=\"VST3\" category=\"Fx|Delay|Tap\" manufacturer=\"V\"" },
    EncodingCase { "CountOfSixtyOneBreaks",
                   "ABCDEFGHIJKLMNO", "V", { "Fx", "Delay", "Tap" }, "Plug.vst3",
                   "  <PLUGIN name=\"ABCDEFGHIJKLMNO\" format=\"VST3\" category=\"Fx|Delay|Tap\"\r\n          manufacturer=\"V\"" },
    EncodingCase { "EscapesCountTowardsWrapping",
                   "&&&", "V", { "Fx", "Delay", "Tap" }, "Plug.vst3",
                   "  <PLUGIN name=\"&amp;&amp;&amp;\" format=\"VST3\" category=\"Fx|Delay|Tap\"\r\n          manufacturer=\"V\"" },
    EncodingCase { "LongPathNeverSplit",
                   "Plate", "V", { "Fx" },
                   "a-folder-whose-name-alone-is-well-over-sixty-bytes-long-for-this-test/Plug.vst3",
                   " file=\"@FILE@\"\r\n          uniqueId=" }
), [] (const auto& info) { return std::string (info.param.label); });

} // namespace
