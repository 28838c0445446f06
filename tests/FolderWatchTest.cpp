// The manager's folder watch: when a change is worth a scan (a table of events and times), what a
// change is news of, what the status says of a watched scan, the watcher itself on real folders
// (the system's events, and the poll that takes their place), and a component that finds a
// bundle installed file by file into its folder, and scans it once.

#include "LibraryRun.h"
#include "ManagerHarness.h"

#include <mutex>

using namespace brimvax;

namespace
{

// What a watcher said, gathered from its thread.
struct Heard : FolderWatcher::Listener
{
    void folderChanged (const std::string& what) override
    {
        const std::lock_guard l (mutex);
        news.insert (what);
    }

    void watchingByPoll (const std::string& why) override
    {
        const std::lock_guard l (mutex);
        pollReasons.push_back (why);
    }

    bool has (const std::string& what)
    {
        const std::lock_guard l (mutex);
        return news.count (what) > 0;
    }

    void clear()
    {
        const std::lock_guard l (mutex);
        news.clear();
    }

    std::vector<std::string> reasons()
    {
        const std::lock_guard l (mutex);
        return pollReasons;
    }

    std::mutex mutex;
    std::set<std::string> news;
    std::vector<std::string> pollReasons;
};

// Waits up to `seconds` for a condition.
template <typename Condition>
bool within (double seconds, Condition condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double> (seconds);

    while (! condition())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;

        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }

    return true;
}

} // namespace

TEST (FolderWatch, AScanIsDueOnceEveryChangedBundleHasBeenQuietForTheSettlingTime)
{
    // quiet 2000 ms, at most 10000 ms after the first change
    const struct { std::vector<std::pair<std::string, std::int64_t>> changes; std::vector<std::pair<std::int64_t, bool>> due; } cases[] {
        { {}, { { 0, false }, { 100000, false } } },
        { { { "A.vst3", 1000 } }, { { 1000, false }, { 2999, false }, { 3000, true } } },
        // An installer writing one bundle file by file: due 2 s after its last file.
        { { { "A.vst3", 0 }, { "A.vst3", 1500 }, { "A.vst3", 3000 }, { "A.vst3", 4400 } }, { { 2000, false }, { 6399, false }, { 6400, true } } },
        // Two bundles: the one still being written holds the scan back.
        { { { "A.vst3", 0 }, { "B.vst3", 1000 }, { "B.vst3", 2500 } }, { { 2000, false }, { 4499, false }, { 4500, true } } },
        // A bundle that never stops changing: due at the longest wait after the first change.
        { { { "A.vst3", 0 }, { "A.vst3", 1900 }, { "A.vst3", 3800 }, { "A.vst3", 5700 }, { "A.vst3", 7600 }, { "A.vst3", 9500 } },
          { { 9999, false }, { 10000, true } } },
        // Changes seen late (a busy thread) never make it due sooner.
        { { { "A.vst3", 5000 }, { "A.vst3", 4000 } }, { { 6999, false }, { 7000, true } } },
    };

    for (const auto& c : cases)
    {
        ChangeSettling s (2000, 10000);

        for (const auto& [what, when] : c.changes)
            s.changed (what, when);

        EXPECT_EQ (s.isPending(), ! c.changes.empty());

        for (const auto& [when, due] : c.due)
            EXPECT_EQ (s.isDue (when), due) << "at " << when << " after " << c.changes.size() << " changes";
    }

    // What was noted is taken once; a change after that starts a new wait.
    ChangeSettling s (2000, 10000);
    s.changed ("B.vst3", 0);
    s.changed ("A.vst3", 10);
    s.changed ("B.vst3", 20);
    EXPECT_EQ (s.take(), (std::vector<std::string> { "A.vst3", "B.vst3" }));
    EXPECT_FALSE (s.isPending());
    EXPECT_FALSE (s.dueAt().has_value());
    s.changed ("C.vst3", 50000);
    EXPECT_EQ (s.dueAt(), std::optional<std::int64_t> (52000));
}

TEST (FolderWatch, AChangeIsNewsOfTheBundleThatHoldsItOrOfAWatchedFolder)
{
    const std::vector<std::string> folders { "/usr/lib/vst3", "/home/u/.vst3", "/usr/lib/lv2", "/usr/lib/ladspa" };
    const struct { const char* path; std::optional<std::string> news; } cases[] {
        { "/usr/lib/vst3/Echo.vst3", "/usr/lib/vst3/Echo.vst3" },
        { "/usr/lib/vst3/Echo.vst3/Contents/x86_64-linux/Echo.so", "/usr/lib/vst3/Echo.vst3" },
        { "/usr/lib/vst3/Echo.VST3/Contents", "/usr/lib/vst3/Echo.VST3" },
        { "/home/u/.vst3/Vendor/Echo.vst3/Contents/Resources/moduleinfo.json", "/home/u/.vst3/Vendor/Echo.vst3" },
        { "/home/u/.vst3", "/home/u/.vst3" },
        { "/usr/lib/vst3", "/usr/lib/vst3" },
        { "/home/u/.vst3/Vendor", std::nullopt },        // a vendor folder, no bundle in it yet
        { "/usr/lib/vst3/README", std::nullopt },         // a file beside the bundles
        { "/usr/lib/vst3x/Echo.vst3", std::nullopt },     // not below a watched folder
        { "/home/u/.bashrc", std::nullopt },
        { "/home/u/.vst3/.vst3", std::nullopt },          // no bundle name: nothing before ".vst3"
        // An LV2 bundle and what is in it; a LADSPA library; the binary in an LV2 bundle is the bundle's.
        { "/usr/lib/lv2/amp-swh.lv2", "/usr/lib/lv2/amp-swh.lv2" },
        { "/usr/lib/lv2/amp-swh.lv2/manifest.ttl", "/usr/lib/lv2/amp-swh.lv2" },
        { "/usr/lib/lv2/amp-swh.lv2/amp_1181.so", "/usr/lib/lv2/amp-swh.lv2" },
        { "/usr/lib/ladspa/amp.so", "/usr/lib/ladspa/amp.so" },
        { "/usr/lib/ladspa/Vendor/cmt.so", "/usr/lib/ladspa/Vendor/cmt.so" },
        { "/usr/lib/ladspa/amp.so.1", std::nullopt },     // not a library's name
    };

    for (const auto& c : cases)
        EXPECT_EQ (bundleOfChange (c.path, folders), c.news) << c.path;

    EXPECT_EQ (bundleOfChange ("/Echo.vst3/Contents", { "/" }), std::optional<std::string> ("/Echo.vst3"));
}

TEST (FolderWatch, TheStatusSaysWhatAWatchedScanFoundInALineOfBoundedLength)
{
    const auto found = [] (std::vector<std::string> names)
    {
        ScanResult r;
        r.outcome = ScanOutcome::found;

        for (const auto& n : names)
        {
            juce::PluginDescription d;
            d.name = juce::String::fromUTF8 (n.c_str());
            r.descriptions.push_back (d);
        }

        return r;
    };
    const auto types = [&] (std::vector<std::string> names) { return found (names).descriptions; };
    ScanResult crashed;
    crashed.outcome = ScanOutcome::crashed;

    WatchNews none;
    EXPECT_TRUE (none.isEmpty());
    EXPECT_EQ (none.text(), "");

    WatchNews two;
    two.scanned (false, found ({ "Tape \xc3\x89" "cho", "Router" }));
    EXPECT_EQ (two.text().toStdString(), "2 new plug-ins: Tape \xc3\x89" "cho, Router");

    WatchNews each;
    each.scanned (false, found ({ "A" }));
    each.scanned (true, found ({ "B" }));
    each.removed (types ({ "C", "D" }));
    each.scanned (false, crashed);
    EXPECT_EQ (each.text(), "1 new plug-in: A; 1 plug-in updated: B; 2 plug-ins removed: C, D; 1 bundle failed (see Failures, Ctrl+2)");

    // Many: the names that fit, then an ellipsis; names shown as the tables show them.
    WatchNews many;
    for (int i = 0; i < 1000; ++i)
        many.scanned (false, found ({ "Plug-in number " + std::to_string (i) }));
    const auto text = many.text();
    EXPECT_TRUE (text.startsWith ("1,000 new plug-ins: Plug-in number 0, Plug-in number 1, ")) << text;
    EXPECT_TRUE (text.endsWith (", " + juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6")))) << text;
    EXPECT_LT (text.length(), 120);

    WatchNews hidden;
    hidden.scanned (false, found ({ "Evil\x1b[2J\xe2\x80\xae" }));
    EXPECT_EQ (hidden.text(), "1 new plug-in: Evil\\x1b[2J\\u202e");
}

// The watcher on real folders, with the system's events and with the poll that takes their place
// (asked for, or forced by running out of watches): a bundle installed, one in a vendor folder
// moved in whole, a folder that was not there made, a bundle removed.
class FolderWatcherOnDisk : public testing::TestWithParam<int> {};

TEST_P (FolderWatcherOnDisk, SeesBundlesInstalledMovedInAndRemovedAndFoldersMadeLater)
{
    Sandbox sandbox;
    const auto folder = sandbox / "plugins", later = sandbox / "not-yet/vst3";
    fs::create_directories (folder);
    const auto echo = copyFixture ("TapeEcho", folder / "Echo.vst3");

    FolderWatcher::Options options;
    options.pollOnly = GetParam() == 1;
    options.pollMs = 200;
    options.maxWatches = GetParam() == 2 ? 3 : 0;   // fewer than the folders need
    Heard heard;
    FolderWatcher watcher (std::vector<std::string> { folder.string(), later.string() }, heard, options);

    if (GetParam() == 2)
    {
        EXPECT_TRUE (within (60, [&] { return ! heard.reasons().empty(); }));
        EXPECT_TRUE (watcher.isPolling());
        EXPECT_NE (heard.reasons().front().find ("fs.inotify.max_user_watches"), std::string::npos) << heard.reasons().front();
    }

    // Set up, and a first look taken: once a bundle added is heard as a change. One added before
    // that look is no change to it, so another is added each second until one is heard.
    bool looked = false;

    for (int i = 0; i < 60 && ! looked; ++i)
    {
        const auto canary = copyFixture ("TapeEcho", folder / ("Canary" + std::to_string (i) + ".vst3"));
        looked = within (1, [&] { return heard.has (canary.string()); });
    }

    ASSERT_TRUE (looked) << "the watcher never looked";

    if (GetParam() != 2)
    {
        EXPECT_EQ (watcher.isPolling(), GetParam() == 1);
        EXPECT_TRUE (heard.reasons().empty());   // a poll asked for is no news
    }

    heard.clear();
    installFileByFile ("Buses", folder / "Buses.vst3", 50);
    EXPECT_TRUE (within (60, [&] { return heard.has ((folder / "Buses.vst3").string()); }));

    Sandbox staging;
    copyFixture ("TapeEcho", staging / "Vendor/Moved.vst3");
    fs::rename (staging / "Vendor", folder / "Vendor");
    EXPECT_TRUE (within (60, [&] { return heard.has ((folder / "Vendor/Moved.vst3").string()); }));

    fs::create_directories (later);
    copyFixture ("TapeEcho", later / "Later.vst3");
    EXPECT_TRUE (within (60, [&] { return heard.has ((later / "Later.vst3").string()); }));

    fs::remove_all (echo);
    EXPECT_TRUE (within (60, [&] { return heard.has (echo.string()); }));

    // A change inside a bundle that was there from the start.
    heard.clear();
    fs::remove (folder / "Buses.vst3/Contents" / machineFolder() / "Buses.so");
    EXPECT_TRUE (within (60, [&] { return heard.has ((folder / "Buses.vst3").string()); }));
}

INSTANTIATE_TEST_SUITE_P (Watching, FolderWatcherOnDisk, testing::Values (0, 1, 2),
                          [] (const testing::TestParamInfo<int>& p)
                          { return std::string (p.param == 0 ? "SystemEvents" : p.param == 1 ? "Poll" : "PollWhenWatchesRunOut"); });

// A manager that watches its folder with the system's events, or (`poll`) with a poll every
// half second, as where the events cannot be had: here, because its folder needs more watches
// than it may take.
class WatchingManager : public testing::TestWithParam<bool> {};

TEST_P (WatchingManager, ScansABundleInstalledFileByFileOnceAndSaysWhatItFound)
{
    const bool poll = GetParam();
    Library library;
    library.add ("Buses");
    ASSERT_EQ (library.scan().status, 0);
    const auto log = library.sandbox / "scans.log";
    const auto scanner = countingScanner (library.sandbox.path(), log, SCANNER_PATH);

    std::unique_ptr<PluginManagerComponent> component;
    onMessage ([&]
    {
        PluginManagerComponent::Options o;
        o.cacheFile = juce::File (library.cache.string());
        o.scanner = juce::File (scanner.string());
        o.folders = { library.folder.string() };
        o.watchFolders = true;
        o.watching.pollMs = 500;
        o.watching.maxWatches = poll ? 1 : 0;
        component = std::make_unique<PluginManagerComponent> (o);
        component->setSize (1100, 700);
    });
    const auto shown = [&] (const std::string& name)
    {
        return onMessage ([&]
        {
            for (size_t i = 0; i < component->getNumShownPlugins(); ++i)
                if (component->getShownPlugin (i).description.name.toStdString() == name)
                    return true;
            return false;
        });
    };
    const auto status = [&] { return onMessage ([&] { return component->getStatusText().toStdString(); }); };
    ASSERT_TRUE (shown ("Router"));

    if (poll)
    {
        EXPECT_TRUE (within (60, [&] { return status().find ("Looking for new plug-ins every 0.5 s: the folders need more inotify watches") == 0; }))
            << status();
        std::this_thread::sleep_for (std::chrono::milliseconds (1000));   // its first look taken
    }

    // Nobody presses anything: installed, found, scanned once, said.
    installFileByFile ("TapeEcho", library.folder / "TapeEcho.vst3");
    EXPECT_TRUE (eventuallyOnMessageThread ([&] { return component->getNumShownPlugins() == 4 && ! component->isScanning(); }, 30));
    EXPECT_TRUE (shown ("Tape \xc3\x89" "cho"));
    EXPECT_EQ (status(), "2 new plug-ins: Tape \xc3\x89" "cho, Tape \xc3\x89" "cho Mono");
    onMessage ([&] { saveScreenshot (*component, poll ? "watch-installed-poll" : "watch-installed"); });

    // Removed: it leaves the list, and the status says so.
    fs::remove_all (library.folder / "Buses.vst3");
    EXPECT_TRUE (eventuallyOnMessageThread ([&] { return component->getNumShownPlugins() == 2 && ! component->isScanning(); }, 30));
    EXPECT_FALSE (shown ("Router"));
    EXPECT_EQ (status(), "2 plug-ins removed: Router, Silent Router");

    // Once each: no scan of the bundle half-written, none again after.
    std::this_thread::sleep_for (std::chrono::milliseconds (3000));
    EXPECT_EQ (linesHolding (log, "TapeEcho.vst3"), 1u) << readFile (log);
    EXPECT_EQ (status(), "2 plug-ins removed: Router, Silent Router");   // no scan since: its reading of the bundles is no change

    // A plug-in that writes into its own bundle as it is scanned (here the scanner does it for
    // it) gets one more scan for that, not a scan after every scan.
    const auto writing = library.sandbox / "writing-scanner";
    writeFile (writing, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log.string() + "'\n"
                        "[ -d \"$2/Contents\" ] && touch \"$2/Contents/written-by-scan-$(date +%s%N)\"\n"
                        "exec '" SCANNER_PATH "' \"$@\"\n");
    fs::permissions (writing, fs::perms::owner_all);
    fs::rename (writing, scanner);
    installFileByFile ("Buses", library.folder / "Writer.vst3", 50);
    EXPECT_TRUE (eventuallyOnMessageThread ([&] { return component->getNumShownPlugins() == 4 && ! component->isScanning(); }, 30));
    std::this_thread::sleep_for (std::chrono::milliseconds (8000));
    EXPECT_LE (linesHolding (log, "Writer.vst3"), 2u) << readFile (log);
    EXPECT_FALSE (onMessage ([&] { return component->isScanning(); }));
    onMessage ([&] { component = nullptr; });
}

INSTANTIATE_TEST_SUITE_P (Watching, WatchingManager, testing::Values (false, true),
                          [] (const testing::TestParamInfo<bool>& p) { return p.param ? std::string ("Poll") : std::string ("SystemEvents"); });
