// Descriptions made from a plug-in's loaded code: which classes become descriptions and with
// which values. Each fixture offers a class table; the whole report is compared.

#include "Bundles.h"
#include "ExpectedReport.h"
#include "ScannerRun.h"

#include <gtest/gtest.h>

namespace
{

constexpr std::int64_t bundleTime = 1690000000000;

ExpectedPlugin loaded (std::string name, const std::string& cid, std::string category, std::string manufacturer,
                       std::string version, int numInputs, int numOutputs, bool isInstrument = false)
{
    ExpectedPlugin p;
    p.name = std::move (name);
    p.category = std::move (category);
    p.manufacturer = std::move (manufacturer);
    p.version = std::move (version);
    p.uniqueId = uniqueIdOf (cid);
    p.uid = uidOf (cid);
    p.isInstrument = isInstrument;
    p.fileTime = bundleTime;
    p.numInputs = numInputs;
    p.numOutputs = numOutputs;
    return p;
}

struct ValuesCase
{
    const char* fixture;
    std::vector<ExpectedPlugin> expected;   // file left empty: it is the bundle's path
};

void PrintTo (const ValuesCase& c, std::ostream* os) { *os << c.fixture; }

class LoadedValues : public testing::TestWithParam<ValuesCase> {};

TEST_P (LoadedValues, ReportHoldsTheDescriptionsOfTheCode)
{
    const auto& c = GetParam();
    const Sandbox sandbox;
    const auto bundle = copyFixture (c.fixture, sandbox / (std::string (c.fixture) + ".vst3"));
    setModificationTime (bundle, bundleTime);

    auto expected = c.expected;
    for (auto& p : expected)
        p.file = bundle.string();

    EXPECT_TRUE (isReportOf (runScanner ({ "VST3", bundle.string() }), expected));
}

const std::string lantern = "Lantern & Reed Audio";

INSTANTIATE_TEST_SUITE_P (Table, LoadedValues, testing::Values (
    // A name repeated but for case and blanks, an identifier hashing to 0, a controller class.
    ValuesCase { "FilteredClasses", {
        loaded ("Echo",   "10000000000000000000000000000001", "Fx",            lantern, "1.0", 2, 2),
        loaded ("Chorus", "10000000000000000000000000000004", "Fx|Modulation", lantern, "1.0", 2, 2) } },
    ValuesCase { "Buses", {
        loaded ("Router",        "20000000000000000000000000000001", "Fx|Tools", lantern, "1.0", 3, 2),
        loaded ("Silent Router", "20000000000000000000000000000002", "Fx|Tools", lantern, "1.0", 0, 0) } },
    ValuesCase { "PaddedTexts", {
        loaded ("Plate Reverb", "30000000000000000000000000000001", "Fx|Reverb", "Padded Vendor", "2.5.0", 2, 2) } },
    // No factory vendor: the class vendor; no sub-categories: the class category; "Instrument" in any case.
    ValuesCase { "Fallbacks", {
        loaded ("Bare", "40000000000000000000000000000001", "Audio Module Class", "Class Vendor", "", 1, 1),
        loaded ("Keys", "40000000000000000000000000000002", "Fx|INSTRUMENTal",    "Other Vendor", "1.0", 0, 2, true),
        loaded ("Pad",  "40000000000000000000000000000003", "Instrument|Synth",   "",             "1.0", 0, 2, true) } },
    ValuesCase { "Escaping", {
        loaded ("A&B \"q\" <t> ^c `g` it's", "50000000000000000000000000000001", "Fx|\xC3\xA9\t\x7f\xE2\x82\xAC",
                "Vendor \xFE\x41 &", "1\n0", 2, 2),
        loaded ("Bad\xFF \x80x \xC3( \xE2\x82 \xC0\xAF \xF4\x90\x80\x80 end", "50000000000000000000000000000002", "Fx",
                "Vendor \xFE\x41 &", "1.0", 2, 2) } }
), [] (const auto& info) { return std::string (info.param.fixture); });

// The escaping fixture spelled out, so that the expectation's own encoder is checked too.
TEST (LoadedValuesEscaping, TextOutsidePrintableAsciiBecomesReferences)
{
    const auto outcome = runScanner ({ "VST3", fixtureBundle ("Escaping").string() });
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);

    for (const auto* expected : { " name=\"A&amp;B &quot;q&quot; &lt;t&gt; &#94;c &#96;g&#96; it's\"",
                                  " category=\"Fx|&#233;&#9;&#127;&#8364;\"",
                                  " manufacturer=\"Vendor &#65533;A &amp;\"",
                                  " version=\"1&#10;0\"",
                                  " name=\"Bad&#65533; &#65533;x &#65533;( &#65533; &#65533; &#65533; end\"" })
        EXPECT_NE (outcome.out.find (expected), std::string::npos) << expected << "\nnot in:\n" << outcome.out;

    for (const auto byte : outcome.out)
        ASSERT_LT ((unsigned char) byte, 0x80u) << "the report is not pure ASCII";
}

} // namespace
