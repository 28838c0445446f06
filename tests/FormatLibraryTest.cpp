// The library-scan engine in-process on LADSPA libraries and LV2 bundles, with the real
// brimvax-format-scanner: Debian's own plug-ins from the corpus, found as Debian's listing tools
// list them, with faulting fixtures among them that cost only themselves; LV2 described many
// bundles to a process; and an unchanged library scanned again costs no scan.

#include "FormatRun.h"
#include "LibraryRun.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <sys/stat.h>
#include <pwd.h>
#include <unistd.h>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

namespace
{

using brimvax::LibraryScan;
using brimvax::LibraryScanOptions;

// What the engine told its listener, by bundle or library file name.
class Recorder : public LibraryScan::Listener
{
public:
    void planned (size_t toScan, size_t unchanged) override
    {
        const std::lock_guard lock (mutex);
        plan = { toScan, unchanged };
    }

    void scanStarted (const std::string& file) override
    {
        const std::lock_guard lock (mutex);
        ++started[fs::path (file).filename().string()];
    }

    void scanSkipped (const std::string& file) override
    {
        const std::lock_guard lock (mutex);
        skipped.insert (fs::path (file).filename().string());
    }

    void scanFinished (const std::string& file, const brimvax::ScanResult& result) override
    {
        const std::lock_guard lock (mutex);
        auto& seen = results[fs::path (file).filename().string()];
        seen.outcome = brimvax::nameOf (result.outcome);
        seen.detail = result.detail;
        seen.step = result.facts.step;

        for (const auto& d : result.descriptions)
        {
            seen.identifiers.insert (d.fileOrIdentifier.toStdString());
            seen.formats.insert (d.pluginFormatName.toStdString());
        }
    }

    struct Seen
    {
        std::string outcome, detail, step;
        std::set<std::string> identifiers, formats;
    };

    std::pair<size_t, size_t> plan { 0, 0 };
    std::map<std::string, int> started;
    std::map<std::string, Seen> results;
    std::set<std::string> skipped;

private:
    std::mutex mutex;
};

// Sets an environment variable (unsets it, for nothing) until it is destroyed.
class EnvironmentVariable
{
public:
    EnvironmentVariable (const char* nameToUse, const std::optional<std::string>& value) : name (nameToUse)
    {
        if (const char* old = std::getenv (name))
            before = old;

        set (value);
    }

    ~EnvironmentVariable() { set (before); }

private:
    void set (const std::optional<std::string>& value)
    {
        if (value)
            setenv (name, value->c_str(), 1);
        else
            unsetenv (name);
    }

    const char* name;
    std::optional<std::string> before;
};

// A test's plug-in folders and cache, with HOME, TMPDIR and the formats' own path variables set
// for it, so that no folder of the machine takes part.
struct FormatLibrary
{
    Sandbox sandbox;
    fs::path folder = sandbox / "plugins";
    fs::path cache = sandbox / "cache/scan.xml";
    fs::path temporary = sandbox / "tmp";
    const bool made = fs::create_directories (folder) && fs::create_directories (temporary);
    const EnvironmentVariable home { "HOME", sandbox.path().string() }, tmp { "TMPDIR", temporary.string() },
                              lv2 { "LV2_PATH", std::nullopt }, ladspa { "LADSPA_PATH", std::nullopt };

    FormatLibrary()
    {
        folder = fs::canonical (folder);   // as the engine spells what it finds
    }

    fs::path add (const fs::path& from, const std::string& name = {})
    {
        const auto to = folder / (name.empty() ? from.filename().string() : name);
        fs::copy (from, to, fs::copy_options::recursive);
        return to;
    }

    LibraryScanOptions options (const std::string& format, double timeout, std::int64_t memoryLimit) const
    {
        LibraryScanOptions o;
        o.format = format;
        o.paths = { folder.string() };
        o.scanner = juce::File (SCANNER_PATH);
        o.cacheFile = brimvax::cacheFileFor (format, juce::File (cache.string()));
        o.jobs = 2;
        o.timeoutSeconds = timeout;
        o.memoryLimitBytes = memoryLimit;
        return o;
    }

    LibraryScan::Result run (const LibraryScanOptions& o, Recorder& recorder) const
    {
        LibraryScan scan (o, &recorder);
        return scan.run();
    }
};

// The lines a listing tool prints, with its plug-in folder variable at `folder`.
std::vector<std::string> listingOf (const std::string& tool, const std::string& variable, const fs::path& folder, const fs::path& home)
{
    RunOptions options;
    options.environment = formatEnvironment (home, { variable + "=" + folder.string() });
    const auto run = runProgram (tool, {}, options);
    EXPECT_EQ (run.status, 0) << tool << ": " << testing::PrintToString (run);

    std::vector<std::string> lines;
    std::istringstream in (run.out);

    for (std::string line; std::getline (in, line);)
        if (! line.empty())
            lines.push_back (line);

    return lines;
}

// A format scanner (a shell script in `folder`) that adds each of its command lines to `log`;
// given one path or none (a bundle alone, the probe's step without arguments) or the probe's
// paths, it runs the real one in its place, and given several bundles, it runs `batch`, a shell
// loop over them with `$scanner` for the real one.
fs::path batchScanner (const fs::path& folder, const fs::path& log, const std::string& batch)
{
    const auto script = folder / "batch-scanner";
    writeFile (script, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() + "'\nscanner='" + std::string (FORMAT_SCANNER_PATH)
                       + "'\nif [ $# -lt 3 ] || [ \"$2\" = /dev/null/brimvax-probe.vst3 ]; then exec \"$scanner\" \"$@\"; fi\nformat=$1\nshift\n" + batch);
    fs::permissions (script, fs::perms::owner_all);
    return script;
}

// Each bundle by a run of the real scanner of its own, `pause` seconds after each.
std::string eachBundleWithAPause (const std::string& pause)
{
    return "for bundle in \"$@\"; do\n  \"$scanner\" \"$format\" \"$bundle\"\n  sleep " + pause + "\ndone\n";
}

const std::vector<std::string> corpusLadspaLibraries { "amp.so", "filter.so", "delay.so", "ZamComp-ladspa.so", "sine.so" };

// LADSPA: a process per library, the faults each alone with the reason of its own, the plug-ins
// of the others as listplugins lists them; then nothing is scanned again but what changed, and a
// library removed is forgotten.
TEST (FormatLibrary, LadspaLibrariesAreScannedOneAProcessAndOnlyWhatChangedIsScannedAgain)
{
    FormatLibrary library;

    for (const auto& name : corpusLadspaLibraries)
        library.add (corpusLadspa (name));

    for (const auto* fixture : { "CrashInDescriptor", "HangInInstantiate", "AllocateWithoutBound", "TwoPlugins" })
        library.add (ladspaFixture (fixture));

    // listplugins' own count for each library of the corpus: a line "PATH:" then one per plug-in.
    std::map<std::string, size_t> listed;
    const auto good = library.sandbox / "good";
    fs::create_directories (good);

    for (const auto& name : corpusLadspaLibraries)
        fs::copy (corpusLadspa (name), good / name);

    std::string current;

    for (const auto& line : listingOf ((fs::path (CORPUS_DIR) / "usr/bin/listplugins").string(), "LADSPA_PATH", good, library.sandbox.path()))
    {
        if (line.back() == ':')
            current = fs::path (line.substr (0, line.size() - 1)).filename().string();
        else
            ++listed[current];
    }

    ASSERT_EQ (listed.size(), corpusLadspaLibraries.size());

    // A time limit that the library taking memory passes 256 MiB well within, and the others end
    // well within, on a loaded machine.
    Recorder first;
    const auto options = library.options ("LADSPA", 20, 256ll << 20);
    const auto result = library.run (options, first);

    ASSERT_TRUE (result.stopReason.empty() && result.usageError.empty()) << result.stopReason << result.usageError;
    EXPECT_EQ (first.plan, (std::pair<size_t, size_t> { 9, 0 }));

    for (const auto& [name, count] : listed)
    {
        const auto& seen = first.results[name];
        EXPECT_EQ (seen.outcome, "found") << name << ": " << seen.detail;
        EXPECT_EQ (seen.identifiers, (std::set<std::string> { (library.folder / name).string() })) << name;
        EXPECT_EQ (seen.formats, (std::set<std::string> { "LADSPA" })) << name;
        EXPECT_EQ (result.cache->found.at ((library.folder / name).string()).size(), count) << name;
    }

    EXPECT_EQ (first.results["CrashInDescriptor.so"].outcome, "crashed");
    EXPECT_EQ (first.results["HangInInstantiate.so"].outcome, "timedOut");
    EXPECT_EQ (first.results["AllocateWithoutBound.so"].outcome, "outOfMemory");
    EXPECT_EQ (result.cache->found.at ((library.folder / "TwoPlugins.so").string()).size(), 2u);

    // Unchanged: nothing. One library replaced by another and one removed: that one scan.
    Recorder second;
    library.run (options, second);
    EXPECT_EQ (second.plan, (std::pair<size_t, size_t> { 0, 9 }));

    fs::remove (library.folder / "amp.so");
    fs::copy (corpusLadspa ("amp.so"), library.folder / "filter.so", fs::copy_options::overwrite_existing);

    Recorder third;
    const auto after = library.run (options, third);
    EXPECT_EQ (third.plan, (std::pair<size_t, size_t> { 1, 7 }));
    EXPECT_EQ (after.removed, 1u);
    EXPECT_EQ (third.results["filter.so"].outcome, "found");
}

// A LADSPA library that crashes, hangs or takes memory without bound in a scan: the diagnosis
// helper takes the scan's calls again, and the reason says in which call and how.
TEST (FormatLibrary, ALadspaLibraryThatFaultsSaysInWhichCall)
{
    struct Expected { const char* fixture; const char* outcome; const char* step; std::string start, call; };

    const bool canTrace = ptraceRefusal().empty();
    const Expected cases[] {
        // The host saw the fault in ladspa_descriptor itself: the step is stated, not only the process's account.
        { "CrashInDescriptor", "crashed", "ladspa_descriptor",
          canTrace ? "SIGSEGV (Segmentation fault) in CrashInDescriptor.so in ladspa_descriptor(0)" : "SIGSEGV (Segmentation fault) (the plug-in process says: in ladspa_descriptor(0))",
          "ladspa_descriptor(0)" },
        { "HangInInstantiate", "timedOut", "instantiate", canTrace ? "waiting in " : "no answer within 20 s", "in instantiate of \"fixture_gain\"" },
        { "AllocateWithoutBound", "outOfMemory", "instantiate", "resident memory of the scan's 1 process passed the limit of 256 MiB",
          " in instantiate of \"fixture_gain\"" },
    };

    FormatLibrary library;

    for (const auto& c : cases)
        library.add (ladspaFixture (c.fixture));

    // A time limit that the library taking memory passes 256 MiB well within, on a loaded machine too.
    Recorder recorder;
    const auto result = library.run (library.options ("LADSPA", 20, 256ll << 20), recorder);
    ASSERT_TRUE (result.stopReason.empty() && result.usageError.empty()) << result.stopReason << result.usageError;

    for (const auto& c : cases)
    {
        const auto& seen = recorder.results[std::string (c.fixture) + ".so"];
        EXPECT_EQ (seen.outcome, c.outcome) << c.fixture << ": " << seen.detail;
        EXPECT_EQ (seen.step, c.step) << c.fixture << ": " << seen.detail;
        EXPECT_EQ (seen.detail.rfind (c.start, 0), 0u) << c.fixture << ": " << seen.detail;
        EXPECT_NE (seen.detail.find (c.call), std::string::npos) << c.fixture << ": " << seen.detail;
    }
}

// A LADSPA library that loads here and gives nothing: the diagnosis helper takes the calls that
// decide what a scan takes, and the reason says which gave nothing. (The VST3 plug-in's binary
// has no LADSPA entry point; given itself, it is scanned.)
TEST (FormatLibrary, ALadspaLibraryThatLoadsAndGivesNothingSaysWhichCallGaveNothing)
{
    FormatLibrary library;
    const auto notLadspa = library.add (fixtureBundle ("TapeEcho") / "Contents" / machineFolder() / "TapeEcho.so");

    const std::map<std::string, std::string> expected {
        { "NoPlugins.so", "its ladspa_descriptor(0) returns no plug-in" },
        { "FirstRefuses.so", "its first plug-in \"fixture_gain\" cannot be instantiated (instantiate returned NULL), and then none of the library's plug-ins is taken" },
        { "TapeEcho.so", "the library has no LADSPA entry point (ladspa_descriptor)" },
    };

    library.add (ladspaFixture ("NoPlugins"));
    library.add (ladspaFixture ("FirstRefuses"));

    Recorder recorder;
    auto options = library.options ("LADSPA", 30, 256ll << 20);
    options.paths.push_back (notLadspa.string());
    const auto result = library.run (options, recorder);
    ASSERT_TRUE (result.stopReason.empty() && result.usageError.empty()) << result.stopReason << result.usageError;

    for (const auto& [name, reason] : expected)
    {
        const auto& seen = recorder.results[name];
        EXPECT_EQ (seen.outcome, "nothingFound") << name << ": " << seen.detail;
        EXPECT_EQ (seen.detail, reason) << name;
    }
}

// LV2: the good bundles described many to a process; a dynamic manifest that crashes or hangs
// and a bundle too large for the memory limit each fail alone, with their own reasons, wherever
// they fall among the others; malformed Turtle holds nothing. Every plug-in lv2ls lists for the
// good bundles is found, under the bundle it came from. Each bundle is started once, whatever
// batches it went through, and no run leaves a temporary folder behind.
TEST (FormatLibrary, Lv2BundlesAreDescribedManyToAProcessAndABadOneCostsOnlyItself)
{
    FormatLibrary library;
    const std::vector<std::string> goodBundles { "fomp.lv2", "amp-swh.lv2", "mda.lv2", "ZamComp.lv2", "delay-swh.lv2", "comb-swh.lv2",
                                                 "ZamDelay.lv2", "decay-swh.lv2", "dj_eq-swh.lv2", "flanger-swh.lv2" };
    const auto goodFolder = library.folder / "good";
    const auto badFolder = library.folder / "bad";
    fs::create_directories (goodFolder);
    fs::create_directories (badFolder);

    for (const auto& name : goodBundles)
        fs::copy (corpusLv2 (name), goodFolder / name, fs::copy_options::recursive);

    for (const auto* fixture : { "CrashInDynManifest", "HangInDynManifest", "MalformedTurtle" })
        fs::copy (lv2Fixture (fixture), badFolder / (std::string (fixture) + ".lv2"), fs::copy_options::recursive);

    makeHugeTurtleBundle (badFolder / "HugeTurtle.lv2", 64u << 20);

    // What lilv lists of the good bundles: every plug-in URI.
    const auto uris = listingOf ("/usr/bin/lv2ls", "LV2_PATH", goodFolder, library.sandbox.path());
    ASSERT_FALSE (uris.empty());

    Recorder first;
    // A limit that each good bundle's description ends well within on a loaded machine.
    auto options = library.options ("LV2", 20, 128ll << 20);
    const auto log = library.sandbox / "runs.log";
    options.formatScanner = juce::File (countingScanner (library.sandbox.path(), log, FORMAT_SCANNER_PATH).string());
    const auto result = library.run (options, first);
    ASSERT_TRUE (result.stopReason.empty() && result.usageError.empty()) << result.stopReason << result.usageError;
    EXPECT_EQ (first.plan, (std::pair<size_t, size_t> { goodBundles.size() + 4, 0 }));

    std::set<std::string> found;

    for (const auto& name : goodBundles)
    {
        const auto& seen = first.results[name];
        EXPECT_EQ (seen.outcome, "found") << name << ": " << seen.detail;
        EXPECT_EQ (seen.formats, (std::set<std::string> { "LV2" })) << name;
        found.insert (seen.identifiers.begin(), seen.identifiers.end());
        EXPECT_EQ (first.started[name], 1) << name;
    }

    EXPECT_EQ (found, (std::set<std::string> (uris.begin(), uris.end())));
    EXPECT_EQ (first.results["CrashInDynManifest.lv2"].outcome, "crashed") << first.results["CrashInDynManifest.lv2"].detail;
    EXPECT_EQ (first.results["HangInDynManifest.lv2"].outcome, "timedOut") << first.results["HangInDynManifest.lv2"].detail;
    EXPECT_EQ (first.results["HugeTurtle.lv2"].outcome, "outOfMemory") << first.results["HugeTurtle.lv2"].detail;
    EXPECT_EQ (first.results["MalformedTurtle.lv2"].outcome, "nothingFound");
    EXPECT_EQ (first.results["MalformedTurtle.lv2"].detail.rfind ("its Turtle does not parse: manifest.ttl:", 0), 0u)
        << first.results["MalformedTurtle.lv2"].detail;
    EXPECT_TRUE (fs::is_empty (library.temporary)) << "a run left a temporary folder in " << library.temporary;

    // Fewer processes than bundles, and each bad one ended alone in a process of its own.
    const auto runs = readFile (log);
    EXPECT_LT (linesHolding (log, ".lv2"), goodBundles.size() + 4) << runs;

    for (const auto* bad : { "CrashInDynManifest", "HangInDynManifest", "HugeTurtle" })
        EXPECT_NE (runs.find ("LV2 " + (badFolder / bad).string() + ".lv2\n"), std::string::npos) << bad << " alone:\n" << runs;

    // The cache keys each plug-in by its bundle folder.
    EXPECT_EQ (result.cache->found.count ((goodFolder / "mda.lv2").string()), 1u);

    // Unchanged: nothing. A Turtle file of one bundle changed: that bundle alone.
    Recorder second;
    library.run (options, second);
    EXPECT_EQ (second.plan, (std::pair<size_t, size_t> { 0, goodBundles.size() + 4 }));

    {
        std::ofstream manifest (goodFolder / "fomp.lv2" / "manifest.ttl", std::ios::app);
        manifest << "\n# changed\n";
    }

    Recorder third;
    library.run (options, third);
    EXPECT_EQ (third.plan, (std::pair<size_t, size_t> { 1, goodBundles.size() + 3 }));
    EXPECT_EQ (third.results["fomp.lv2"].outcome, "found");
}

// A bundle that holds no plug-in type (presets for another bundle's plug-in) is no failure: it is
// kept as found with none, and not scanned again while it is unchanged. One whose Turtle does not
// parse is a failure that says where, in a batch with the others or alone.
TEST (FormatLibrary, AnLv2BundleOfPresetsIsNoFailureAndBrokenTurtleSaysWhere)
{
    FormatLibrary library;
    const auto folder = library.folder / "lv2";
    fs::create_directories (folder);
    fs::copy (corpusLv2 ("fomp.lv2"), folder / "fomp.lv2", fs::copy_options::recursive);
    fs::copy (lv2Fixture ("MalformedTurtle"), folder / "MalformedTurtle.lv2", fs::copy_options::recursive);
    writeLv2Bundle (folder / "Presets.lv2", {
        { "manifest.ttl", "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
                          "@prefix pset: <http://lv2plug.in/ns/ext/presets#> .\n"
                          "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                          "<urn:brimvax:fixture:preset> a pset:Preset ;\n"
                          "    lv2:appliesTo <http://drobilla.net/plugins/fomp/cs_chorus1> ;\n"
                          "    rdfs:seeAlso <preset.ttl> .\n" },
        { "preset.ttl", "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
                        "<urn:brimvax:fixture:preset> rdfs:label \"Bright\" .\n" } });

    for (const bool alone : { false, true })
    {
        auto options = library.options ("LV2", 20, 512ll << 20);
        options.jobs = alone ? 3 : 1;   // three bundles at three jobs: a process each
        options.cacheFile = brimvax::cacheFileFor ("LV2", juce::File ((library.sandbox / (alone ? "alone.xml" : "batch.xml")).string()));

        Recorder first;
        const auto result = library.run (options, first);
        ASSERT_TRUE (result.stopReason.empty() && result.usageError.empty()) << result.stopReason << result.usageError;

        const auto& presets = first.results["Presets.lv2"];
        EXPECT_EQ (presets.outcome, "found") << alone << ": " << presets.detail;
        EXPECT_TRUE (presets.identifiers.empty());
        EXPECT_EQ (first.results["fomp.lv2"].outcome, "found") << first.results["fomp.lv2"].detail;
        EXPECT_FALSE (first.results["fomp.lv2"].identifiers.empty());

        const auto& broken = first.results["MalformedTurtle.lv2"];
        EXPECT_EQ (broken.outcome, "nothingFound") << alone;
        EXPECT_EQ (broken.detail.rfind ("its Turtle does not parse: manifest.ttl:", 0), 0u) << broken.detail;

        EXPECT_EQ (result.cache->failures.count ((folder / "Presets.lv2").string()), 0u);
        EXPECT_EQ (result.cache->found.count ((folder / "Presets.lv2").string()), 1u);

        Recorder second;
        library.run (options, second);
        EXPECT_EQ (second.plan, (std::pair<size_t, size_t> { 0, 3 })) << alone << " " << testing::PrintToString (second.started);
    }
}

// A LADSPA library that the system's loader refuses gives the format nothing: the load check
// says what it needs, and that is the failure's reason, as for a VST3 binary. (The binary is a
// VST3 plug-in's, without LADSPA's entry point: found in a folder that is not one of LADSPA's
// own, it is taken for any shared library and left alone; given itself, it is scanned.)
TEST (FormatLibrary, ALadspaLibraryThatCannotLoadHereSaysWhatItNeeds)
{
    FormatLibrary library;
    const auto binary = fixtureBundle ("NeedsAbsentLibrary") / "Contents" / machineFolder() / "NeedsAbsentLibrary.so";
    ASSERT_TRUE (fs::exists (binary)) << binary;
    const auto unloadable = library.add (binary, "NeedsAbsentLibrary.so");
    library.add (corpusLadspa ("amp.so"));

    Recorder walked;
    library.run (library.options ("LADSPA", 30, 256ll << 20), walked);
    EXPECT_EQ (walked.plan, (std::pair<size_t, size_t> { 1, 0 })) << "only amp.so is a LADSPA library in a folder of any kind";

    Recorder recorder;
    auto options = library.options ("LADSPA", 30, 256ll << 20);
    options.paths.push_back (unloadable.string());
    const auto result = library.run (options, recorder);
    const auto& seen = recorder.results["NeedsAbsentLibrary.so"];
    EXPECT_EQ (seen.outcome, "cannotLoad") << seen.detail;
    EXPECT_NE (seen.detail.find ("libbrimvax_absent.so"), std::string::npos) << seen.detail;
    EXPECT_EQ (result.cache->failures.at (unloadable.string()).facts.needs.size(), 1u);
    EXPECT_EQ (walked.results["amp.so"].outcome, "found");
    EXPECT_EQ (recorder.plan, (std::pair<size_t, size_t> { 1, 1 }));
}

// Of several bundles with one plug-in URI, the copy a JUCE host loads: the highest version
// (MINOR.MICRO, both given), then the first its format reads (a default folder's before any
// other, then by the folder that holds the bundle, then by the bundle), and the other copies'
// reason says which and why.
TEST (FormatLibrary, TheCopyOfAnLv2PluginThatHostsLoadIsTheNewestThenTheFirstRead)
{
    const std::vector<std::string> defaults { "/home/u/.lv2", "/usr/local/lib/lv2", "/usr/lib/lv2" };

    struct Case
    {
        const char* what;
        std::vector<brimvax::Lv2Copy> copies;
        size_t loaded;
        const char* otherReason;   // of copies[loaded == 0 ? 1 : 0]
    };

    const Case cases[] {
        { "a newer version in a later folder", { { "/home/u/.lv2/x.lv2", "2.0" }, { "/usr/lib/lv2/x.lv2", "2.4" } }, 1, "newer" },
        { "micro decides", { { "/usr/lib/lv2/x.lv2", "1.10" }, { "/usr/lib/lv2/y.lv2", "1.9" } }, 0, "newer" },
        { "the same version: the folder first by path", { { "/usr/local/lib/lv2/x.lv2", "1.0" }, { "/home/u/.lv2/x.lv2", "1.0" } }, 1, "first" },
        { "no version is 0.0", { { "/home/u/.lv2/x.lv2", "" }, { "/usr/lib/lv2/x.lv2", "0.1" } }, 1, "newer" },
        { "one number alone is 0.0", { { "/home/u/.lv2/x.lv2", "0.0" }, { "/usr/lib/lv2/x.lv2", "5" } }, 0, "first" },
        { "a default folder before another", { { "/opt/a/x.lv2", "1.0" }, { "/usr/lib/lv2/x.lv2", "1.0" } }, 1, "first" },
        { "the same folder: by the bundle", { { "/usr/lib/lv2/b.lv2", "1.0" }, { "/usr/lib/lv2/a.lv2", "1.0" } }, 1, "first" },
        { "a nested folder after its parent", { { "/usr/lib/lv2/sub/a.lv2", "1.0" }, { "/usr/lib/lv2/z.lv2", "1.0" } }, 1, "first" },
        { "a name that only starts like a default", { { "/usr/lib/lv2x/a.lv2", "1.0" }, { "/usr/lib/lv2/z.lv2", "1.0" } }, 1, "first" },
    };

    for (const auto& c : cases)
    {
        const auto loaded = brimvax::copyHostsLoad (c.copies, defaults);
        EXPECT_EQ (loaded, c.loaded) << c.what;
        const auto& other = c.copies[loaded == 0 ? 1 : 0];
        const auto expected = "the same plug-in as " + c.copies[loaded].bundle + ", which hosts load: "
                            + (std::string (c.otherReason) == "newer" ? "it is a newer version" : "it comes first in the folders they read");
        EXPECT_EQ (brimvax::copyReason (c.copies[loaded], other), expected) << c.what;
    }
}

// The binaries the host reads from a manifest: each lv2:Plugin's, through prefixes, the base and
// relative or escaped names; a UI's binary and a subject of no plug-in class are none; what comes
// after a syntax error is not read.
TEST (FormatLibrary, TheBinaryOfEachLv2PluginIsReadFromItsManifest)
{
    const std::string prefixes = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n@prefix ui: <http://lv2plug.in/ns/extensions/ui#> .\n";

    struct Case
    {
        const char* what;
        std::string turtle;
        std::unordered_map<std::string, std::string> binaries;
    };

    const Case cases[] {
        { "one plug-in", prefixes + "<urn:a> a lv2:Plugin ; lv2:binary <a.so> .\n", { { "urn:a", "/b/x.lv2/a.so" } } },
        { "two, one binary", prefixes + "<urn:a> a lv2:Plugin ; lv2:binary <p.so> .\n<urn:b> lv2:binary <p.so> ; a lv2:Plugin .\n",
          { { "urn:a", "/b/x.lv2/p.so" }, { "urn:b", "/b/x.lv2/p.so" } } },
        { "a UI's binary", prefixes + "<urn:a> a lv2:Plugin ; lv2:binary <a.so> .\n<urn:u> a ui:X11UI ; lv2:binary <u.so> ; ui:binary <u.so> .\n",
          { { "urn:a", "/b/x.lv2/a.so" } } },
        { "no class", prefixes + "<urn:a> lv2:binary <a.so> .\n", {} },
        { "full names, a base and an escape", "@base <file:///elsewhere/> .\n<urn:a> a <http://lv2plug.in/ns/lv2core#Plugin> ;"
          " <http://lv2plug.in/ns/lv2core#binary> <my%20a.so> .\n", { { "urn:a", "/elsewhere/my a.so" } } },
        { "after a syntax error", prefixes + "<urn:a> a lv2:Plugin ; lv2:binary <a.so> .\n<urn:b> a lv2:Plugin ; lv2:binary \"b.so .\n"
          "<urn:c> a lv2:Plugin ; lv2:binary <c.so> .\n", { { "urn:a", "/b/x.lv2/a.so" } } },
        { "not a file", prefixes + "<urn:a> a lv2:Plugin ; lv2:binary <http://example.org/a.so> .\n", {} },
    };

    for (const auto& c : cases)
        EXPECT_EQ (brimvax::pluginBinariesIn (c.turtle, "/b/x.lv2"), c.binaries) << c.what;
}

// An LV2 bundle is found only when its plug-ins' binaries load here: one whose binary needs a
// library that is not installed is cannotLoad, its reason naming it, as a VST3 bundle's is; the
// binary of its UI is no plug-in's, and one that cannot load leaves the bundle found.
TEST (FormatLibrary, AnLv2BundleWhosePluginBinaryCannotLoadHereSaysWhatItNeeds)
{
    FormatLibrary library;
    const auto unloadable = fixtureBundle ("NeedsAbsentLibrary") / "Contents/x86_64-linux/NeedsAbsentLibrary.so";
    ASSERT_TRUE (fs::exists (unloadable)) << unloadable;

    // Copies of amp-swh.lv2, each plug-in under a URI of its own.
    const auto copy = [&] (const std::string& name)
    {
        const auto bundle = library.add (corpusLv2 ("amp-swh.lv2"), name);

        for (const auto* file : { "manifest.ttl", "plugin.ttl" })
        {
            auto text = readFile (bundle / file);
            text.replace (text.find ("swh:amp a"), 7, "swh:amp" + std::to_string (name.size()));
            writeFile (bundle / file, text);
        }

        return bundle;
    };

    library.add (corpusLv2 ("amp-swh.lv2"));
    const auto broken = copy ("Broken.lv2");
    fs::copy_file (unloadable, broken / "plugin-linux.so", fs::copy_options::overwrite_existing);
    const auto withUi = copy ("WithTheUi.lv2");
    fs::copy_file (unloadable, withUi / "ui.so");
    std::ofstream (withUi / "manifest.ttl", std::ios::app)
        << "\n<urn:brimvax:fixture:ui> a <http://lv2plug.in/ns/extensions/ui#X11UI> ;\n"
           "  <http://lv2plug.in/ns/extensions/ui#binary> <ui.so> ;\n  :binary <ui.so> .\n";

    Recorder recorder;
    const auto result = library.run (library.options ("LV2", 30, 256ll << 20), recorder);
    ASSERT_TRUE (result.stopReason.empty()) << result.stopReason;

    const auto& seen = recorder.results["Broken.lv2"];
    EXPECT_EQ (seen.outcome, "cannotLoad") << seen.detail;
    EXPECT_NE (seen.detail.find ("libbrimvax_absent.so"), std::string::npos) << seen.detail;
    EXPECT_EQ (result.cache->failures.at (broken.string()).facts.needs.size(), 1u);
    EXPECT_EQ (recorder.results["amp-swh.lv2"].outcome, "found") << recorder.results["amp-swh.lv2"].detail;
    EXPECT_EQ (recorder.results["WithTheUi.lv2"].outcome, "found") << recorder.results["WithTheUi.lv2"].detail;
}

// A dynamic manifest that hangs runs in a process of its own: a skip ends that one at once, while
// the batch of the others goes on, and nothing of it is kept, so the next run scans it again.
TEST (FormatLibrary, ASkipEndsALv2BundleThatHangsAloneAndTheNextRunScansItAgain)
{
    FormatLibrary library;
    const auto hang = library.add (lv2Fixture ("HangInDynManifest"));

    for (const auto* name : { "fomp.lv2", "amp-swh.lv2", "mda.lv2" })
        library.add (corpusLv2 (name));

    Recorder recorder;
    LibraryScan scan (library.options ("LV2", 600, 0), &recorder);
    auto running = std::async (std::launch::async, [&] { return scan.run(); });

    const auto runsOnHang = [&]
    {
        for (int i = 0; i < 6000; ++i)
        {
            for (const auto child : childrenOf (getpid()))
                if (readFile ("/proc/" + std::to_string (child) + "/cmdline").find ("HangInDynManifest") != std::string::npos)
                    return true;

            std::this_thread::sleep_for (std::chrono::milliseconds (10));
        }

        return false;
    };

    ASSERT_TRUE (runsOnHang());
    scan.skip (hang.string());
    ASSERT_EQ (running.wait_for (std::chrono::seconds (120)), std::future_status::ready) << "the skip did not end the hanging scan";
    const auto result = running.get();

    EXPECT_EQ (recorder.skipped, (std::set<std::string> { "HangInDynManifest.lv2" }));
    EXPECT_EQ (recorder.results.count ("HangInDynManifest.lv2"), 0u);

    for (const auto* name : { "fomp.lv2", "amp-swh.lv2", "mda.lv2" })
        EXPECT_EQ (recorder.results[name].outcome, "found") << name;

    EXPECT_EQ (result.cache->failures.count (hang.string()), 0u);
    EXPECT_EQ (result.cache->found.count (hang.string()), 0u);

    // The next run scans it again; a stop ends that run, and keeps nothing of the bundle either.
    Recorder next;
    LibraryScan again (library.options ("LV2", 600, 0), &next);
    auto rerun = std::async (std::launch::async, [&] { return again.run(); });
    ASSERT_TRUE (runsOnHang());
    again.stop();
    ASSERT_EQ (rerun.wait_for (std::chrono::seconds (120)), std::future_status::ready) << "the stop did not end the run";
    EXPECT_EQ (next.plan, (std::pair<size_t, size_t> { 1, 3 }));
    EXPECT_TRUE (rerun.get().cache->failures.empty());
}

// An LV2 bundle is a folder with a manifest.ttl: one whose manifest is removed (a package removed,
// the folder left for a file that was not the package's) holds no plug-in any more, and what the
// cache knew of it is forgotten, as of a bundle removed whole.
TEST (FormatLibrary, AnLv2FolderThatLostItsManifestIsForgotten)
{
    FormatLibrary library;
    const auto bundle = library.add (corpusLv2 ("mda.lv2"));
    library.add (corpusLv2 ("fomp.lv2"));
    const auto options = library.options ("LV2", 30, 0);

    Recorder first;
    ASSERT_EQ (library.run (options, first).cache->found.count (bundle.string()), 1u);

    fs::remove (bundle / "manifest.ttl");
    Recorder second;
    const auto result = library.run (options, second);
    EXPECT_EQ (result.cache->found.count (bundle.string()), 0u);
    EXPECT_EQ (result.cache->fingerprints.count (bundle.string()), 0u);
    EXPECT_EQ (result.removed, 1u);
}

// The LV2 format reads its default folders as they are spelled (HOME through a link, as where
// /home is one; a bundle in ~/.lv2 that is a link to one elsewhere), and describes a bundle only
// under the spelling it read it by; the engine names each bundle by its real folder. Both are
// found, under their real folders.
TEST (FormatLibrary, Lv2BundlesInADefaultFolderReachedThroughLinksAreFound)
{
    FormatLibrary library;
    const auto realHome = library.sandbox / "home";
    const auto linkedHome = library.sandbox / "home-link";
    fs::create_directories (realHome / ".lv2");
    fs::create_directory_symlink (realHome, linkedHome);
    const EnvironmentVariable home { "HOME", linkedHome.string() };

    fs::copy (corpusLv2 ("mda.lv2"), realHome / ".lv2" / "mda.lv2", fs::copy_options::recursive);
    const auto elsewhere = library.add (corpusLv2 ("fomp.lv2"));
    fs::create_directory_symlink (elsewhere, realHome / ".lv2" / "fomp.lv2");

    Recorder recorder;
    auto options = library.options ("LV2", 30, 0);
    options.paths = { (linkedHome / ".lv2").string() };
    const auto result = library.run (options, recorder);
    ASSERT_TRUE (result.stopReason.empty() && result.usageError.empty()) << result.stopReason << result.usageError;

    for (const auto* name : { "mda.lv2", "fomp.lv2" })
        EXPECT_EQ (recorder.results[name].outcome, "found") << name << ": " << recorder.results[name].detail;

    EXPECT_EQ (result.cache->found.count ((fs::canonical (realHome) / ".lv2/mda.lv2").string()), 1u);
    EXPECT_EQ (result.cache->found.count (elsewhere.string()), 1u);
}

// An LV2 bundle's fingerprint takes each of its files once, whatever links lead back into it: a
// link to the bundle itself, or to a folder above it, is no more files. Its files are the
// plug-in's to name, and the fingerprint is taken at every run, unchanged ones included.
TEST (FormatLibrary, AnLv2BundlesFingerprintTakesEachFileOnceThroughLinks)
{
    Sandbox sandbox;
    const auto bundle = sandbox / "Loops.lv2";
    fs::create_directories (bundle / "sub");
    writeFile (bundle / "manifest.ttl", std::string (10, 'm'));
    writeFile (bundle / "plugin.ttl", std::string (20, 'p'));
    writeFile (bundle / "sub/plugin.so", std::string (30, 's'));

    const auto before = brimvax::fingerprintOf ("LV2", bundle.string());
    ASSERT_TRUE (before.parts[brimvax::Fingerprint::binary].has_value());
    EXPECT_EQ (before.parts[brimvax::Fingerprint::binary]->size, 60);

    // Back into the bundle, and from the subfolder to the bundle and to the folder above it.
    fs::create_directory_symlink (".", bundle / "self");
    fs::create_directory_symlink ("..", bundle / "sub/up");
    fs::create_directory_symlink ("../..", bundle / "sub/top");

    const auto after = brimvax::fingerprintOf ("LV2", bundle.string());
    ASSERT_TRUE (after.parts[brimvax::Fingerprint::binary].has_value());
    EXPECT_EQ (after.parts[brimvax::Fingerprint::binary]->size, 60);
}

// The folders a format's path variable names, as JUCE's formats read it: absolute entries, and
// "~" at the start of one for HOME (a value written in quotes, or by a tool that does not expand
// it, keeps it); an empty or relative entry is none.
TEST (FormatLibrary, StandardFoldersFollowThePathVariablesAsTheFormatsReadThem)
{
    const EnvironmentVariable home { "HOME", "/home/someone" };
    const auto* root = getpwnam ("root");
    ASSERT_NE (root, nullptr);
    const std::string rootHome = root->pw_dir;

    struct Case
    {
        const char* format;
        std::optional<std::string> value;
        std::vector<std::string> folders;
    };

    const Case cases[] {
        { "LV2", std::nullopt, { "/home/someone/.lv2", "/usr/local/lib/lv2", "/usr/lib/lv2", "/usr/lib/x86_64-linux-gnu/lv2" } },
        { "LV2", "/a:/b/", { "/a", "/b/" } },
        { "LV2", "~/.lv2:/usr/lib/lv2", { "/home/someone/.lv2", "/usr/lib/lv2" } },
        { "LV2", "~::relative/x:/c", { "/home/someone", fs::current_path().string() + "/relative/x", "/c" } },
        { "LV2", "~root/lv2:~no-such-user-here/lv2", { rootHome + "/lv2" } },
        { "LADSPA", "~/ladspa:/usr/lib/ladspa", { "/home/someone/ladspa", "/usr/lib/ladspa" } },
    };

    for (const auto& c : cases)
    {
        const EnvironmentVariable variable { c.format == std::string ("LV2") ? "LV2_PATH" : "LADSPA_PATH", c.value };
        EXPECT_EQ (brimvax::standardFoldersFor (c.format), c.folders) << c.format << " " << c.value.value_or ("(unset)");
    }
}

// LADSPA's and LV2's scanners get the run's folders, then the standard ones, as LADSPA_PATH or
// LV2_PATH; VST3's get nothing.
TEST (FormatLibrary, TheSearchPathOfARunsScannersIsItsFoldersThenTheStandardOnes)
{
    const EnvironmentVariable home { "HOME", "/home/someone" };

    struct Case
    {
        const char* format;
        std::optional<std::string> value;        // LADSPA_PATH or LV2_PATH of the host
        std::vector<std::string> folders;        // the run's
        std::vector<std::string> entries;
    };

    const Case cases[] {
        { "LADSPA", std::nullopt, {}, { "LADSPA_PATH=/home/someone/.ladspa:/usr/local/lib/ladspa:/usr/lib/ladspa:/usr/lib/x86_64-linux-gnu/ladspa" } },
        { "LADSPA", "/x", { "/opt/a", "/opt/b", "/opt/a" }, { "LADSPA_PATH=/opt/a:/opt/b:/x" } },
        { "LADSPA", "/x", { "/x", "/odd:name", "" }, { "LADSPA_PATH=/x" } },
        { "LV2", "/x", { "/opt/a" }, { "LV2_PATH=/opt/a:/x" } },
        { "LV2", std::nullopt, { "/opt/a", "/home/someone/.lv2" }, { "LV2_PATH=/opt/a:/home/someone/.lv2:/usr/local/lib/lv2:/usr/lib/lv2:/usr/lib/x86_64-linux-gnu/lv2" } },
        { "VST3", std::nullopt, { "/opt/a" }, {} },
    };

    for (const auto& c : cases)
    {
        const EnvironmentVariable variable { c.format == std::string ("LV2") ? "LV2_PATH" : "LADSPA_PATH", c.value };
        EXPECT_EQ (brimvax::searchPathEntriesFor (c.format, c.folders), c.entries) << c.format << " " << c.value.value_or ("(unset)");
    }
}

// A LADSPA plug-in that finds its data through LADSPA_PATH, as blop's oscillators find their
// wavetables, is found when its folder is scanned, or it is given alone, with no LADSPA_PATH set:
// the scanner gets the run's folders. Without its data it gives nothing, to show that it needs them.
TEST (FormatLibrary, ALadspaPluginFindsItsDataInTheFoldersOfTheRun)
{
    FormatLibrary library;
    const auto plugin = library.add (ladspaFixture ("DataOnPath"));
    const auto options = library.options ("LADSPA", 30, 256ll << 20);

    Recorder without;
    library.run (options, without);
    EXPECT_EQ (without.results["DataOnPath.so"].outcome, "nothingFound") << without.results["DataOnPath.so"].detail;

    writeFile (library.folder / "fixture_files/table", "data");

    for (const auto& paths : { std::vector<std::string> { library.folder.string() }, std::vector<std::string> { plugin.string() } })
    {
        auto given = options;
        given.paths = paths;
        given.scope = brimvax::ScanScope::everything;
        Recorder with;
        library.run (given, with);
        EXPECT_EQ (with.results["DataOnPath.so"].outcome, "found") << paths[0] << ": " << with.results["DataOnPath.so"].detail;
    }
}

// A batch whose exit status does not match what it wrote (plug-in code that exits with the
// program's "nothing found" after the first report) ended early: the bundles after that report
// are scanned again, and found, not kept as holding nothing.
TEST (FormatLibrary, AnLv2BatchThatExitsAsIfItHadFinishedAfterItsFirstReportIsScannedAgain)
{
    FormatLibrary library;
    const std::vector<std::string> names { "fomp.lv2", "amp-swh.lv2", "mda.lv2", "ZamComp.lv2" };

    for (const auto& name : names)
        library.add (corpusLv2 (name));

    // Given more than two paths (the probe gives two), it describes the first alone and exits with status 3.
    const auto script = library.sandbox / "exits-early";
    writeFile (script, "#!/bin/sh\nif [ $# -gt 3 ]; then '" + std::string (FORMAT_SCANNER_PATH) + "' \"$1\" \"$2\"; exit 3; fi\n"
                       "exec '" + std::string (FORMAT_SCANNER_PATH) + "' \"$@\"\n");
    fs::permissions (script, fs::perms::owner_all);

    auto options = library.options ("LV2", 30, 0);
    options.jobs = 1;
    options.formatScanner = juce::File (script.string());
    Recorder recorder;
    library.run (options, recorder);

    for (const auto& name : names)
        EXPECT_EQ (recorder.results[name].outcome, "found") << name << ": " << recorder.results[name].detail;
}

// A skip of one bundle in a batch of several ends the batch's process at once: the bundle is kept
// as skipped (not cached), those reported before it keep their results, and those after it are
// scanned again without it. Each bundle is said to the listener once. (The batch hangs at the
// bundle named "Stuck", as a bundle whose Turtle cannot be read in time would.)
TEST (FormatLibrary, ASkipOfABundleInABatchEndsTheBatchAndTheRestAreScannedAgainWithoutIt)
{
    FormatLibrary library;
    const std::vector<std::pair<std::string, std::string>> bundles { { "fomp.lv2", "1-fomp.lv2" }, { "amp-swh.lv2", "2-amp.lv2" },
                                                                     { "mda.lv2", "3-Stuck.lv2" }, { "ZamComp.lv2", "4-zamcomp.lv2" },
                                                                     { "delay-swh.lv2", "5-delay.lv2" } };

    for (const auto& [from, name] : bundles)
        library.add (corpusLv2 (from), name);

    const auto log = library.sandbox / "runs.log";
    const auto stuckMark = library.sandbox / "at-stuck";
    auto options = library.options ("LV2", 600, 0);
    options.jobs = 1;
    options.formatScanner = juce::File (batchScanner (library.sandbox.path(), log,
                                                      "for bundle in \"$@\"; do\n  case \"$bundle\" in *Stuck*) : > '" + stuckMark.string()
                                                          + "'; exec sleep 600;; esac\n  \"$scanner\" \"$format\" \"$bundle\"\ndone\n").string());

    Recorder recorder;
    LibraryScan scan (options, &recorder);
    auto running = std::async (std::launch::async, [&] { return scan.run(); });

    for (int i = 0; i < 6000 && ! fs::exists (stuckMark); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    ASSERT_TRUE (fs::exists (stuckMark)) << readFile (log);
    scan.skip ((library.folder / "3-Stuck.lv2").string());
    const bool ended = running.wait_for (std::chrono::seconds (120)) == std::future_status::ready;

    if (! ended)
        scan.stop();

    ASSERT_TRUE (ended) << "the skip did not end the batch's process";
    const auto result = running.get();

    EXPECT_EQ (recorder.skipped, (std::set<std::string> { "3-Stuck.lv2" }));
    EXPECT_EQ (recorder.results.count ("3-Stuck.lv2"), 0u);
    EXPECT_EQ (result.cache->failures.count ((library.folder / "3-Stuck.lv2").string()), 0u);
    EXPECT_EQ (result.cache->found.count ((library.folder / "3-Stuck.lv2").string()), 0u);

    for (const auto& [from, name] : bundles)
    {
        EXPECT_EQ (recorder.started[name], 1) << name;

        if (name != "3-Stuck.lv2")
        {
            EXPECT_EQ (recorder.results[name].outcome, "found") << name << ": " << recorder.results[name].detail;
        }
    }

    // The batch, then those after the skipped bundle in one process: the two reported before it
    // are not scanned again.
    const auto folder = library.folder.string() + "/";
    std::string batches;

    for (const auto& line : { "LV2 " + folder + "1-fomp.lv2 " + folder + "2-amp.lv2 " + folder + "3-Stuck.lv2 " + folder + "4-zamcomp.lv2 "
                                  + folder + "5-delay.lv2",
                              "LV2 " + folder + "4-zamcomp.lv2 " + folder + "5-delay.lv2" })
        batches += line + "\n";

    const auto runs = readFile (log);
    EXPECT_EQ (runs.substr (runs.find ("LV2 " + folder)), batches);
}

// The time limit holds for each bundle of a batch, counted from the run's start or its latest
// report that counts: a batch of healthy bundles that takes longer than one limit in all is not
// cut, and runs once. One that goes on writing reports that do not count (the same bundle again,
// a bundle it was not given) after its first is ended one limit after that report, and the rest
// are scanned alone.
TEST (FormatLibrary, TheTimeLimitOfAnLv2BatchCountsFromItsLatestReportThatCounts)
{
    FormatLibrary library;
    const std::vector<std::string> names { "fomp.lv2", "amp-swh.lv2", "mda.lv2", "ZamComp.lv2", "delay-swh.lv2", "comb-swh.lv2" };

    for (const auto& name : names)
        library.add (corpusLv2 (name));

    const auto elsewhere = library.sandbox / "elsewhere.lv2";
    fs::copy (corpusLv2 ("decay-swh.lv2"), elsewhere, fs::copy_options::recursive);

    struct Case
    {
        const char* label;
        std::string batch;
        size_t runs;   // the processes given bundles of the folder
    };

    const auto forever = [] (const std::string& again)
    {
        return "\"$scanner\" \"$format\" \"$1\"\nwhile :; do\n  \"$scanner\" \"$format\" " + again + "\n  sleep 0.1\ndone\n";
    };

    const Case cases[] {
        { "healthy, 1.5 s a bundle",                  eachBundleWithAPause ("1.5"),             1 },
        { "its first bundle's report again, forever", forever ("\"$1\""),                     names.size() },
        { "reports for a bundle not given, forever",  forever ("'" + elsewhere.string() + "'"), names.size() },
    };

    for (const auto& c : cases)
    {
        const auto run = std::to_string (&c - cases);
        const auto log = library.sandbox / (run + ".log");
        // Six bundles at 1.5 s take longer than one limit in all; each one's description and pause
        // end well within it on a loaded machine.
        auto options = library.options ("LV2", 8, 0);
        options.jobs = 1;
        options.cacheFile = brimvax::cacheFileFor ("LV2", juce::File ((library.sandbox / (run + ".xml")).string()));
        options.formatScanner = juce::File (batchScanner (library.sandbox.path(), log, c.batch).string());

        Recorder recorder;
        LibraryScan scan (options, &recorder);
        auto running = std::async (std::launch::async, [&] { return scan.run(); });
        const bool ended = running.wait_for (std::chrono::seconds (120)) == std::future_status::ready;

        if (! ended)
            scan.stop();

        ASSERT_TRUE (ended) << c.label << ": the batch was not ended";
        running.get();

        for (const auto& name : names)
            EXPECT_EQ (recorder.results[name].outcome, "found") << c.label << ": " << name << ": " << recorder.results[name].detail;

        EXPECT_EQ (linesHolding (log, library.folder.string()), c.runs) << c.label << ":\n" << readFile (log);
    }
}

// A dynamic manifest in a standard folder runs in no LV2 process: the format scanner reads only
// the bundles it is given. The run goes on, the bundles given are found, the probe passes, and
// nothing is left in the temporary folder.
TEST (FormatLibrary, AFaultInAStandardLv2FolderTouchesNoRun)
{
    for (const auto* fixture : { "HangInDynManifest", "ExitInDynManifest" })
    {
        FormatLibrary library;
        fs::create_directories (library.sandbox / ".lv2");
        fs::copy (lv2Fixture (fixture), library.sandbox / ".lv2" / (std::string (fixture) + ".lv2"), fs::copy_options::recursive);
        library.add (corpusLv2 ("fomp.lv2"));

        Recorder recorder;
        const auto result = library.run (library.options ("LV2", 2, 0), recorder);

        EXPECT_EQ (result.stopReason, "") << fixture;
        EXPECT_EQ (recorder.results["fomp.lv2"].outcome, "found") << fixture << ": " << recorder.results["fomp.lv2"].detail;
        EXPECT_TRUE (result.cache->failures.empty()) << fixture;
        EXPECT_TRUE (fs::is_empty (library.temporary)) << fixture << ": a temporary folder left in " << library.temporary;
    }
}

// A program that fails only the probe's step without arguments, which makes no LV2 format, is
// the one at fault: the reason says so, and blames no folder of LV2's.
TEST (FormatLibrary, AFormatScannerThatFailsWithoutArgumentsIsTheOneBlamed)
{
    FormatLibrary library;
    library.add (corpusLv2 ("fomp.lv2"));
    const auto script = library.sandbox / "no-usage";
    writeFile (script, "#!/bin/sh\n[ $# -eq 0 ] && exit 3\nexec '" + std::string (FORMAT_SCANNER_PATH) + "' \"$@\"\n");
    fs::permissions (script, fs::perms::owner_all);

    auto options = library.options ("LV2", 10, 0);
    options.formatScanner = juce::File (script.string());
    Recorder recorder;
    const auto result = library.run (options, recorder);

    EXPECT_EQ (result.stopReason, "cannot scan with " + script.string() + ": run without arguments, it exited with status 3 and printed nothing"
                                  " (expected: status 1, the usage line on standard error)");
    EXPECT_TRUE (recorder.results.empty());
}

// Pure: which reports of a batch's run count, and how far they show the batch described.
TEST (BatchReports, TakeOnlyReportsOfLaterBundlesInTheOrderGiven)
{
    const auto report = [] (const std::string& path, const std::string& format = "LV2")
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PluginList path=\"" + path + "\">\n  <PLUGIN name=\"P\" format=\"" + format
             + "\" category=\"Plugin\" manufacturer=\"M\" version=\"1\" file=\"urn:p:" + path + "\" uniqueId=\"1\" isInstrument=\"0\""
               " fileTime=\"0\" infoUpdateTime=\"0\" numInputs=\"1\" numOutputs=\"1\" isShell=\"0\" hasARAExtension=\"0\" uid=\"1\"/>\n</PluginList>\n";
    };

    struct Case
    {
        const char* label;
        std::vector<std::string> reports;
        size_t described;
        std::vector<bool> reported;
        std::vector<bool> counted;   // what add said of each report: the time limit begins again at one that counts
    };

    const Case cases[] {
        { "in order",                          { report ("/a"), report ("/b"), report ("/c") }, 3, { true, true, true },    { true, true, true } },
        { "one holds nothing",                 { report ("/a"), report ("/c") },                3, { true, false, true },   { true, true } },
        { "ended after the first",             { report ("/a") },                               1, { true, false, false },  { true } },
        { "a report for an earlier bundle",    { report ("/b"), report ("/a") },                2, { false, true, false },  { true, false } },
        { "the same bundle twice",             { report ("/a"), report ("/a") },                1, { true, false, false },  { true, false } },
        { "a path not given",                  { report ("/elsewhere") },                       0, { false, false, false }, { false } },
        { "another format",                    { report ("/a", "VST3") },                       0, { false, false, false }, { false } },
        { "not a report",                      { "<PluginList path=\"/a\"><x>" },               0, { false, false, false }, { false } },
    };

    for (const auto& c : cases)
    {
        brimvax::BatchReports reports ({ "/a", "/b", "/c" });

        for (size_t i = 0; i < c.reports.size(); ++i)
            EXPECT_EQ (reports.add (c.reports[i], (double) i), c.counted[i]) << c.label << ": report " << i;

        EXPECT_EQ (reports.described(), c.described) << c.label;
        EXPECT_FALSE (reports.overflowed()) << c.label;

        for (size_t i = 0; i < 3; ++i)
            EXPECT_EQ (reports.reportOf (i).has_value(), c.reported[i]) << c.label << ": bundle " << i;
    }

    // A process's reports together are bounded as one report is: plug-in code that prints a large
    // report for each bundle after its own takes no more of the host's memory in a batch than
    // alone. Past the bound, nothing more is taken, and the batch counts as ended there.
    brimvax::BatchReports bounded ({ "/a", "/b", "/c" }, report ("/a").size() + report ("/b").size());

    for (const auto* path : { "/a", "/b", "/c" })
        EXPECT_EQ (bounded.add (report (path), 0), path != std::string ("/c")) << path;

    EXPECT_EQ (bounded.described(), 2u);
    EXPECT_TRUE (bounded.overflowed());
    EXPECT_FALSE (bounded.reportOf (2).has_value());
}

// Which bundles get a process of their own, from their manifest.ttl as written: lilv reads an
// IRI spelt with escapes as the one it spells, so an escape is taken to hide the name; one
// that cannot be read to tell (none, a pipe in its place, too large) may run code too.
TEST (BatchReports, ABundleWhoseManifestMayNameADynamicManifestRunsAlone)
{
    Sandbox sandbox;
    const std::string plain = "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n<urn:x> a lv2:Plugin ; lv2:binary <x.so> .\n";

    struct Case
    {
        const char* label;
        std::optional<std::string> manifest;   // none: no manifest.ttl
        bool alone;
    };

    const Case cases[] {
        { "a plain manifest",              plain,                                                                          false },
        { "a prefixed name",               "@prefix dman: <http://lv2plug.in/ns/ext/dynmanifest#> .\n<urn:x> a dman:DynManifest .\n", true },
        { "the name spelt with escapes",   "<urn:x> a <http://lv2plug.in/ns/ext/dyn\\u006Danifest#Dyn\\u004Danifest> .\n",   true },
        { "a long escape",                 "<urn:x> a <http://lv2plug.in/ns/ext/dyn\\U0000006Danifest#Dyn\\U0000004Danifest> .\n",      true },
        { "no manifest",                   std::nullopt,                                                                   true },
        { "a manifest too large to read",  plain + std::string (4u << 20, '#'),                                            true },
    };

    for (const auto& c : cases)
    {
        const auto bundle = sandbox / (std::string (c.label) + ".lv2");
        fs::create_directories (bundle);

        if (c.manifest)
            writeFile (bundle / "manifest.ttl", *c.manifest);

        EXPECT_EQ (brimvax::mayHaveDynamicManifest (bundle.string()), c.alone) << c.label;
    }

    // A pipe in its place is not waited on.
    const auto piped = sandbox / "piped.lv2";
    fs::create_directories (piped);
    ASSERT_EQ (mkfifo ((piped / "manifest.ttl").c_str(), 0600), 0);
    EXPECT_TRUE (brimvax::mayHaveDynamicManifest (piped.string()));
}

// Pure: the first batches, by whether a bundle may run code as it is read.
TEST (BatchReports, FirstBatchesGiveEachBundleThatRunsCodeAProcessAndShareTheRestAmongTheJobs)
{
    std::vector<std::string> bundles;

    for (int i = 0; i < 450; ++i)
        bundles.push_back ("/b" + std::to_string (i));

    const auto runsCode = [] (const std::string& b) { return b == "/b7" || b == "/b300"; };

    struct Case { int jobs; size_t count; std::vector<size_t> sizes; };

    for (const auto& c : { Case { 1, 5, { 1, 1, 150, 150, 148 } }, Case { 4, 6, { 1, 1, 112, 112, 112, 112 } } })
    {
        const auto batches = brimvax::firstBatches (bundles, c.jobs, runsCode);
        std::vector<size_t> sizes;
        size_t total = 0;

        for (const auto& b : batches)
        {
            sizes.push_back (b.size());
            total += b.size();
            EXPECT_LE (b.size(), brimvax::largestBatch);
        }

        EXPECT_EQ (sizes, c.sizes) << "jobs " << c.jobs;
        EXPECT_EQ (total, bundles.size());
        EXPECT_EQ (batches[0], std::vector<std::string> { "/b7" });
    }

    // Long paths: a batch ends before its command line passes the bound, whatever its count.
    std::vector<std::string> longPaths;

    for (int i = 0; i < 100; ++i)
        longPaths.push_back ("/" + std::string (2000, 'x') + std::to_string (i));

    for (const auto& b : brimvax::firstBatches (longPaths, 1, [] (const std::string&) { return false; }))
    {
        size_t bytes = 0;

        for (const auto& path : b)
            bytes += path.size() + 1;

        EXPECT_LE (bytes, brimvax::longestBatchArguments);
    }

    // Two bundles at four jobs: a batch each, no empty one.
    EXPECT_EQ (brimvax::firstBatches ({ "/x", "/y" }, 4, [] (const std::string&) { return false; }).size(), 2u);
}

} // namespace
