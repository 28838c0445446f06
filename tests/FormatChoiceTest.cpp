// Which formats a brimvax-scan run scans, which of its PATHs each format's run is given, and how
// the formats' runs follow one another.

#include "Bundles.h"
#include "FormatPaths.h"
#include "FormatRuns.h"
#include "Options.h"

#include <brimvax_plugin_scanning/scanning/brimvax_Formats.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>

namespace
{

using brimvax::cli::parseFormats;
using brimvax::cli::pathsByFormat;
using brimvax::cli::formatOfPath;

// The formats offered on this platform, in the order their runs follow one another; "all" expands
// to this list, and parseFormats refuses any name that is not in it.
const std::vector<std::string> linuxFormats { "VST3", "LV2", "LADSPA" };

// Names must match exactly, with no trimming: "vst3" is refused, and so is "VST3, LV2" because of
// its " LV2". Duplicates are dropped and the first-seen order is kept, so "LV2,LV2,VST3,LV2" gives
// LV2 then VST3. "all" is accepted only on its own.
TEST (FormatChoice, ANameAListOrAll)
{
    struct Case
    {
        const char* text;
        std::vector<std::string> formats;   // empty: refused
        // An empty error marks a text that is accepted.
        const char* error = "";
    };

    const Case cases[] {
        { "VST3", { "VST3" } },
        { "LADSPA", { "LADSPA" } },
        { "all", linuxFormats },
        { "LADSPA,VST3", { "LADSPA", "VST3" } },
        { "LV2,LV2,VST3,LV2", { "LV2", "VST3" } },
        { "vst3", {}, "--format takes VST3, LV2 or LADSPA, a comma-separated list of them, or all (no format named \"vst3\")" },
        { "VST3,", {}, "--format takes VST3, LV2 or LADSPA, a comma-separated list of them, or all (an empty name in \"VST3,\")" },
        { "", {}, "--format takes VST3, LV2 or LADSPA, a comma-separated list of them, or all (an empty name in \"\")" },
        { "VST3, LV2", {}, "--format takes VST3, LV2 or LADSPA, a comma-separated list of them, or all (no format named \" LV2\")" },
        { "all,VST3", {}, "--format takes VST3, LV2 or LADSPA, a comma-separated list of them, or all (no format named \"all\")" },
        { "AudioUnit", {}, "--format takes VST3, LV2 or LADSPA, a comma-separated list of them, or all (Audio Units are scanned on macOS only)" },
    };

    // Both fields are checked for every case, so a refused text must also yield no formats, and an
    // accepted one no error.
    for (const auto& c : cases)
    {
        const auto list = parseFormats (c.text, linuxFormats);
        EXPECT_EQ (list.formats, c.formats) << c.text;
        EXPECT_EQ (list.error, c.error) << c.text;
    }

    // Once AudioUnit is offered it is accepted, and the result follows the text's order, not the
    // offered list's: AudioUnit comes first even though VST3 is offered first.
    EXPECT_EQ (parseFormats ("AudioUnit,VST3", { "VST3", "AudioUnit", "LV2" }).formats, (std::vector<std::string> { "AudioUnit", "VST3" }));
}

// formatOfPath names the format whose plug-in a PATH is, judged by its extension, or "" for a
// folder, which every format searches. The extension match ignores case and trailing slashes. A
// .so that is a directory on disk counts as a folder, while a missing .so still counts as LADSPA.
// Names that are only a dot and an extension, such as .lv2, are folders.
TEST (FormatChoice, APlugInGoesToItsOwnFormatAndAFolderToEvery)
{
    Sandbox sandbox;
    fs::create_directories (sandbox / "odd.so");   // a folder with a library's name is searched
    writeFile (sandbox / "amp.so", "");

    struct Case
    {
        std::string path;
        const char* format;
    };

    const Case cases[] {
        { "/usr/lib/vst3/Echo.vst3", "VST3" },
        { "/usr/lib/vst3/Echo.VST3/", "VST3" },
        { "/usr/lib/lv2/mda.lv2", "LV2" },
        { "/usr/lib/lv2/mda.lv2//", "LV2" },
        { (sandbox / "amp.so").string(), "LADSPA" },
        { "/nonexistent/amp.so", "LADSPA" },
        { (sandbox / "odd.so").string(), "" },
        { "/home/me/.lv2", "" },
        { "/home/me/.vst3", "" },
        { "/usr/lib", "" },
        { "plugins", "" },
        { "/", "" },
        { "", "" },
    };

    // Each case streams its path, so a failure shows which input went wrong.
    for (const auto& c : cases)
        EXPECT_EQ (formatOfPath (c.path), c.format) << c.path;
}

// The PATHs are split into one run per format asked, in the order the formats were asked. Folders
// go to every run, and a plug-in goes only to its own format's run; each run keeps the
// command-line order. A format with no PATH at all gets no run, unless no PATHs were given, in
// which case every format runs over its standard folders. A plug-in of a format not asked is a
// usage error, and then runs is empty.
TEST (FormatChoice, EachFormatsRunGetsItsPathsInTheOrderGiven)
{
    using Runs = std::vector<std::pair<std::string, std::vector<std::string>>>;

    struct Case
    {
        const char* label;
        std::vector<std::string> formats, paths;
        Runs runs;
        const char* error = "";
    };

    const Case cases[] {
        { "no paths: every format, its standard folders", linuxFormats, {}, { { "VST3", {} }, { "LV2", {} }, { "LADSPA", {} } } },
        { "folders go to every format", linuxFormats, { "/a", "/b" }, { { "VST3", { "/a", "/b" } }, { "LV2", { "/a", "/b" } }, { "LADSPA", { "/a", "/b" } } } },
        { "plug-ins to their own", linuxFormats, { "/x/A.lv2", "/a", "/x/B.vst3", "/nonexistent/c.so" },
          { { "VST3", { "/a", "/x/B.vst3" } }, { "LV2", { "/x/A.lv2", "/a" } }, { "LADSPA", { "/a", "/nonexistent/c.so" } } } },
        { "a format with no path has no run", linuxFormats, { "/x/A.lv2" }, { { "LV2", { "/x/A.lv2" } } } },
        { "the order of the formats asked", { "LADSPA", "VST3" }, { "/a" }, { { "LADSPA", { "/a" } }, { "VST3", { "/a" } } } },
        { "a plug-in of a format not asked", { "LADSPA" }, { "/a", "/x/A.lv2" }, {},
          "/x/A.lv2 is an LV2 bundle, and this run does not scan LV2 (see --format)" },
        { "a VST3 bundle not asked", { "LV2" }, { "/x/B.vst3" }, {}, "/x/B.vst3 is a VST3 bundle, and this run does not scan VST3 (see --format)" },
    };

    for (const auto& c : cases)
    {
        const auto result = pathsByFormat (c.formats, c.paths);
        // The runs are copied into pairs so that one EXPECT_EQ compares, and prints, the whole
        // split.
        Runs runs;
        for (const auto& r : result.runs)
            runs.push_back ({ r.format, r.paths });
        EXPECT_EQ (runs, c.runs) << c.label;
        EXPECT_EQ (result.usageError, c.error) << c.label;
    }
}

} // namespace

namespace
{

// A stand-in for one format's LibraryScan: it refuses a PATH that is not there unless that
// format's cache knows something in it, as the engine does, and says what it was given ("check"
// before a run with pathsOnly, which scans nothing).
struct FakeFormats
{
    std::set<std::string> there;                              // the PATHs that are there
    std::map<std::string, std::set<std::string>> knownBy;     // format: the missing PATHs its cache knows
    std::vector<std::string> calls;                           // "FORMAT PATH PATH..." for each run

    // Each call is recorded first, so a refused PATH still shows in calls. The error names only
    // the first PATH that is neither in there nor known by this format's cache.
    // knownBy[scan.format] adds an empty set for a format with no entry, so such a format knows
    // nothing.
    brimvax::LibraryScan::Result run (const brimvax::LibraryScanOptions& scan)
    {
        std::string call = (scan.pathsOnly ? "check " : "") + scan.format;
        for (const auto& p : scan.paths)
            call += " " + p;
        calls.push_back (call);

        brimvax::LibraryScan::Result result;
        // The empty() test keeps the first missing PATH's message rather than the last one's.
        for (const auto& p : scan.paths)
            if (there.count (p) == 0 && knownBy[scan.format].count (p) == 0 && result.usageError.empty())
                result.usageError = "no such bundle or folder: " + p;
        return result;
    }
};

// These cases pin down what runFormats does with a PATH the existence check rejects. It first
// checks each missing PATH alone, as a pathsOnly call, format by format, before running anything.
// A missing PATH is then kept only in the runs of formats whose cache knows it. For example, in
// the LV2 drive case, VST3 and LADSPA run with /a alone, while LV2 runs with /drive and /a. If
// some missing PATH is known by no format, nothing runs, and the error told is the first one found
// in format order.
TEST (FormatChoice, APathThatIsNotThereIsKeptByTheFormatsThatKnowIt)
{
    struct Case
    {
        const char* label;
        std::vector<std::string> paths;
        std::map<std::string, std::set<std::string>> knownBy;
        std::vector<std::string> calls, ran;   // ran: the formats with an outcome, in order
        const char* error = "";
    };

    const Case cases[] {
        { "all there", { "/a" }, {}, { "VST3 /a", "LV2 /a", "LADSPA /a" }, { "VST3", "LV2", "LADSPA" } },
        { "an unplugged LV2 drive", { "/drive", "/a" }, { { "LV2", { "/drive" } } },
          { "check VST3 /drive", "check LV2 /drive", "check LADSPA /drive", "VST3 /a", "LV2 /drive /a", "LADSPA /a" },
          { "VST3", "LV2", "LADSPA" } },
        { "unplugged, alone", { "/drive" }, { { "LADSPA", { "/drive" } } },
          { "check VST3 /drive", "check LV2 /drive", "check LADSPA /drive", "LADSPA /drive" }, { "LADSPA" } },
        { "a typing error: nothing is run", { "/typo", "/a" }, {},
          { "check VST3 /typo", "check LV2 /typo", "check LADSPA /typo" }, {}, "no such bundle or folder: /typo" },
        { "one known, one not", { "/drive", "/typo" }, { { "VST3", { "/drive" } } },
          { "check VST3 /drive", "check VST3 /typo", "check LV2 /drive", "check LV2 /typo", "check LADSPA /drive", "check LADSPA /typo" },
          {}, "no such bundle or folder: /typo" },
        { "a typing error in one format's plug-in: no format before it runs", { "/a", "/typo.lv2" }, {},
          { "check LV2 /typo.lv2" }, {}, "no such bundle or folder: /typo.lv2" },
        { "two mistakes: the first format's is told", { "/drive", "/typo.so", "/typo" }, { { "LV2", { "/drive" } } },
          { "check VST3 /drive", "check VST3 /typo", "check LV2 /drive", "check LV2 /typo", "check LADSPA /drive", "check LADSPA /typo.so",
            "check LADSPA /typo" }, {}, "no such bundle or folder: /typo" },
    };

    for (const auto& c : cases)
    {
        FakeFormats formats;
        // Only /a exists, and the predicate at 201 reads the same set, so only the other PATHs are
        // checked.
        formats.there = { "/a" };
        formats.knownBy = c.knownBy;
        std::vector<brimvax::LibraryScanOptions> scans;
        for (const auto& r : pathsByFormat (linuxFormats, c.paths).runs)
        {
            brimvax::LibraryScanOptions scan;
            scan.format = r.format;
            scan.paths = r.paths;
            scans.push_back (scan);
        }

        // The stop flag is never set here, so every format that passes its checks runs.
        const std::atomic<bool> stop { false };
        const auto runs = brimvax::cli::runFormats (scans, [&] (const auto& s) { return formats.run (s); }, stop,
                                                    [&] (const std::string& p) { return formats.there.count (p) > 0; });
        std::vector<std::string> ran;
        // The outcomes list the formats that ran, in order; they are compared by name.
        for (const auto& o : runs.outcomes)
            ran.push_back (o.options.format);

        EXPECT_EQ (formats.calls, c.calls) << c.label;
        EXPECT_EQ (ran, c.ran) << c.label;
        EXPECT_EQ (runs.usageError, c.error) << c.label;
    }
}

// --cache FILE is VST3's; each other format's is beside it, with -FORMAT before the extension. A
// name whose only dot starts it (a hidden file) has no extension.
TEST (FormatChoice, EachFormatsCacheIsBesideTheOneGiven)
{
    // VST3 keeps the given file. Every other format inserts -FORMAT before the last dot of the
    // file name only. So /c/my.cache.xml becomes /c/my.cache-LV2.xml, the dot in /c.d is ignored,
    // and /c/.hidden gains a plain suffix.
    const struct { const char* given; const char* format; const char* cache; } cases[] {
        { "/c/scan.xml",       "VST3",   "/c/scan.xml" },
        { "/c/scan.xml",       "LV2",    "/c/scan-LV2.xml" },
        { "/c/scan.xml",       "LADSPA", "/c/scan-LADSPA.xml" },
        { "/c/my.cache.xml",   "LV2",    "/c/my.cache-LV2.xml" },
        { "/c/plain",          "LV2",    "/c/plain-LV2" },
        { "/c.d/plain",        "LADSPA", "/c.d/plain-LADSPA" },
        { "/c/.hidden",        "LV2",    "/c/.hidden-LV2" },
        { "/c/.hidden.xml",    "LADSPA", "/c/.hidden-LADSPA.xml" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (brimvax::cacheFileFor (c.format, juce::File (c.given)).getFullPathName().toStdString(), c.cache) << c.given << " " << c.format;
}

// scans[0] keeps its default format, which the expected call shows to be VST3.
TEST (FormatChoice, AStopEndsTheRunsOfEveryFormat)
{
    std::atomic<bool> stop { false };
    std::vector<std::string> calls;
    std::vector<brimvax::LibraryScanOptions> scans (3);
    scans[1].format = "LV2";
    scans[2].format = "LADSPA";

    // The predicate accepts every PATH, so no check calls come first. The scan sets stop, and
    // runFormats starts no later format.
    const auto runs = brimvax::cli::runFormats (scans, [&] (const brimvax::LibraryScanOptions& s)
    {
        calls.push_back (s.format);
        stop = true;   // as a Ctrl-C during the first format's scans
        return brimvax::LibraryScan::Result();
    }, stop, [] (const std::string&) { return true; });

    EXPECT_EQ (calls, (std::vector<std::string> { "VST3" }));
    // The interrupted format still has its outcome, so exactly one is expected.
    EXPECT_EQ (runs.outcomes.size(), 1u);
}

} // namespace
