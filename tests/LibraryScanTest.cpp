// The library-scan engine in-process, on real bundles with the real scanner: what each scope
// scans, skipping one scan, stopping a run, the cache's lock held by another process, the
// listener's calls; and the plug-ins' enabled states kept beside the cache.

#include "LibraryRun.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

using brimvax::LibraryScan;
using brimvax::LibraryScanOptions;
using brimvax::ScanScope;

// What the engine told its listener.
class Recorder : public LibraryScan::Listener
{
public:
    // Stores the engine's plan as the pair (files to scan, files left unchanged). The scope cases
    // compare this pair with the scanned set's size and their expected unchanged count.
    void planned (size_t toScan, size_t unchanged) override
    {
        // Every piece of recorded state is guarded by the same mutex. The test thread polls the
        // lists while run() goes on in another thread, and with two jobs the engine may call the
        // listener from more than one scan at once.
        const std::lock_guard lock (mutex);
        plan = { toScan, unchanged };
    }

    // Full paths are kept as given. They are cut down to bundle file names only when queried, so
    // one recorder serves any folder.
    void scanStarted (const std::string& file) override   { add (started, file); }
    void scanSkipped (const std::string& file) override   { add (skipped, file); }

    // Takes the lock twice: once inside add, then again for the outcome. The outcome is keyed by
    // bundle file name, so tests can read outcomes["Hang.vst3"]. A second finish of the same name
    // in one recorder would overwrite the first.
    void scanFinished (const std::string& file, const brimvax::ScanResult& result) override
    {
        add (finished, file);
        const std::lock_guard lock (mutex);
        // nameOf turns the outcome into text such as "found", "crashed" or "timedOut", which the
        // tests compare against.
        outcomes[fs::path (file).filename().string()] = brimvax::nameOf (result.outcome);
    }

    // Multisets rather than sets, so a file started or finished twice in one run shows up twice
    // and fails an equality check against the expected names.
    std::multiset<std::string> startedNames() const   { return namesOf (started); }
    std::multiset<std::string> finishedNames() const  { return namesOf (finished); }
    std::multiset<std::string> skippedNames() const   { return namesOf (skipped); }

    // Public and read without the lock. The tests read them only after the run they record has
    // returned.
    std::pair<size_t, size_t> plan { 0, 0 };
    std::map<std::string, std::string> outcomes;

private:
    void add (std::vector<std::string>& list, const std::string& file)
    {
        const std::lock_guard lock (mutex);
        list.push_back (file);
    }

    // Copies the names while holding the lock, so a caller polling mid-run (as eventually() does
    // in the stop test) gets a consistent snapshot.
    std::multiset<std::string> namesOf (const std::vector<std::string>& list) const
    {
        const std::lock_guard lock (mutex);
        std::multiset<std::string> names;
        for (const auto& f : list)
            names.insert (fs::path (f).filename().string());
        return names;
    }

    // Mutable so the const name queries can still lock it.
    mutable std::mutex mutex;
    std::vector<std::string> started, finished, skipped;
};

// A throwaway plug-in folder and cache path inside one sandbox, plus the options that point the
// real scanner at them. The cache on disk is the only thing that carries from one run to the next.
struct EngineLibrary
{
    // Must stay declared before folder and cache: their default member initializers read sandbox,
    // and members are initialized in declaration order.
    Sandbox sandbox;
    fs::path folder = sandbox / "plugins";
    fs::path cache = sandbox / "cache/scan.xml";

    // Copies a fixture bundle into the folder and returns the copy's path. For example,
    // add("TapeEcho", "Echo") gives folder/Echo.vst3, and add("Hang") gives folder/Hang.vst3.
    fs::path add (const std::string& fixture, const std::string& name = {})
    {
        return copyFixture (fixture, folder / ((name.empty() ? fixture : name) + ".vst3"));
    }

    // Two jobs and a 60 s limit by default. The tests lower these where they need one job or quick
    // time-outs. files is only meaningful with ScanScope::these.
    LibraryScanOptions options (ScanScope scope = ScanScope::newOrChanged, std::vector<std::string> files = {}) const
    {
        LibraryScanOptions o;
        o.paths = { folder.string() };
        o.scanner = juce::File (SCANNER_PATH);
        o.cacheFile = juce::File (cache.string());
        o.jobs = 2;
        o.timeoutSeconds = 60;
        o.scope = scope;
        o.files = std::move (files);
        return o;
    }

    // Each call builds a fresh LibraryScan, so no in-memory state outlives a run. Only the cache
    // file does.
    LibraryScan::Result run (const LibraryScanOptions& o, Recorder& recorder) const
    {
        LibraryScan scan (o, &recorder);
        return scan.run();
    }

    // The names of the files the cache file holds anything of.
    std::set<std::string> cached() const
    {
        // The warning and error texts are dropped here. Tests that care about them call
        // ScanCache::read themselves.
        std::string warning, error;
        const auto loaded = brimvax::ScanCache::read (juce::File (cache.string()), warning, error);
        std::set<std::string> names;
        // Reduced to bundle file names so the result compares directly with sets such as {
        // "Echo.vst3" }.
        for (const auto& f : brimvax::filesIn (*loaded))
            names.insert (fs::path (f).filename().string());
        return names;
    }
};

// Waits (at most a minute) until this process runs a scanner on `bundleName`.
bool scannerRunsOn (const std::string& bundleName)
{
    // 6000 rounds of 10 ms is the minute. Each round looks at the command line of every child
    // childrenOf reports for this process, because the scanner runs as a child process whose
    // arguments include the bundle path.
    for (int i = 0; i < 6000; ++i)
    {
        for (const auto child : childrenOf (getpid()))
            if (readFile ("/proc/" + std::to_string (child) + "/cmdline").find (bundleName) != std::string::npos)
                return true;

        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }

    return false;
}

using Names = std::multiset<std::string>;

// One scope to try: scanned is the bundle names expected to be both started and finished, and
// unchanged is the count the plan should report as left alone.
struct ScopeCase
{
    const char* label;
    ScanScope scope;
    std::vector<std::string> files;   // bundle names, for `these`
    Names scanned;
    size_t unchanged;
};

TEST (LibraryScan, EachScopeScansWhatItNamesAndTellsTheListenerOfEveryScan)
{
    // Four bundles under new names. Two of the fixtures fail in initialize, so the "failed" scope
    // has something to pick.
    EngineLibrary library;
    library.add ("TapeEcho", "Echo");
    library.add ("Buses", "Router");
    library.add ("CrashInInitialize", "Crash");
    library.add ("ThrowInInitialize", "Throw");

    Recorder first;
    // The default scope on an empty cache scans all four. This fills the cache that every case
    // below starts from.
    const auto initial = library.run (library.options(), first);
    ASSERT_TRUE (initial.stopReason.empty()) << initial.stopReason;
    const Names all { "Crash.vst3", "Echo.vst3", "Router.vst3", "Throw.vst3" };
    ASSERT_EQ (first.finishedNames(), all);
    EXPECT_EQ (initial.scanned, 4u);
    EXPECT_EQ (initial.listed.size(), 4u);

    // The cases run in order on one library and cache, each seeing what the one before left.
    // Traced: nothing changed gives 0 scanned and 4 unchanged; these scans exactly the two named
    // whatever the cache holds; failed scans Crash and Throw and leaves the other 2 unchanged;
    // everything gives 4 scanned and 0 unchanged.
    const std::vector<ScopeCase> cases {
        { "nothing changed",       ScanScope::newOrChanged, {},                             {},                             4 },
        { "these, whatever known", ScanScope::these,        { "Echo.vst3", "Crash.vst3" },  { "Crash.vst3", "Echo.vst3" },  0 },
        { "these, none given",     ScanScope::these,        {},                             {},                             0 },
        { "only the failed",       ScanScope::failed,       {},                             { "Crash.vst3", "Throw.vst3" }, 2 },
        { "everything",            ScanScope::everything,   {},                             all,                            0 },
    };

    for (const auto& c : cases)
    {
        // These files are passed as full paths inside the folder, as the engine reports them.
        std::vector<std::string> files;
        for (const auto& name : c.files)
            files.push_back ((library.folder / name).string());

        Recorder recorder;
        const auto result = library.run (library.options (c.scope, files), recorder);

        EXPECT_TRUE (result.stopReason.empty() && result.cacheError.empty() && result.usageError.empty()) << c.label;
        EXPECT_EQ (recorder.startedNames(), c.scanned) << c.label;
        EXPECT_EQ (recorder.finishedNames(), c.scanned) << c.label;
        EXPECT_TRUE (recorder.skippedNames().empty()) << c.label;
        EXPECT_EQ (recorder.plan, std::make_pair (c.scanned.size(), c.unchanged)) << c.label;
        EXPECT_EQ (result.scanned, c.scanned.size()) << c.label;
        EXPECT_EQ (result.unchanged, c.unchanged) << c.label;
        // With these, listed holds only the given files; every other scope lists all four bundles.
        EXPECT_EQ (result.listed.size(), c.scope == ScanScope::these ? c.files.size() : all.size()) << c.label;
        // No scope removes entries: after each case the cache still names all four bundles.
        EXPECT_EQ (library.cached(), (std::set<std::string> (all.begin(), all.end()))) << c.label;

        // Both failing fixtures are expected to come out as "crashed", whether the plug-in crashed
        // or threw.
        for (const auto& name : c.scanned)
            EXPECT_EQ (recorder.outcomes[name], name == "Crash.vst3" || name == "Throw.vst3" ? "crashed" : "found") << c.label << ": " << name;
    }
}

TEST (LibraryScan, SkipEndsOneHangingScanWhileTheOthersGoOnAndItIsScannedAgainNextRun)
{
    EngineLibrary library;
    library.add ("Hang");
    library.add ("TapeEcho", "Echo");
    library.add ("Buses", "Router");
    library.add ("CrashInInitialize", "Crash");

    // Known before as timed out: a skipped scan leaves that entry as it was.
    {
        // A 1 s limit makes Hang time out, so the cache holds a timedOut entry for it. The skip
        // below must leave that entry as it is.
        auto o = library.options();
        o.timeoutSeconds = 1;
        Recorder recorder;
        library.run (o, recorder);
        ASSERT_EQ (recorder.outcomes["Hang.vst3"], "timedOut");
    }

    Recorder recorder;
    auto options = library.options (ScanScope::everything);
    options.jobs = 1;   // the others wait behind the hanging scan until it is skipped
    LibraryScan scan (options, &recorder);
    // run() goes on another thread so this one can call skip while it is running. scan and
    // recorder are captured by reference and outlive the future, which is waited on before they go
    // out of scope.
    auto running = std::async (std::launch::async, [&] { return scan.run(); });

    // Skip only after Hang's scanner process exists, so the skip ends a running scan and not one
    // still queued.
    ASSERT_TRUE (scannerRunsOn ("Hang.vst3"));
    scan.skip ((library.folder / "Hang.vst3").string());
    // Forty seconds is below the 60 s limit, so a ready future shows that skip ended the scan, not
    // the time-out.
    ASSERT_EQ (running.wait_for (std::chrono::seconds (40)), std::future_status::ready) << "the skipped scan was not ended (time limit 60 s)";
    const auto result = running.get();

    EXPECT_TRUE (result.stopReason.empty()) << result.stopReason;
    // A skip ends that one scan; the run as a whole is not marked stopped.
    EXPECT_FALSE (result.stopped);
    EXPECT_EQ (recorder.skippedNames(), Names { "Hang.vst3" });
    EXPECT_EQ (recorder.finishedNames(), (Names { "Crash.vst3", "Echo.vst3", "Router.vst3" }));
    // scanned counts the three that finished, not the skipped one.
    EXPECT_EQ (result.scanned, 3u);

    std::string warning, error;
    const auto cache = brimvax::ScanCache::read (juce::File (library.cache.string()), warning, error);
    ASSERT_TRUE (cache.has_value()) << error;
    // Failures are keyed by the bundle's full path.
    const auto hang = cache->failures.find ((library.folder / "Hang.vst3").string());
    ASSERT_NE (hang, cache->failures.end());
    EXPECT_EQ (hang->second.outcome, brimvax::ScanOutcome::timedOut) << "the entry of the scan before stays";

    // The next run scans it again, whatever the cache says of it: a skip is not remembered.
    {
        auto again = library.options (ScanScope::newOrChanged);
        // A timedOut outcome here means Hang was started again rather than taken from the cache.
        again.retryFailed = true;
        again.timeoutSeconds = 1;
        Recorder next;
        library.run (again, next);
        EXPECT_EQ (next.outcomes["Hang.vst3"], "timedOut");
    }

    // Never scanned before: a skipped scan leaves nothing in the cache, and the next run scans it.
    library.add ("Hang", "NewHang");
    // Default options: newOrChanged and two jobs. The four known bundles are unchanged, so NewHang
    // is the only scan.
    Recorder fresh;
    LibraryScan another (library.options(), &fresh);
    auto second = std::async (std::launch::async, [&] { return another.run(); });
    ASSERT_TRUE (scannerRunsOn ("NewHang.vst3"));
    another.skip ((library.folder / "NewHang.vst3").string());
    ASSERT_EQ (second.wait_for (std::chrono::seconds (40)), std::future_status::ready);
    EXPECT_EQ (fresh.skippedNames(), Names { "NewHang.vst3" });
    // A skip of a never-scanned bundle records nothing for it at all.
    EXPECT_EQ (library.cached().count ("NewHang.vst3"), 0u);

    // With newOrChanged, only NewHang is started, because it has no entry. The 1 s limit keeps its
    // hang short.
    auto last = library.options();
    last.timeoutSeconds = 1;
    Recorder after;
    library.run (last, after);
    EXPECT_EQ (after.startedNames(), Names { "NewHang.vst3" });
}

TEST (LibraryScan, StopWithAHangingPlugInReturnsAtOnceAndKeepsWhatFinished)
{
    // Runs the same checks twice: stopping through an atomic flag handed to run(), and through
    // stop().
    for (const bool external : { false, true })
    {
        EngineLibrary library;
        library.add ("Hang");
        library.add ("TapeEcho", "Echo");

        Recorder recorder;
        auto options = library.options();
        // Two jobs, so Echo can finish in one slot while Hang hangs in the other.
        options.jobs = 2;
        LibraryScan scan (options, &recorder);
        std::atomic<bool> flag { false };
        auto running = std::async (std::launch::async, [&] { return scan.run (external ? &flag : nullptr); });

        ASSERT_TRUE (scannerRunsOn ("Hang.vst3"));
        // Waits for Echo to finish so the stop lands with exactly one finished scan, which the
        // counts below depend on.
        ASSERT_TRUE (eventually ([&] { return recorder.finishedNames().count ("Echo.vst3") == 1; }));

        if (external)
            flag = true;
        else
            scan.stop();

        // Twenty seconds is well under the 60 s limit, so readiness shows the stop ended the
        // hanging scan.
        ASSERT_EQ (running.wait_for (std::chrono::seconds (20)), std::future_status::ready)
            << (external ? "the flag" : "stop()") << " did not end the run (time limit 60 s)";
        const auto result = running.get();

        EXPECT_TRUE (result.stopped);
        EXPECT_TRUE (result.stopReason.empty()) << result.stopReason;
        // Scans ended by a stop are not reported to the listener as skipped.
        EXPECT_TRUE (recorder.skippedNames().empty());
        EXPECT_EQ (result.scanned, 1u);
        // Hang never finished, so only Echo reaches the cache.
        EXPECT_EQ (library.cached(), std::set<std::string> { "Echo.vst3" });
    }
}

TEST (LibraryScan, CacheLockedByAnotherProcessIsReported)
{
    EngineLibrary library;
    library.add ("Hang");

    // Starts a separate program on the same cache and folder with a 60 s limit, its errors going
    // to other.err. Hang keeps it scanning, and so holding the cache, for as long as this test
    // needs.
    Running other ({ "--cache", library.cache.string(), "--scanner", SCANNER_PATH, "--timeout", "60", library.folder.string() },
                   library.sandbox / "other.err");
    // A child of that process means its scanner is running, so by then it holds the lock.
    ASSERT_TRUE (eventually ([&] { return ! childrenOf (other.pid()).empty(); })) << "the other run holds the lock while it scans";

    Recorder recorder;
    // This in-process run must find the lock taken and start no scan.
    const auto result = library.run (library.options(), recorder);

    // The message names the other process's pid and the cache path.
    EXPECT_EQ (result.stopReason, "brimvax-scan (pid " + std::to_string (other.pid()) + ") is using the cache " + library.cache.string() + "; wait for it to finish");
    EXPECT_TRUE (result.lockedElsewhere);
    // When the lock is held elsewhere, no cache is loaded.
    EXPECT_FALSE (result.cache.has_value());
    EXPECT_TRUE (recorder.startedNames().empty());
    // Ending the other process releases its lock for the run below.
    EXPECT_EQ (other.stop (SIGTERM), 130);

    // Released when run() returns: the next run takes it.
    Recorder next;
    // One second keeps Hang's scan, now actually started, short.
    auto o = library.options();
    o.timeoutSeconds = 1;
    const auto after = library.run (o, next);
    EXPECT_TRUE (after.stopReason.empty()) << after.stopReason;
    EXPECT_FALSE (after.lockedElsewhere);
    EXPECT_EQ (next.startedNames(), Names { "Hang.vst3" });
}

// The descriptions of a cache file by plug-in name.
std::map<std::string, juce::PluginDescription> descriptionsIn (const fs::path& cache)
{
    // Keyed by description name. A later description with the same name replaces an earlier one.
    std::string warning, error;
    const auto loaded = brimvax::ScanCache::read (juce::File (cache.string()), warning, error);
    std::map<std::string, juce::PluginDescription> byName;
    for (const auto& [file, descriptions] : loaded->found)
        for (const auto& d : descriptions)
            byName[d.name.toStdString()] = d;
    return byName;
}

// Only format, file, uid, version and name are set. Going by the tests, that is all state matching
// looks at: format, file and uid, with version and name not part of the key.
juce::PluginDescription description (const std::string& file, int uid, const std::string& version = "1.0.0")
{
    juce::PluginDescription d;
    d.pluginFormatName = "VST3";
    d.fileOrIdentifier = file;
    d.name = "Echo";
    d.uniqueId = uid;
    d.version = version;
    return d;
}

struct StatesCase
{
    const char* label;
    std::optional<std::string> fileText;   // the states file as it is before loading; nothing: none
    // Expected enabled states of the first file (uid 0x2a) and the second (uid 0x2b).
    bool firstEnabled, secondEnabled;
    bool warns;
};

TEST (PluginStates, LoadedFromTheFileBesideTheCache)
{
    const std::string first = "/p/Echo.vst3", second = "/p/Other.vst3";
    // A uid is written as a hex string: "2a" matches 0x2a. A numeric 42 is a bad entry: it warns
    // and matches nothing, while its sibling "2b" still disables the second file. A missing file
    // loads silently, but an empty one warns.
    const std::vector<StatesCase> cases {
        { "missing",            std::nullopt,                                                                  true,  true, false },
        { "one disabled",       R"({"disabled": [{"format": "VST3", "file": "/p/Echo.vst3", "uid": "2a"}]})",  false, true, false },
        { "empty list",         R"({"disabled": []})",                                                         true,  true, false },
        { "not JSON",           "{\"disabled\": [",                                                            true,  true, true },
        { "not an object",      "[1, 2]",                                                                      true,  true, true },
        { "entry without uid",  R"({"disabled": [{"format": "VST3", "file": "/p/Echo.vst3"}]})",               true,  true, true },
        { "empty file",         "",                                                                            true,  true, true },
        { "one bad entry of two", R"({"disabled": [{"format": "VST3", "file": "/p/Echo.vst3", "uid": 42},
                                                   {"format": "VST3", "file": "/p/Other.vst3", "uid": "2b"}]})", true, false, true },
    };

    for (const auto& c : cases)
    {
        Sandbox sandbox;
        const auto cache = sandbox / "scan.xml";
        // The states file is the cache path with ".disabled" appended.
        const auto statesFile = sandbox / "scan.xml.disabled";
        if (c.fileText)
            writeFile (statesFile, *c.fileText);

        std::string warning;
        const auto states = brimvax::PluginStates::load (juce::File (cache.string()), warning);

        EXPECT_EQ (states.isEnabled (description (first, 0x2a)), c.firstEnabled) << c.label;
        EXPECT_EQ (states.isEnabled (description (second, 0x2b)), c.secondEnabled) << c.label;
        EXPECT_EQ (! warning.empty(), c.warns) << c.label << ": " << warning;

        // A reader changes nothing: the file stays where it is, as it was, and nothing is added.
        size_t files = 0;
        // Counts every entry in the sandbox. Loading must create no lock file, copy or moved-aside
        // file, even for bad content.
        for ([[maybe_unused]] const auto& e : fs::directory_iterator (sandbox.path()))
            ++files;
        EXPECT_EQ (files, c.fileText ? 1u : 0u) << c.label;
        if (c.fileText)
        {
            EXPECT_EQ (readFile (statesFile), *c.fileText) << c.label;
        }
    }
}

TEST (PluginStates, AWriterKeepsWhatItCannotReadAndMovesAsideAFileThatIsNotStates)
{
    Sandbox sandbox;
    const juce::File cache ((sandbox / "scan.xml").string());
    const auto statesFile = sandbox / "scan.xml.disabled";
    std::string warning, error;

    // A valid file holding one entry load cannot use (the numeric uid).
    writeFile (statesFile, R"({"disabled": [{"format": "VST3", "file": "/p/Echo.vst3", "uid": 42}]})");
    auto states = brimvax::PluginStates::load (cache, warning);
    states.setEnabled (description ("/p/B.vst3", 7), false);
    ASSERT_TRUE (states.save (error)) << error;
    // The save writes the unusable entry back as it was, beside the new one.
    EXPECT_NE (readFile (statesFile).find ("\"uid\": 42"), std::string::npos) << readFile (statesFile);
    EXPECT_FALSE (brimvax::PluginStates::load (cache, warning).isEnabled (description ("/p/B.vst3", 7)));

    // This time the whole file is not states, rather than one entry.
    writeFile (statesFile, "not states");
    states = brimvax::PluginStates::load (cache, warning);
    states.setEnabled (description ("/p/C.vst3", 8), false);
    ASSERT_TRUE (states.save (error)) << error;
    size_t aside = 0;
    // The unreadable file is moved aside under a name starting with scan.xml.disabled.corrupt-,
    // with its text intact. Exactly one such copy must exist.
    for (const auto& e : fs::directory_iterator (sandbox.path()))
        if (e.path().filename().string().rfind ("scan.xml.disabled.corrupt-", 0) == 0)
            aside += readFile (e.path()) == "not states" ? 1 : 0;
    EXPECT_EQ (aside, 1u);
    EXPECT_FALSE (brimvax::PluginStates::load (cache, warning).isEnabled (description ("/p/C.vst3", 8)));
}

// A states file that is there but cannot be read is neither written over by the next change (its
// disabled plug-ins would all be lost for that one) nor moved: the change is refused, and says why.
TEST (PluginStates, AChangeToAFileThatCannotBeReadIsRefused)
{
    Sandbox sandbox;
    const juce::File cache ((sandbox / "scan.xml").string());
    const auto statesFile = sandbox / "scan.xml.disabled";
    const std::string kept = R"({"disabled": [{"format": "VST3", "file": "/p/A.vst3", "uid": "1"},
                                           {"format": "VST3", "file": "/p/B.vst3", "uid": "2"},
                                           {"format": "VST3", "file": "/p/C.vst3", "uid": "3"}]})";
    writeFile (statesFile, kept);
    // Removing every permission makes the file unreadable to anyone without the privileges dropped
    // below.
    fs::permissions (statesFile, fs::perms::none);

    // Root reads it all the same: this thread (capabilities are each thread's own) drops the
    // privilege to pass file permissions while it changes the states.
    __user_cap_header_struct header { _LINUX_CAPABILITY_VERSION_3, 0 };
    // Version 3 capability sets span two 32-bit words. Both capabilities being dropped are below
    // 32, so only the first word is changed and the second is passed back as it was.
    __user_cap_data_struct caps[2] {};
    ASSERT_EQ (syscall (SYS_capget, &header, caps), 0);
    auto lowered = caps[0];
    lowered.effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    __user_cap_data_struct without[2] { lowered, caps[1] };
    // A raw capset changes the calling thread only, leaving the rest of the test process as it
    // was.
    ASSERT_EQ (syscall (SYS_capset, &header, without), 0);

    std::string error;
    // apply loads, changes and saves in one call, under the file's lock.
    const bool saved = brimvax::PluginStates::apply (cache, { { description ("/p/D.vst3", 4), false } }, error);
    // Privileges are restored right after the call, before any check that could end the test
    // early.
    ASSERT_EQ (syscall (SYS_capset, &header, caps), 0);

    EXPECT_FALSE (saved);
    // The reason in parentheses is the system's text for the read error.
    EXPECT_EQ (error, "the plug-in states " + statesFile.string() + " cannot be read (Permission denied), and is left as it is");
    EXPECT_EQ (readFile (statesFile), kept);
    size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator (sandbox.path()))
        ++files;
    EXPECT_EQ (files, 2u) << "the file and its lock, nothing moved aside";
}

TEST (PluginStates, TwoProgramsThatChangeStatesAtOnceKeepEachOthersChanges)
{
    Sandbox sandbox;
    const juce::File cache ((sandbox / "scan.xml").string());
    std::string warning, error;

    // Both read the file before either saves, as two windows open on one cache do.
    auto first = brimvax::PluginStates::load (cache, warning);
    auto second = brimvax::PluginStates::load (cache, warning);
    first.setEnabled (description ("/p/A.vst3", 1), false);
    second.setEnabled (description ("/p/B.vst3", 2), false);
    // The second save reads what the first wrote and merges it with its own change rather than
    // overwriting it.
    ASSERT_TRUE (first.save (error)) << error;
    ASSERT_TRUE (second.save (error)) << error;
    EXPECT_FALSE (second.isEnabled (description ("/p/A.vst3", 1))) << "a save brings in the other's change";

    // And from many threads at once, one change each, through the lock.
    std::vector<std::thread> threads;
    // Eight threads each add one disabled type at the same moment. Adding A and B gives 2 + 8 = 10
    // only if no save lost another's change.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back ([&, i]
        {
            std::string e;
            EXPECT_TRUE (brimvax::PluginStates::apply (cache, { { description ("/p/T" + std::to_string (i) + ".vst3", 100 + i), false } }, e)) << e;
        });
    for (auto& t : threads)
        t.join();

    const auto loaded = brimvax::PluginStates::load (cache, warning);
    EXPECT_EQ (loaded.numDisabled(), 10u);
    EXPECT_FALSE (loaded.isEnabled (description ("/p/A.vst3", 1)));
    EXPECT_FALSE (loaded.isEnabled (description ("/p/B.vst3", 2)));
}

TEST (PluginStates, AStateFollowsItsPluginToAnotherFolderAndTellsTwoCopiesApart)
{
    Sandbox sandbox;
    const juce::File cache ((sandbox / "scan.xml").string());
    const auto oldPlace = sandbox / "a/Echo.vst3", newPlace = sandbox / "b/Echo.vst3", copy = sandbox / "c/Echo.vst3";
    // create_directories makes the bundle a directory, so the entry names a file that exists.
    fs::create_directories (oldPlace);
    std::string warning, error;

    auto states = brimvax::PluginStates::load (cache, warning);
    states.setEnabled (description (oldPlace.string(), 5), false);
    ASSERT_TRUE (states.save (error)) << error;

    // Moved by a package update: the plug-in is still disabled in its new place.
    fs::create_directories (newPlace.parent_path());
    // The old path is gone after this rename. Matching falls back to a bundle of the same name and
    // uid elsewhere, so uid 5 is still disabled and uid 6 is not.
    fs::rename (oldPlace, newPlace);
    EXPECT_FALSE (brimvax::PluginStates::load (cache, warning).isEnabled (description (newPlace.string(), 5)));
    EXPECT_TRUE (brimvax::PluginStates::load (cache, warning).isEnabled (description (newPlace.string(), 6))) << "another class";

    // A second copy beside the first, whose entry names a file that is there: that copy only.
    states = brimvax::PluginStates::load (cache, warning);
    // Re-disabling at the new place replaces the old place's entry, which is why exactly one entry
    // is left below.
    states.setEnabled (description (newPlace.string(), 5), false);   // the entry now names the new place
    ASSERT_TRUE (states.save (error)) << error;
    // The entry now names a path that exists, so only that path matches, and the copy in c/ stays
    // enabled.
    fs::create_directories (copy);
    const auto loaded = brimvax::PluginStates::load (cache, warning);
    EXPECT_FALSE (loaded.isEnabled (description (newPlace.string(), 5)));
    EXPECT_TRUE (loaded.isEnabled (description (copy.string(), 5)));
    EXPECT_EQ (loaded.numDisabled(), 1u) << "the entry of the old place went when the new one was written";
}

// A LADSPA plug-in's unique id is its index in its library: every library's first plug-in has
// 0. A state follows its library when it moves (the same file name elsewhere), and never passes
// to the plug-in of the same index in another library.
TEST (PluginStates, ALadspaStateFollowsItsLibraryAndNotTheSameIndexInAnother)
{
    Sandbox sandbox;
    const juce::File cache ((sandbox / "scan.xml").string());
    const auto amp = sandbox / "a/amp.so", moved = sandbox / "b/amp.so", delay = sandbox / "a/delay.so";
    fs::create_directories (moved.parent_path());
    // Empty files are enough: the test needs the libraries to exist on disk, not to be loadable.
    writeFile (amp, "");
    writeFile (delay, "");
    std::string warning, error;

    // The same description as before with its format set to LADSPA, so the uid is the plug-in's
    // index in its library.
    const auto ladspa = [] (const fs::path& file, int index)
    {
        auto d = description (file.string(), index);
        d.pluginFormatName = "LADSPA";
        return d;
    };

    auto states = brimvax::PluginStates::load (cache, warning);
    states.setEnabled (ladspa (amp, 0), false);
    ASSERT_TRUE (states.save (error)) << error;

    // Index 0 of delay.so is another library's plug-in and stays enabled.
    EXPECT_TRUE (brimvax::PluginStates::load (cache, warning).isEnabled (ladspa (delay, 0)));

    // The library moved: still disabled in its new place, and still not another library's.
    fs::rename (amp, moved);
    // amp.so now lives only in b/. Its entry still names a/, which is gone.
    const auto loaded = brimvax::PluginStates::load (cache, warning);
    EXPECT_FALSE (loaded.isEnabled (ladspa (moved, 0)));
    // Only the disabled index follows the move; index 1 of the same library was never disabled.
    EXPECT_TRUE (loaded.isEnabled (ladspa (moved, 1)));
    EXPECT_TRUE (loaded.isEnabled (ladspa (delay, 0))) << "the same index in another library";
}

TEST (PluginStates, AFavouriteIsKeptBesideTheDisabledOnesAndFollowsItsPluginLikeThem)
{
    Sandbox sandbox;
    const juce::File cache ((sandbox / "scan.xml").string());
    const auto oldPlace = sandbox / "a/Echo.vst3", newPlace = sandbox / "b/Echo.vst3";
    fs::create_directories (oldPlace);
    std::string warning, error;
    // A change with its middle field true sets the favourite mark to on. As the checks below show,
    // such a change leaves the enabled state alone.
    const auto favourite = [] (juce::PluginDescription d, bool on) { return brimvax::PluginStates::Change { d, true, on }; };

    // A file of a version that knew no favourites: its disabled plug-ins stay so beside a new favourite.
    writeFile (sandbox / "scan.xml.disabled", R"({"disabled": [{"format": "VST3", "file": "/p/Other.vst3", "uid": "6"}]})");
    // A file with only a disabled list loads with no warning and no favourites.
    EXPECT_EQ (brimvax::PluginStates::load (cache, warning).numFavourites(), 0u);
    EXPECT_EQ (warning, "");
    // Marks Echo and the already disabled Other as favourites in one apply.
    ASSERT_TRUE (brimvax::PluginStates::apply (cache, { favourite (description (oldPlace.string(), 5), true),
                                                        favourite (description ("/p/Other.vst3", 6), true) }, error)) << error;

    auto loaded = brimvax::PluginStates::load (cache, warning);
    EXPECT_TRUE (loaded.isFavourite (description (oldPlace.string(), 5)));
    EXPECT_TRUE (loaded.isEnabled (description (oldPlace.string(), 5))) << "a favourite's change leaves it enabled";
    // A plug-in can be disabled and a favourite at once; each mark is kept on its own.
    EXPECT_FALSE (loaded.isEnabled (description ("/p/Other.vst3", 6)));
    EXPECT_TRUE (loaded.isFavourite (description ("/p/Other.vst3", 6)));
    // Another uid in the same file is not a favourite.
    EXPECT_FALSE (loaded.isFavourite (description (oldPlace.string(), 7)));
    EXPECT_EQ (loaded.numFavourites(), 2u);

    // Moved and updated: still a favourite.
    fs::create_directories (newPlace.parent_path());
    fs::rename (oldPlace, newPlace);
    // The favourite still matches after the bundle moved and its version changed: version is not
    // part of the key.
    EXPECT_TRUE (brimvax::PluginStates::load (cache, warning).isFavourite (description (newPlace.string(), 5, "2.0.0")));

    // The host's menus get the enabled favourites only.
    brimvax::ScanCache types;
    // Three known types: 5 is an enabled favourite, 6 a disabled favourite and 7 no favourite.
    // Only the first should reach the menu.
    for (const auto& [file, uid] : { std::pair { newPlace.string(), 5 }, { std::string ("/p/Other.vst3"), 6 }, { std::string ("/p/Third.vst3"), 7 } })
    {
        brimvax::ScanResult r;
        r.outcome = brimvax::ScanOutcome::found;
        r.descriptions = { description (file, uid) };
        types.record (file, {}, std::move (r));
    }
    // The final true asks for favourites only, on top of the enabled filter, which leaves only uid
    // 5.
    const auto menu = brimvax::enabledPluginList (types, brimvax::PluginStates::load (cache, warning), true);
    ASSERT_EQ (menu->getNumTypes(), 1);
    EXPECT_EQ (menu->getTypes()[0].uniqueId, 5);

    // Taken back: no favourite is left, and the disabled plug-in stays disabled.
    ASSERT_TRUE (brimvax::PluginStates::apply (cache, { favourite (description (newPlace.string(), 5), false),
                                                        favourite (description ("/p/Other.vst3", 6), false) }, error)) << error;
    loaded = brimvax::PluginStates::load (cache, warning);
    EXPECT_EQ (loaded.numFavourites(), 0u);
    EXPECT_EQ (loaded.numDisabled(), 1u);
    // With no favourite left, the saved file drops the favourites key altogether, like the format
    // that had none.
    EXPECT_EQ (readFile (sandbox / "scan.xml.disabled").find ("favourites"), std::string::npos);
}

TEST (PluginStates, TheEnabledListHoldsEveryEnabledTypeOnceAsKnownPluginListWould)
{
    brimvax::ScanCache cache;
    brimvax::PluginStates states;
    juce::KnownPluginList reference;

    // 3000 types, three per file (Gen0 holds i = 0, 1 and 2), each with its own name. Every fifth
    // is disabled, and the other 2400 go to the reference list.
    for (int i = 0; i < 3000; ++i)
    {
        auto d = description ("/p/Gen" + std::to_string (i / 3) + ".vst3", i);
        d.name = "Gen " + juce::String (i);
        cache.found[d.fileOrIdentifier.toStdString()].push_back (d);

        if (i % 5 == 0)
            states.setEnabled (d, false);
        else
            reference.addType (d);
    }

    // A type listed twice (the same file and id) is listed once, as addType would.
    cache.found["/p/Gen0.vst3"].push_back (cache.found["/p/Gen0.vst3"][1]);

    // The duplicate pushed just above is Gen0's i = 1, which is enabled. Without the duplicate
    // being dropped, the list would hold 2401 types against the reference's 2400.
    const auto list = brimvax::enabledPluginList (cache, states);
    const auto namesOf = [] (const juce::Array<juce::PluginDescription>& types)
    {
        std::multiset<std::string> names;
        for (const auto& t : types)
            names.insert (t.name.toStdString());
        return names;
    };
    EXPECT_EQ (list->getNumTypes(), reference.getNumTypes());
    // Names are compared as multisets, so order does not matter but a duplicate would.
    EXPECT_EQ (namesOf (list->getTypes()), namesOf (reference.getTypes()));
    // Gen1.vst3 holds i = 3, 4 and 5, all enabled, so a type must be found for that file.
    EXPECT_NE (list->getTypeForFile ("/p/Gen1.vst3"), nullptr);
}

TEST (PluginStates, RoundTripAndALinkIsNeitherReadNorReplaced)
{
    Sandbox sandbox;
    const juce::File cache ((sandbox / "cache/scan.xml").string());
    std::string warning, error;

    auto states = brimvax::PluginStates::load (cache, warning);
    states.setEnabled (description ("/p/A.vst3", 1), false);
    // A negative uid must survive the round trip.
    states.setEnabled (description ("/p/B.vst3", -7), false);
    states.setEnabled (description ("/p/C.vst3", 3), false);
    // Re-enabling removes C's entry, leaving A and B: two disabled.
    states.setEnabled (description ("/p/C.vst3", 3), true);
    ASSERT_TRUE (states.save (error)) << error;

    const auto loaded = brimvax::PluginStates::load (cache, warning);
    EXPECT_TRUE (warning.empty()) << warning;
    EXPECT_FALSE (loaded.isEnabled (description ("/p/A.vst3", 1)));
    EXPECT_FALSE (loaded.isEnabled (description ("/p/B.vst3", -7)));
    EXPECT_TRUE (loaded.isEnabled (description ("/p/C.vst3", 3)));
    EXPECT_TRUE (loaded.isEnabled (description ("/p/A.vst3", 2))) << "another class of the same file";
    EXPECT_EQ (loaded.numDisabled(), 2u);

    // A link where the file would be: not followed to read, and not replaced by a save.
    const auto statesPath = sandbox / "cache/scan.xml.disabled";
    const auto target = sandbox / "target";
    // Moves the real file aside and puts a link to it in its place.
    fs::rename (statesPath, target);
    fs::create_symlink (target, statesPath);
    warning.clear();
    // The link is reported and its target not read, so A comes out enabled.
    auto throughLink = brimvax::PluginStates::load (cache, warning);
    EXPECT_NE (warning.find ("symbolic link"), std::string::npos) << warning;
    EXPECT_TRUE (throughLink.isEnabled (description ("/p/A.vst3", 1)));
    // The save is refused: the link stays a link, and the target keeps A's entry untouched.
    EXPECT_FALSE (throughLink.save (error));
    EXPECT_TRUE (fs::is_symlink (statesPath));
    EXPECT_EQ (readFile (target).find ("/p/A.vst3") != std::string::npos, true);
}

TEST (PluginStates, DisabledPlugInStaysDisabledAcrossRescansAndAnUpdateOfItsBundle)
{
    EngineLibrary library;
    InfoClass echo, chorus;
    // Two classes in one bundle, described by its module info, so one scan yields two
    // descriptions.
    echo.cid = "0123456789ABCDEF0123456789ABCDEF";
    echo.name = "Echo";
    chorus.cid = "FEDCBA9876543210FEDCBA9876543210";
    chorus.name = "Chorus";
    const auto info = library.folder / "Effects.vst3/Contents/Resources/moduleinfo.json";
    writeFile (info, moduleInfoJson ("Vendor", { echo, chorus }));
    setModificationTime (info, 1500000000000);

    Recorder recorder;
    // One bundle gives one scan, whatever it holds.
    ASSERT_EQ (library.run (library.options(), recorder).scanned, 1u);

    const juce::File cacheFile (library.cache.string());
    std::string warning, error;
    auto states = brimvax::PluginStates::load (cacheFile, warning);
    auto before = descriptionsIn (library.cache);
    ASSERT_EQ (before.size(), 2u);
    // Disables Echo by the very description the scan produced.
    states.setEnabled (before["Echo"], false);
    ASSERT_TRUE (states.save (error)) << error;

    // The update: a new version, the class renamed; the same bundle and class ids.
    echo.version = "2.0.0";
    echo.name = "Echo Deluxe";
    // Rewrites the module info with the new version and name but the same class ids. Both scopes
    // below are expected to scan the bundle again.
    writeFile (info, moduleInfoJson ("Vendor", { echo, chorus }));

    for (const auto scope : { ScanScope::newOrChanged, ScanScope::everything })
    {
        Recorder again;
        library.run (library.options (scope), again);
        EXPECT_EQ (again.startedNames(), Names { "Effects.vst3" });

        const auto after = descriptionsIn (library.cache);
        ASSERT_EQ (after.count ("Echo Deluxe"), 1u);
        EXPECT_EQ (after.at ("Echo Deluxe").version, "2.0.0");

        const auto reloaded = brimvax::PluginStates::load (cacheFile, warning);
        // The renamed, newer class is still disabled, so the key is not its name or version.
        EXPECT_FALSE (reloaded.isEnabled (after.at ("Echo Deluxe")));
        EXPECT_TRUE (reloaded.isEnabled (after.at ("Chorus")));

        const auto cache = brimvax::ScanCache::read (cacheFile, warning, error);
        // The enabled list is built from the rescanned cache with the states applied: only Chorus
        // is left.
        const auto list = brimvax::enabledPluginList (*cache, reloaded);
        ASSERT_EQ (list->getNumTypes(), 1);
        EXPECT_EQ (list->getTypes()[0].name, "Chorus");
    }
}

TEST (ScanCacheRead, ChangesNothingOnDisk)
{
    EngineLibrary library;
    library.add ("TapeEcho", "Echo");
    Recorder recorder;
    // Leaves a cache holding Echo.
    library.run (library.options(), recorder);

    // A journal as a killed run leaves it, with one more scan in it.
    brimvax::ScanCache other;
    brimvax::ScanResult found;
    found.outcome = brimvax::ScanOutcome::found;
    juce::PluginDescription d;
    d.name = "Journalled";
    d.fileOrIdentifier = "/elsewhere/J.vst3";
    found.descriptions.push_back (d);
    // A separate cache is used only to produce one entry's text for the journal.
    other.record ("/elsewhere/J.vst3", brimvax::Fingerprint(), std::move (found));
    const auto journal = library.sandbox / "cache/scan.xml.journal";
    // The journal sits beside the cache with ".journal" appended and holds one record.
    writeFile (journal, brimvax::journalRecord (other.entryText ("/elsewhere/J.vst3")));
    // The cache text is kept so the check below can show that reading wrote nothing.
    const auto cacheText = readFile (library.cache);

    std::string warning, error;
    const auto read = brimvax::ScanCache::read (juce::File (library.cache.string()), warning, error);
    ASSERT_TRUE (read.has_value()) << error;
    // Reading folds the journal's record in memory: Echo plus J.
    EXPECT_EQ (read->found.size(), 2u) << "the cache and the journal's record";
    // The journal is neither removed nor merged into the cache file by a read.
    EXPECT_TRUE (fs::exists (journal));
    EXPECT_EQ (readFile (library.cache), cacheText);

    // A cache that cannot be read is reported, and left where it is.
    writeFile (library.cache, "<not a cache");
    // Cleared so the check sees only this read's warning.
    warning.clear();
    const auto corrupt = brimvax::ScanCache::read (juce::File (library.cache.string()), warning, error);
    // An unreadable cache still gives a value rather than nothing, with a warning beside it.
    ASSERT_TRUE (corrupt.has_value());
    EXPECT_NE (warning.find ("cannot be read"), std::string::npos) << warning;
    EXPECT_EQ (readFile (library.cache), "<not a cache");
}

} // namespace
