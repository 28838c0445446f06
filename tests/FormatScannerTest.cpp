// brimvax-format-scanner as a process: its command line and exit statuses, its reports for LADSPA
// libraries and LV2 bundles, batches of bundles with a bad one among them, and plug-ins that crash,
// hang or take memory, each first shown to fault in JUCE's own format in a bare process.

#include "CommandLineCase.h"
#include "ExpectedReport.h"
#include "FormatRun.h"

#include <gtest/gtest.h>

#include <csignal>

namespace
{

const std::string usageLine = "Usage: brimvax-format-scanner <format_name> <plugin_path> [<plugin_path>...]\n";
const std::string formatNotFound = "Format not found.\n";
const std::string probePath = "/dev/null/brimvax-probe.vst3";

class FormatCommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P (FormatCommandLine, EndsWithStatusAndMessageAndNoReport)
{
    const Sandbox home;
    expectEndedAs (GetParam(), runFormatScanner (home.path(), GetParam().args));
}

const auto twoPlugins = ladspaFixture ("TwoPlugins").string();

INSTANTIATE_TEST_SUITE_P (Table, FormatCommandLine, testing::Values (
    CommandLineCase { "NoArgument",               {},                                      1, usageLine },
    CommandLineCase { "OnlyFormatName",           { "LV2" },                               1, usageLine },
    CommandLineCase { "LowerCaseName",            { "ladspa", twoPlugins },                2, formatNotFound },
    CommandLineCase { "TrailingBlank",            { "LV2 ", "/nonexistent/Plug.lv2" },     2, formatNotFound },
    CommandLineCase { "Vst3IsTheOtherScanners",   { "VST3", fixtureBundle ("TapeEcho").string() }, 2, formatNotFound },
    CommandLineCase { "AudioUnitIsTheOtherScanners", { "AudioUnit", "AudioUnit:aufx,dely,appl" }, 2, formatNotFound },
    // The host's probe: the format name and a path that cannot exist give status 3 and nothing.
    CommandLineCase { "Lv2ProbePath",             { "LV2", probePath },                    3, "" },
    CommandLineCase { "LadspaProbePath",          { "LADSPA", probePath },                 3, "" },
    CommandLineCase { "MissingBundles",           { "LV2", "/nonexistent/A.lv2", "/nonexistent/B.lv2" }, 3, "" },
    CommandLineCase { "NotALibrary",              { "LADSPA", fixtureBundle ("TapeEcho").string() }, 3, "" }
), commandLineCaseName);

constexpr std::int64_t libraryTime = 1680000000000;

ExpectedPlugin ladspaPlugin (const std::string& file, const char* name, const char* label, const char* maker, int ins, int outs, std::uint32_t index)
{
    ExpectedPlugin p;
    p.name = name;
    p.descriptiveName = label;
    p.format = "LADSPA";
    p.category = "Effect";
    p.manufacturer = maker;
    p.version = "1.1";
    p.file = file;
    p.uniqueId = p.uid = index;
    p.fileTime = libraryTime;
    p.numInputs = ins;
    p.numOutputs = outs;
    return p;
}

// Each plug-in of a library with its own maker, ports and label, not the first plug-in's; JUCE's
// plug-in index as its identifier, with which JUCE makes it again.
TEST (FormatScannerLadspa, DescribesEachPluginOfALibraryByItself)
{
    const Sandbox sandbox;
    const auto library = sandbox / "TwoPlugins.so";
    fs::copy_file (twoPlugins, library);
    setModificationTime (library, libraryTime);

    const auto outcome = runFormatScanner (sandbox.path(), { "LADSPA", library.string() });

    EXPECT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    EXPECT_EQ (outcome.err, "");
    EXPECT_TRUE (hasReportOf (outcome, {
        ladspaPlugin (library, "Fixture Gain", "fixture_gain", "Lantern & Reed Audio", 1, 1, 0),
        ladspaPlugin (library, "Fixture Quad Noise", "fixture_quad_noise", "Other Maker <\xc3\xa9>", 0, 4, 1) }, library));
}

// A plug-in that gives no instance is left out, as JUCE leaves out a library whose first does.
TEST (FormatScannerLadspa, LeavesOutAPluginThatCannotBeMade)
{
    const Sandbox sandbox;
    const auto library = sandbox / "SecondRefuses.so";
    fs::copy_file (ladspaFixture ("SecondRefuses"), library);
    setModificationTime (library, libraryTime);

    const auto outcome = runFormatScanner (sandbox.path(), { "LADSPA", library.string() });

    EXPECT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    EXPECT_TRUE (hasReportOf (outcome, { ladspaPlugin (library, "Fixture Gain", "fixture_gain", "Lantern & Reed Audio", 1, 1, 0) }, library));
}

// The host gives LADSPA one library a process, as Brimvax_Scanner one bundle; given several, the
// format scanner describes each in turn, as it does LV2 bundles.
TEST (FormatScannerLadspa, DescribesEachLibraryGivenInTurn)
{
    const Sandbox home;
    const auto amp = corpusLadspa ("amp.so").string(), filter = corpusLadspa ("filter.so").string();
    const auto outcome = runFormatScanner (home.path(), { "LADSPA", amp, "/nonexistent/none.so", filter });

    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    const auto reports = framedReports (outcome.out);
    ASSERT_EQ (reports.size(), 2u) << outcome.out;
    EXPECT_EQ (reports[0].path, amp);
    EXPECT_EQ (reports[1].path, filter);
}

//==============================================================================
enum class Fault { crash, hang, memory };

struct FaultCase
{
    const char* label;
    const char* format;
    Fault fault;
    int bareSignal;   // how the bare process ends; running out of memory, it may be either of
                      // SIGABRT (an allocation in C++ that throws) and SIGSEGV (one in C that is not checked)
};

void PrintTo (const FaultCase& c, std::ostream* os) { *os << c.label; }

// A hang is ended from outside after this long; a memory fault happens under this limit, which a
// bundle whose Turtle is huge passes while it is read (an unbounded run takes some 200 MiB).
constexpr double hangSeconds = 2;
constexpr std::int64_t memoryLimit = 128ll * 1024 * 1024;
constexpr size_t hugeNameBytes = 64u << 20;
const std::string badAlloc = "terminate called after throwing an instance of 'std::bad_alloc'\n  what():  std::bad_alloc\n";

fs::path faultingPath (const std::string& label, const std::string& format, const Sandbox& sandbox)
{
    if (label == "HugeTurtle")
        return makeHugeTurtleBundle (sandbox / "HugeTurtle.lv2", hugeNameBytes);

    return format == "LV2" ? lv2Fixture (label) : ladspaFixture (label);
}

bool endedAs (const ScannerOutcome& outcome, Fault fault, int signalNumber)
{
    if (fault == Fault::memory)
        return outcome.signal == SIGABRT || outcome.signal == SIGSEGV;

    return outcome.signal == signalNumber;
}

RunOptions limitsFor (Fault fault)
{
    RunOptions options;
    options.killAfterSeconds = fault == Fault::hang ? hangSeconds : 60;
    options.addressSpaceBytes = fault == Fault::memory ? memoryLimit : 0;
    return options;
}

class FormatFault : public testing::TestWithParam<FaultCase> {};

TEST_P (FormatFault, EndsTheProcessWithNothingOfItsOwn)
{
    const auto& c = GetParam();
    const Sandbox sandbox;
    const auto path = faultingPath (c.label, c.format, sandbox).string();
    const auto options = limitsFor (c.fault);

    // The fixture really faults in JUCE's own format, or this test would prove nothing.
    const auto bare = runBareFormatHost (sandbox.path(), { c.format, path }, options);
    ASSERT_TRUE (endedAs (bare, c.fault, c.bareSignal)) << testing::PrintToString (bare);
    ASSERT_EQ (bare.out, "");

    const auto outcome = runFormatScanner (sandbox.path(), { c.format, path }, options);
    EXPECT_EQ (outcome.out, "");

    if (c.fault == Fault::hang)
    {
        EXPECT_EQ (outcome.signal, SIGKILL) << testing::PrintToString (outcome);
        return;
    }

    // Nothing of its own; what the runtime says of an exception that nothing caught at most.
    EXPECT_EQ (outcome.status, 1) << testing::PrintToString (outcome);
    EXPECT_TRUE (outcome.err.empty() || (c.fault == Fault::memory && outcome.err == badAlloc)) << outcome.err;
}

INSTANTIATE_TEST_SUITE_P (Table, FormatFault, testing::Values (
    FaultCase { "CrashInDescriptor",    "LADSPA", Fault::crash,  SIGSEGV },
    FaultCase { "HangInInstantiate",    "LADSPA", Fault::hang,   SIGKILL },
    FaultCase { "AllocateWithoutBound", "LADSPA", Fault::memory, SIGABRT },
    FaultCase { "CrashInDynManifest",   "LV2",    Fault::crash,  SIGSEGV },
    FaultCase { "HangInDynManifest",    "LV2",    Fault::hang,   SIGKILL },
    FaultCase { "HugeTurtle",           "LV2",    Fault::memory, SIGABRT }
), [] (const auto& info) { return std::string (info.param.label); });

//==============================================================================
const std::string turtlePrefixes = "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                                   "@prefix foaf: <http://xmlns.com/foaf/0.1/> .\n"
                                   "@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n"
                                   "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                                   "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";

// A manifest of one plug-in whose data is in plugin.ttl.
const std::string manifestWithData = turtlePrefixes + "<urn:brimvax:fixture:Data> a lv2:Plugin ;\n    rdfs:seeAlso <plugin.ttl> .\n";

// Turtle that does not parse is no fault of the process: the bundle's report says where, with
// lilv's own message, the file named within the bundle, its line and column. What parsed before
// the error counts, as in JUCE's format (a plug-in declared in a good manifest is still found).
struct TurtleErrorCase
{
    const char* label;
    std::map<std::string, std::string> files;   // none: the fixture MalformedTurtle
    std::string error;
    size_t plugins;
};

void PrintTo (const TurtleErrorCase& c, std::ostream* os) { *os << c.label; }

class FormatTurtleError : public testing::TestWithParam<TurtleErrorCase> {};

TEST_P (FormatTurtleError, SaysWhereInItsReport)
{
    const auto& c = GetParam();
    const Sandbox sandbox;
    const auto bundle = c.files.empty() ? lv2Fixture ("MalformedTurtle") : writeLv2Bundle (sandbox / "Broken.lv2", c.files);

    const auto outcome = runFormatScanner (sandbox.path(), { "LV2", bundle.string() });
    EXPECT_EQ (outcome.status, c.plugins > 0 ? 0 : 3) << testing::PrintToString (outcome);
    const auto reports = framedReports (outcome.out);
    ASSERT_EQ (reports.size(), 1u) << outcome.out;
    EXPECT_EQ (reports[0].path, bundle.string());
    EXPECT_EQ (reports[0].error, c.error);
    EXPECT_EQ (reports[0].plugins.size(), c.plugins);
}

INSTANTIATE_TEST_SUITE_P (Table, FormatTurtleError, testing::Values (
    TurtleErrorCase { "InTheManifest", {}, "manifest.ttl:7:33: line end in short string", 0 },
    TurtleErrorCase { "InADataFile",
                      { { "manifest.ttl", manifestWithData },
                        { "plugin.ttl", turtlePrefixes + "<urn:brimvax:fixture:Data>\n    doap:name \"Data\"\n    doap:license <urn:x> .\n" } },
                      "plugin.ttl:9:4: missing ';' or '.'", 1 },
    TurtleErrorCase { "ADataFileThatIsNotThere", { { "manifest.ttl", manifestWithData } },
                      "failed to open file plugin.ttl (No such file or directory)", 1 }
), [] (const auto& info) { return std::string (info.param.label); });

// The error is cut to a bound, and written as the rest of the report is, so that a message with
// line ends or the markers in it cannot make a line of the frame.
TEST (FormatScannerLv2, ALongTurtleErrorStaysInItsReport)
{
    const Sandbox sandbox;
    const auto& marker = endMarker;
    const auto bundle = writeLv2Bundle (sandbox / "Long.lv2", { { "manifest.ttl", turtlePrefixes + "<urn:brimvax:fixture:Long> a lv2:Plugin ;\n"
        "    rdfs:seeAlso <" + marker + std::string (3000, 'x') + ".ttl> .\n" } });

    const auto outcome = runFormatScanner (sandbox.path(), { "LV2", bundle.string() });
    EXPECT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    const auto reports = framedReports (outcome.out);
    ASSERT_EQ (reports.size(), 1u) << outcome.out;
    EXPECT_EQ (reports[0].error.rfind ("failed to open file " + marker + "xxx", 0), 0u) << reports[0].error;
    EXPECT_LE (reports[0].error.size(), 1024u);
    EXPECT_EQ (reports[0].plugins.size(), 1u);
}

// A bundle that holds presets alone is read without fault and holds no plug-in type: a report with
// no PLUGIN, which a path that is no bundle (no manifest.ttl) does not get.
TEST (FormatScannerLv2, ABundleOfPresetsHasAnEmptyReport)
{
    const Sandbox sandbox;
    const auto presets = writeLv2Bundle (sandbox / "Presets.lv2", {
        { "manifest.ttl", turtlePrefixes + "<urn:brimvax:fixture:preset> a pset:Preset ;\n"
                                           "    lv2:appliesTo <http://drobilla.net/plugins/mda/DX10> ;\n"
                                           "    rdfs:seeAlso <preset.ttl> .\n" },
        { "preset.ttl", turtlePrefixes + "<urn:brimvax:fixture:preset> a pset:Preset ;\n    rdfs:label \"Bright\" .\n" } });
    const auto notABundle = sandbox / "Empty.lv2";
    fs::create_directories (notABundle);

    const auto outcome = runFormatScanner (sandbox.path(), { "LV2", notABundle.string(), presets.string() });
    EXPECT_EQ (outcome.status, 3) << testing::PrintToString (outcome);
    const auto reports = framedReports (outcome.out);
    ASSERT_EQ (reports.size(), 1u) << outcome.out;
    EXPECT_TRUE (reports[0].parsed);
    EXPECT_EQ (reports[0].path, presets.string());
    EXPECT_EQ (reports[0].error, "");
    EXPECT_TRUE (reports[0].plugins.empty());
}

// A bundle whose path is not ASCII (a folder named in another language, a HOME such as
// /home/zoë) is described as under an ASCII name: given by its path, and in a default folder.
TEST (FormatScannerLv2, DescribesABundleWhosePathIsNotAscii)
{
    const Sandbox sandbox;
    const auto ascii = sandbox / "fomp.lv2";
    fs::copy (corpusLv2 ("fomp.lv2"), ascii, fs::copy_options::recursive);
    const auto expected = framedReports (runFormatScanner (sandbox.path(), { "LV2", ascii.string() }).out);
    ASSERT_EQ (expected.size(), 1u);

    const auto home = sandbox / "zo\xc3\xab";
    const auto given = sandbox / "\xc3\x89" "cho \xe6\x97\xa5\xe6\x9c\xac.lv2";
    const auto inDefaultFolder = home / ".lv2/fomp.lv2";
    fs::create_directories (home / ".lv2");
    fs::copy (ascii, given, fs::copy_options::recursive);
    fs::copy (ascii, inDefaultFolder, fs::copy_options::recursive);

    // Each with a HOME of its own: a bundle given that is also in a default folder adds nothing.
    for (const auto& [bundle, itsHome] : { std::pair { given, sandbox.path() }, std::pair { inDefaultFolder, home } })
    {
        const auto outcome = runFormatScanner (itsHome, { "LV2", bundle.string() });
        EXPECT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
        const auto reports = framedReports (outcome.out);
        ASSERT_EQ (reports.size(), 1u) << outcome.out;
        EXPECT_EQ (reports[0].path, bundle.string());
        EXPECT_EQ (reports[0].plugins.size(), expected[0].plugins.size());
    }
}

//==============================================================================
// A batch of LV2 bundles with a bad one in the middle: the bundles before it are described, each
// as a run of its own describes it, in the order given, and nothing of the bundles after it is.
struct BatchCase
{
    const char* label;
    Fault fault;
    bool endsTheRun;
};

void PrintTo (const BatchCase& c, std::ostream* os) { *os << c.label; }

class FormatBatch : public testing::TestWithParam<BatchCase> {};

TEST_P (FormatBatch, DescribesTheBundlesBeforeABadOne)
{
    const auto& c = GetParam();
    const Sandbox sandbox;
    const auto bad = faultingPath (c.label, "LV2", sandbox);
    const std::vector<std::string> before { corpusLv2 ("fomp.lv2"), corpusLv2 ("amp-swh.lv2") };
    const std::string after = corpusLv2 ("mda.lv2");

    std::string alone;

    for (const auto& bundle : std::vector<std::string> { before[0], before[1], bad.string(), after })
    {
        if (bundle == bad.string())
        {
            // A bundle that does not end the run has the report of a run of its own.
            if (! c.endsTheRun)
                alone += runFormatScanner (sandbox.path(), { "LV2", bundle }).out;

            continue;
        }

        const auto single = runFormatScanner (sandbox.path(), { "LV2", bundle });
        ASSERT_EQ (single.status, 0) << testing::PrintToString (single);

        if (bundle != after || ! c.endsTheRun)
            alone += single.out;
    }

    const auto outcome = runFormatScanner (sandbox.path(), { "LV2", before[0], before[1], bad.string(), after }, limitsFor (c.fault));

    if (! c.endsTheRun)
        EXPECT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    else if (c.fault == Fault::hang)
        EXPECT_EQ (outcome.signal, SIGKILL) << testing::PrintToString (outcome);
    else
        EXPECT_EQ (outcome.status, 1) << testing::PrintToString (outcome);

    EXPECT_EQ (withoutInfoUpdateTimes (outcome.out), withoutInfoUpdateTimes (alone));
}

INSTANTIATE_TEST_SUITE_P (Table, FormatBatch, testing::Values (
    BatchCase { "CrashInDynManifest", Fault::crash,  true },
    BatchCase { "HangInDynManifest",  Fault::hang,   true },
    BatchCase { "HugeTurtle",         Fault::memory, true },
    BatchCase { "MalformedTurtle",    Fault::crash,  false }
), [] (const auto& info) { return std::string (info.param.label); });

//==============================================================================
// Each bundle is read on its own, with LV2's vocabularies and nothing else: what it is said to hold
// is the same whatever the default folders hold and whatever was read before it.

// The same bundle in two folders, given in one run: each copy is described, alike.
TEST (FormatScannerLv2, DescribesTheSameBundleInTwoFoldersAlike)
{
    const Sandbox sandbox;
    const auto first = sandbox / "first/fomp.lv2", second = sandbox / "second/fomp.lv2";

    for (const auto& copy : { first, second })
    {
        fs::create_directories (copy.parent_path());
        fs::copy (corpusLv2 ("fomp.lv2"), copy, fs::copy_options::recursive);
        setModificationTime (copy, libraryTime);
    }

    RunOptions options;
    options.environment = formatEnvironment (sandbox.path(), { "LV2_PATH=" + (sandbox / "first").string() + ":" + (sandbox / "second").string() });
    const auto outcome = runFormatScanner (sandbox.path(), { "LV2", first.string(), second.string() }, options);

    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    const auto reports = framedReports (outcome.out);
    ASSERT_EQ (reports.size(), 2u) << outcome.out;
    EXPECT_EQ (reports[0].path, first.string());
    EXPECT_EQ (reports[1].path, second.string());
    EXPECT_FALSE (reports[0].plugins.empty());
    EXPECT_EQ (comparablePlugins (reports[0]), comparablePlugins (reports[1]));
}

// Two bundles that give one URI different Turtle (a newer build beside an older one), in any order
// and each again: each is described from its own Turtle alone, its data file or its manifest.
TEST (FormatScannerLv2, TwoBundlesOfOneUriAreEachDescribedFromTheirOwnTurtle)
{
    const Sandbox sandbox;
    const auto older = writeLv2Bundle (sandbox / "Older.lv2", { { "manifest.ttl", turtlePrefixes
        + "<urn:brimvax:fixture:Both> a lv2:Plugin , lv2:ReverbPlugin ;\n    doap:name \"Older\" ;\n"
          "    lv2:port [ a lv2:AudioPort , lv2:InputPort ; lv2:index 0 ; lv2:symbol \"in\" ; lv2:name \"In\" ] .\n" } }).string();
    const auto newer = writeLv2Bundle (sandbox / "Newer.lv2", {
        { "manifest.ttl", turtlePrefixes + "<urn:brimvax:fixture:Both> a lv2:Plugin ;\n    rdfs:seeAlso <data.ttl> .\n" },
        { "data.ttl", turtlePrefixes + "<urn:brimvax:fixture:Both> a lv2:InstrumentPlugin ;\n    doap:name \"Newer\" ;\n"
          "    lv2:port [ a lv2:AudioPort , lv2:OutputPort ; lv2:index 0 ; lv2:symbol \"l\" ; lv2:name \"L\" ] ,\n"
          "             [ a lv2:AudioPort , lv2:OutputPort ; lv2:index 1 ; lv2:symbol \"r\" ; lv2:name \"R\" ] .\n" } }).string();

    using Described = std::vector<std::string>;   // name, category, isInstrument, ins, outs
    const std::map<std::string, Described> expected {
        { older, { "Older", "Reverb Plugin", "0", "1", "0" } },
        { newer, { "Newer", "Instrument Plugin", "1", "0", "2" } } };

    for (const auto& order : { std::vector { older, newer, older }, std::vector { newer, older, newer } })
    {
        const auto outcome = runFormatScanner (sandbox.path(), { "LV2", order[0], order[1], order[2] });
        ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
        const auto reports = framedReports (outcome.out);
        ASSERT_EQ (reports.size(), 3u) << outcome.out;

        for (size_t i = 0; i < reports.size(); ++i)
        {
            ASSERT_EQ (reports[i].path, order[i]);
            ASSERT_EQ (reports[i].plugins.size(), 1u) << outcome.out;
            const auto& p = reports[i].plugins[0];
            EXPECT_EQ ((Described { p.at ("name"), p.at ("category"), p.at ("isInstrument"), p.at ("numInputs"), p.at ("numOutputs") }),
                       expected.at (order[i])) << "report " << i;
        }
    }
}

// An instrument has its LV2 class as its category and is an instrument, as the class says.
TEST (FormatScannerLv2, AnInstrumentIsAnInstrumentOfItsClass)
{
    const Sandbox home;
    const auto outcome = runFormatScanner (home.path(), { "LV2", corpusLv2 ("mda.lv2") });
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    const auto reports = framedReports (outcome.out);
    ASSERT_EQ (reports.size(), 1u) << outcome.out;

    std::map<std::string, std::pair<std::string, std::string>> found;   // URI: category, isInstrument

    for (const auto& plugin : reports[0].plugins)
        found[plugin.at ("file")] = { plugin.at ("category"), plugin.at ("isInstrument") };

    using Kind = std::pair<std::string, std::string>;
    EXPECT_EQ (found["http://drobilla.net/plugins/mda/DX10"], (Kind { "Instrument Plugin", "1" }));
    EXPECT_EQ (found["http://drobilla.net/plugins/mda/JX10"], (Kind { "Instrument Plugin", "1" }));
    EXPECT_EQ (found["http://drobilla.net/plugins/mda/Ambience"], (Kind { "Reverb Plugin", "0" }));
}

// Two bundles whose makers share a URI, each naming it its own way: each plug-in gets the name its
// own bundle gives, whichever bundle is read first.
TEST (FormatScannerLv2, EachBundleGetsItsOwnMaker)
{
    const Sandbox sandbox;
    const auto bundleOf = [&] (const std::string& name)
    {
        return writeLv2Bundle (sandbox / (name + ".lv2"), { { "manifest.ttl", turtlePrefixes
            + "<urn:brimvax:fixture:" + name + "> a lv2:Plugin ;\n    doap:name \"" + name + "\" ;\n"
              "    doap:maintainer <urn:brimvax:fixture:maker> .\n"
              "<urn:brimvax:fixture:maker> foaf:name \"Maker " + name + "\" .\n" } }).string();
    };
    const auto a = bundleOf ("A"), b = bundleOf ("B");

    for (const auto& order : { std::vector { a, b }, std::vector { b, a } })
    {
        const auto outcome = runFormatScanner (sandbox.path(), { "LV2", order[0], order[1] });
        ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
        const auto reports = framedReports (outcome.out);
        ASSERT_EQ (reports.size(), 2u) << outcome.out;

        for (const auto& report : reports)
        {
            ASSERT_EQ (report.plugins.size(), 1u) << outcome.out;
            EXPECT_EQ (report.plugins[0].at ("manufacturer"), "Maker " + report.plugins[0].at ("name"));
        }
    }
}

// A dynamic manifest in a default folder runs in no run: the run is as it would be without it, and
// the host's probe passes.
TEST (FormatScannerLv2, AFaultInADefaultFolderTouchesNoRun)
{
    const Sandbox home;
    fs::create_directories (home / ".lv2");
    fs::copy (lv2Fixture ("CrashInDynManifest"), home / ".lv2/CrashInDynManifest.lv2", fs::copy_options::recursive);

    const auto probe = runFormatScanner (home.path(), { "LV2", probePath });
    EXPECT_EQ (probe.status, 3) << testing::PrintToString (probe);
    EXPECT_EQ (probe.out, "");
    EXPECT_EQ (probe.err, "");

    const auto bundle = runFormatScanner (home.path(), { "LV2", corpusLv2 ("fomp.lv2") });
    EXPECT_EQ (bundle.status, 0) << testing::PrintToString (bundle);
    EXPECT_EQ (framedReports (bundle.out).size(), 1u);
}

// The vocabularies are written into the temporary folder and removed before any bundle is read:
// a run that a plug-in's code crashes leaves nothing there.
TEST (FormatScannerLv2, LeavesNothingInTheTemporaryFolder)
{
    const Sandbox sandbox;
    const auto temporary = sandbox / "tmp";
    fs::create_directories (temporary);
    RunOptions options;
    options.environment = formatEnvironment (sandbox.path(), { "TMPDIR=" + temporary.string() });

    const auto good = runFormatScanner (sandbox.path(), { "LV2", corpusLv2 ("fomp.lv2") }, options);
    ASSERT_EQ (good.status, 0) << testing::PrintToString (good);
    EXPECT_TRUE (fs::is_empty (temporary));

    const auto crashed = runFormatScanner (sandbox.path(), { "LV2", lv2Fixture ("CrashInDynManifest") }, options);
    ASSERT_EQ (crashed.status, 1) << testing::PrintToString (crashed);
    EXPECT_TRUE (fs::is_empty (temporary));
}

// A plug-in URI is looked up as a JUCE host finds it, in the default folders: described as from its
// bundle there, in a report for the URI; an unknown one gets no report. (What lilv says on
// standard error of the machine's own folders, which it reads then, is not looked at.)
TEST (FormatScannerLv2, LooksUpAUriInTheDefaultFolders)
{
    const Sandbox home;
    const std::string uri = "urn:brimvax:fixture:InHome";
    const auto bundle = writeLv2Bundle (home / ".lv2/InHome.lv2", { { "manifest.ttl", turtlePrefixes
        + "<" + uri + "> a lv2:Plugin , lv2:DelayPlugin ;\n    doap:name \"In Home\" ;\n    lv2:minorVersion 3 ;\n    lv2:microVersion 1 .\n" } });
    const auto fromBundle = framedReports (runFormatScanner (home.path(), { "LV2", bundle.string() }).out);
    ASSERT_EQ (fromBundle.size(), 1u);
    ASSERT_EQ (fromBundle[0].plugins.size(), 1u);
    EXPECT_EQ (fromBundle[0].plugins[0].at ("category"), "Delay Plugin");
    EXPECT_EQ (fromBundle[0].plugins[0].at ("version"), "3.1");

    const auto outcome = runFormatScanner (home.path(), { "LV2", "urn:brimvax:fixture:Nowhere", uri });
    ASSERT_EQ (outcome.status, 0) << testing::PrintToString (outcome);
    const auto reports = framedReports (outcome.out);
    ASSERT_EQ (reports.size(), 1u) << outcome.out;
    EXPECT_EQ (reports[0].path, uri);
    EXPECT_EQ (comparablePlugins (reports[0]), comparablePlugins (fromBundle[0]));

    const auto unknown = runFormatScanner (home.path(), { "LV2", "urn:brimvax:fixture:Nowhere" });
    EXPECT_EQ (unknown.status, 3) << testing::PrintToString (unknown);
    EXPECT_EQ (unknown.out, "");
}

} // namespace
