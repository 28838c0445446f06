// Descriptions from a bundle's module-information file: where it is looked for, which classes it
// yields and with which values, and that the plug-in's code is then never run.

#include "Bundles.h"
#include "ExpectedReport.h"
#include "ScannerRun.h"

#include <gtest/gtest.h>

namespace
{

// Set as the bundle's modification time and expected back unchanged as each description's file
// time.
constexpr std::int64_t bundleTime = 1660000000000;
// Written as the file's factory vendor. Each description's manufacturer comes from this, not from
// the class's own vendor.
const std::string factoryVendor = "Moduleinfo Vendor";

// Thirty-two hex characters. The cases below show that identifiers one character shorter or longer
// are skipped.
const std::string exampleCid = "0123456789ABCDEF0123456789ABCDEF";

// Builds a class with a fixed vendor and version, leaving its category as InfoClass gives it. Only
// the controller below changes the category.
InfoClass audioClass (const std::string& name, const std::string& cid = exampleCid,
                      std::vector<std::string> subCategories = { "Fx", "Delay" })
{
    InfoClass c;
    c.cid = cid;
    c.name = name;
    // Differs from factoryVendor, so a description that took the class's vendor would fail the
    // comparison.
    c.vendor = "Class Vendor";
    c.version = "2.0.1";
    c.subCategories = std::move (subCategories);
    return c;
}

// What the file gives for one class, computed from the class's own fields.
ExpectedPlugin describedBy (const InfoClass& c, const fs::path& bundle)
{
    // The expected plug-in is derived from the class's own fields, so each table entry need only
    // state the classes.
    ExpectedPlugin p;
    p.name = c.name;
    p.manufacturer = factoryVendor;
    p.version = c.version;
    p.file = bundle.string();
    p.fileTime = bundleTime;
    // Both identifiers are computed from the cid by helpers that ExampleIdentifierGivesKnownValues
    // checks against fixed values.
    p.uniqueId = uniqueIdOf (c.cid);
    p.uid = uidOf (c.cid);

    // Subcategories are joined with "|", so { "Fx", "Delay" } gives "Fx|Delay" and an empty list
    // gives an empty category. isInstrument is set only by a subcategory equal to "Instrument":
    // "instrument" and "Instrumental" do not set it.
    for (const auto& s : c.subCategories)
    {
        p.category += (p.category.empty() ? "" : "|") + s;
        p.isInstrument = p.isInstrument || s == "Instrument";
    }

    return p;
}

std::string infoFile (const std::vector<InfoClass>& classes)
{
    return moduleInfoJson (factoryVendor, classes);
}

struct InfoCase
{
    const char* label;
    // Each pair is a path inside the bundle and the text written there.
    std::vector<std::pair<std::string, std::string>> files;   // inside the bundle
    std::vector<InfoClass> expected;                           // the classes that must be described
};

// Lets gtest print a case by its label rather than by its bytes.
void PrintTo (const InfoCase& c, std::ostream* os) { *os << c.label; }

class ModuleInfo : public testing::TestWithParam<InfoCase> {};

// The bundle's binary crashes as soon as it is loaded: a report proves that the code never ran.
TEST_P (ModuleInfo, DescribesFromTheFileAlone)
{
    const auto& c = GetParam();
    const Sandbox sandbox;
    // The fixture's binary crashes when loaded, so a full report can only come from the info file.
    const auto bundle = copyFixture ("CrashAtLoad", sandbox / "Described.vst3");

    for (const auto& [name, content] : c.files)
        writeFile (bundle / name, content);

    // Set after the files are written, so that no later write changes the time the scanner reads.
    setModificationTime (bundle, bundleTime);
    const auto outcome = runScanner ({ "VST3", bundle.string() });

    std::vector<ExpectedPlugin> expected;
    for (const auto& e : c.expected)
        expected.push_back (describedBy (e, bundle));

    // isReportOf compares the scanner's report with the descriptions, in the expected order.
    EXPECT_TRUE (isReportOf (outcome, expected));
}

const auto fxDelay = audioClass ("Echo Unit");
// Its category is not an audio class, so it is never described. A file holding only it yields
// nothing, which sends the scan on to the next file or to the code.
const auto controller = [] { auto c = audioClass ("Echo Unit Controller", "11111111222222223333333344444444"); c.category = "Component Controller Class"; return c; }();

// Contents/Resources is tried first, and Contents/moduleinfo.json only when Resources yields
// nothing. Class order is kept, and names are taken exactly as written, with padding and case-only
// duplicates both kept.
INSTANTIATE_TEST_SUITE_P (Table, ModuleInfo, testing::Values (
    InfoCase { "InResources", { { "Contents/Resources/moduleinfo.json", infoFile ({ fxDelay }) } }, { fxDelay } },
    InfoCase { "InContents", { { "Contents/moduleinfo.json", infoFile ({ fxDelay }) } }, { fxDelay } },
    InfoCase { "ResourcesBeforeContents",
               { { "Contents/Resources/moduleinfo.json", infoFile ({ audioClass ("From Resources") }) },
                 { "Contents/moduleinfo.json", infoFile ({ audioClass ("From Contents") }) } },
               { audioClass ("From Resources") } },
    InfoCase { "ContentsWhenResourcesYieldsNothing",
               { { "Contents/Resources/moduleinfo.json", infoFile ({ controller }) },
                 { "Contents/moduleinfo.json", infoFile ({ audioClass ("From Contents") }) } },
               { audioClass ("From Contents") } },
    InfoCase { "OtherCategoriesIgnoredAndOrderKept",
               { { "Contents/Resources/moduleinfo.json",
                   infoFile ({ audioClass ("First", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1"), controller,
                               audioClass ("Second", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA2") }) } },
               { audioClass ("First", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1"), audioClass ("Second", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA2") } },
    InfoCase { "IdentifierNotThirtyTwoCharactersSkipped",
               { { "Contents/Resources/moduleinfo.json",
                   infoFile ({ audioClass ("Short", exampleCid.substr (0, 31)), audioClass ("Long", exampleCid + "0"),
                               audioClass ("Kept") }) } },
               { audioClass ("Kept") } },
    InfoCase { "NameTakenAsWrittenAndSameNamesKept",
               { { "Contents/Resources/moduleinfo.json",
                   infoFile ({ audioClass ("  Padded  "), audioClass ("padded", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1") }) } },
               { audioClass ("  Padded  "), audioClass ("padded", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1") } },
    InfoCase { "SubCategoriesJoinedAndInstrumentOnlyAsAWhole",
               { { "Contents/Resources/moduleinfo.json",
                   infoFile ({ audioClass ("Synth", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1", { "Instrument", "Synth" }),
                               audioClass ("Lower", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA2", { "instrument" }),
                               audioClass ("Longer", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA3", { "Fx", "Instrumental" }),
                               audioClass ("None", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA4", {}) }) } },
               { audioClass ("Synth", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA1", { "Instrument", "Synth" }),
                 audioClass ("Lower", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA2", { "instrument" }),
                 audioClass ("Longer", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA3", { "Fx", "Instrumental" }),
                 audioClass ("None", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA4", {}) } },
    InfoCase { "AllZeroIdentifierKept",
               { { "Contents/Resources/moduleinfo.json", infoFile ({ audioClass ("Zero", std::string (32, '0')) }) } },
               { audioClass ("Zero", std::string (32, '0')) } }
), [] (const auto& info) { return std::string (info.param.label); });

// Ties uidOf and uniqueIdOf to fixed values, then checks that the scanner prints the same two
// values as eight lowercase hex digits in its report.
TEST (ModuleInfoIdentifiers, ExampleIdentifierGivesKnownValues)
{
    // The helpers that compute the expectations above must agree with the known values.
    EXPECT_EQ (uidOf (exampleCid), 0x99edfa10u);
    EXPECT_EQ (uniqueIdOf (exampleCid), 0xe26ab0d0u);

    const Sandbox sandbox;
    const auto bundle = copyFixture ("CrashAtLoad", sandbox / "Described.vst3");
    writeFile (bundle / "Contents/Resources/moduleinfo.json", infoFile ({ fxDelay }));
    const auto outcome = runScanner ({ "VST3", bundle.string() });

    // The surrounding spaces and the closing "/>" pin each value to a whole attribute, so a longer
    // or shorter value cannot match.
    EXPECT_NE (outcome.out.find (" uniqueId=\"e26ab0d0\" "), std::string::npos) << outcome.out;
    EXPECT_NE (outcome.out.find (" uid=\"99edfa10\"/>"), std::string::npos) << outcome.out;
}

struct FallbackCase
{
    const char* label;
    std::string content;
};

void PrintTo (const FallbackCase& c, std::ostream* os) { *os << c.label; }

class ModuleInfoFallback : public testing::TestWithParam<FallbackCase> {};

// A file that yields nothing leaves the scan to the code, which the demo binary answers.
TEST_P (ModuleInfoFallback, LoadsTheCode)
{
    // TapeEcho is a working binary, so its demo plug-ins in the report show that its code was
    // loaded.
    const Sandbox sandbox;
    const auto bundle = copyFixture ("TapeEcho", sandbox / "TapeEcho.vst3");
    // The same content goes to both locations, so neither can supply a class and the scan must
    // fall back to the code.
    writeFile (bundle / "Contents/Resources/moduleinfo.json", GetParam().content);
    writeFile (bundle / "Contents/moduleinfo.json", GetParam().content);
    setModificationTime (bundle, bundleTime);

    EXPECT_TRUE (isReportOf (runScanner ({ "VST3", bundle.string() }), demoPlugins (bundle.string(), bundleTime)));
}

// Each content yields no audio class: text that is not JSON, the first 200 characters of a valid
// file, a file without factory info, one holding only the controller, and an empty file.
INSTANTIATE_TEST_SUITE_P (Table, ModuleInfoFallback, testing::Values (
    FallbackCase { "NotJson", "this is not JSON" },
    FallbackCase { "Truncated", infoFile ({ fxDelay }).substr (0, 200) },
    FallbackCase { "MissingFactoryInfo", "{ \"Name\": \"X\", \"Version\": \"1\", \"Classes\": [] }" },
    FallbackCase { "NoAudioClass", infoFile ({ controller }) },
    FallbackCase { "EmptyFile", "" }
), [] (const auto& info) { return std::string (info.param.label); });

} // namespace
