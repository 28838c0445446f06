// The plug-in manager with a large library and beside other programs: one change notice and one
// save per action, another program's changes kept and shown, a host that deletes the component
// from its callback, and a component deleted during a scan that does not end.

#include "LibraryRun.h"
#include "ManagerHarness.h"

#include <thread>

#include <unistd.h>

using namespace brimvax;

namespace
{

// A cache of `types` plug-in types, two to a bundle, as brimvax-scan would have left it.
juce::File makeCache (const fs::path& file, int types)
{
    ScanCache cache;
    // Bundles in a folder that is there, which the managers search: their plug-ins are listed.
    for (int i = 0; i < types; i += 2)
        fs::create_directories (fs::path (file).parent_path() / ("lib/Gen" + std::to_string (i / 2) + ".vst3/Contents"));

    for (int i = 0; i < types; ++i)
    {
        juce::PluginDescription d;
        d.pluginFormatName = "VST3";
        d.name = "Gen " + juce::String (i);
        d.manufacturerName = "Maker " + juce::String (i % 7);
        d.category = i % 3 == 0 ? "Instrument" : "Fx";
        d.version = "1.0";
        d.fileOrIdentifier = juce::String (fs::path (file).parent_path().string()) + "/lib/Gen" + juce::String (i / 2) + ".vst3";
        d.uniqueId = 1000 + i;
        cache.found[d.fileOrIdentifier.toStdString()].push_back (d);
    }

    const juce::File f (file.string());
    std::string error;
    EXPECT_TRUE (cache.save (f, error)) << error;
    return f;
}

std::unique_ptr<PluginManagerComponent> managerOn (const juce::File& cache, std::vector<std::string> folders = {})
{
    PluginManagerComponent::Options o;
    o.cacheFile = cache;
    o.scanner = juce::File (SCANNER_PATH);
    o.folders = folders.empty() ? std::vector<std::string> { cache.getSiblingFile ("lib").getFullPathName().toStdString() } : std::move (folders);
    auto c = std::make_unique<PluginManagerComponent> (o);
    c->setSize (1000, 600);
    return c;
}

std::vector<size_t> rowsFrom (size_t begin, size_t end)
{
    std::vector<size_t> rows;
    for (auto i = begin; i < end; ++i)
        rows.push_back (i);
    return rows;
}

size_t numEnabled (const PluginManagerComponent& c)
{
    size_t n = 0;
    for (size_t i = 0; i < c.getNumShownPlugins(); ++i)
        n += c.getShownPlugin (i).enabled ? 1 : 0;
    return n;
}

} // namespace

TEST (ManagerSharing, SpaceOverManyRowsIsOneNoticeAndOneSaveAndTwoManagersKeepEachOthersChanges)
{
    Sandbox sandbox;
    constexpr int types = 2000;
    const auto cache = makeCache (sandbox / "scan.xml", types);

    // Two managers on one cache, as two windows or a window and a host's settings page.
    std::unique_ptr<PluginManagerComponent> first, second;
    int notices = 0;
    onMessage ([&]
    {
        first = managerOn (cache);
        second = managerOn (cache);
        first->onPluginListChanged = [&] { ++notices; };
    });
    ASSERT_EQ (onMessage ([&] { return first->getNumShownPlugins(); }), (size_t) types);

    // The first half disabled in one, by Space over the selection: one notice, not one a row.
    onMessage ([&]
    {
        first->selectPlugins (rowsFrom (0, types / 2));
        first->keyPressed (juce::KeyPress (juce::KeyPress::spaceKey));
    });
    EXPECT_EQ (onMessage ([&] { return notices; }), 1);
    EXPECT_EQ (onMessage ([&] { return numEnabled (*first); }), (size_t) types / 2);

    // The second half in the other, which read the states before the first one's change.
    onMessage ([&]
    {
        second->selectPlugins (rowsFrom (types / 2, types));
        second->keyPressed (juce::KeyPress (juce::KeyPress::spaceKey));
    });

    // Both changes are in the file, and each window shows the other's within seconds.
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return ! first->isSaving() && ! second->isSaving(); }, 30));
    std::string warning;
    EXPECT_EQ (PluginStates::load (cache, warning).numDisabled(), (size_t) types) << warning;
    EXPECT_TRUE (eventuallyOnMessageThread ([&] { return numEnabled (*first) == 0 && numEnabled (*second) == 0; }, 20))
        << onMessage ([&] { return numEnabled (*first); }) << " and " << onMessage ([&] { return numEnabled (*second); }) << " still enabled";

    // A change another program makes in the file shows as well.
    const auto some = onMessage ([&] { return first->getShownPlugin (0).description; });
    std::string error;
    ASSERT_TRUE (PluginStates::apply (cache, { { some, true } }, error)) << error;
    EXPECT_TRUE (eventuallyOnMessageThread ([&] { return numEnabled (*first) == 1; }, 20));

    // The host's list follows: every enabled type, and only those.
    EXPECT_EQ (onMessage ([&] { return first->getEnabledPlugins()->getNumTypes(); }), 1);
    onMessage ([&] { first = nullptr; second = nullptr; });
}

TEST (ManagerSharing, AHostsCallbackMayDeleteTheComponent)
{
    Sandbox sandbox;
    const auto cache = makeCache (sandbox / "scan.xml", 20);

    // From Space and from a click on a row's check box: the component is gone when the callback
    // returns, and nothing of it is touched afterwards (AddressSanitizer would say).
    for (const bool click : { false, true })
    {
        std::unique_ptr<PluginManagerComponent> c;
        onMessage ([&]
        {
            c = managerOn (cache);
            c->onPluginListChanged = [&] { c = nullptr; };
            c->addToDesktop (0);   // on screen, so that the table makes its rows' check boxes
            c->setVisible (true);
            c->selectPlugins ({ 0, 1, 2 });

            if (! click)
            {
                c->keyPressed (juce::KeyPress (juce::KeyPress::spaceKey));
                return;
            }

            juce::ToggleButton* box = nullptr;
            for (int row = 0; box == nullptr && row < 20; ++row)
                box = controlTitled<juce::ToggleButton> (*c, "Disable Gen " + juce::String (row));
            ASSERT_NE (box, nullptr);
            box->triggerClick();
        });
        EXPECT_TRUE (eventuallyOnMessageThread ([&] { return c == nullptr; }, 10)) << (click ? "click" : "Space");

        std::string warning;
        EXPECT_TRUE (eventually ([&] { return PluginStates::load (cache, warning).numDisabled() == (click ? 4u : 3u); }))
            << "the change is saved even so";
    }
}

// The scan's limit is 30 s: a deletion that ended well within it did not wait for the scan. How
// soon it ends is for bench/run.
TEST (ManagerSharing, DeletingTheComponentDuringAScanThatDoesNotEndDoesNotWaitForTheScan)
{
    Library library;
    library.add ("Hang");
    library.add ("LeaveTheGroup");
    std::unique_ptr<PluginManagerComponent> c;
    onMessage ([&]
    {
        c = managerOn (juce::File (library.cache.string()), { library.folder.string() });
        c->scanNewOrChanged();
    });
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return c->getRunningScans().size() == 1; }, 30));
    ASSERT_TRUE (eventually ([&] { return childRunning (getpid(), "Hang.vst3").has_value(); })) << "the hanging scanner never started";

    const auto before = std::chrono::steady_clock::now();
    onMessage ([&] { c = nullptr; });
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_LT (took, std::chrono::seconds (10)) << std::chrono::duration<double> (took).count() << " s";
}

TEST (ManagerSharing, TheCommandLineNamesTheManagerThatHoldsTheCache)
{
    Library library;
    library.add ("Hang");
    std::unique_ptr<PluginManagerComponent> c;
    onMessage ([&]
    {
        c = managerOn (juce::File (library.cache.string()), { library.folder.string() });
        c->scanNewOrChanged();
    });
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return c->getRunningScans().size() == 1; }, 30));

    const auto run = library.scan();
    EXPECT_EQ (run.status, 2);
    EXPECT_NE (run.err.find ("manager_tests (pid " + std::to_string (getpid()) + ") is using the cache"), std::string::npos) << run.err;
    onMessage ([&] { c = nullptr; });
}

TEST (ManagerSharing, FolderChangesMadeAtOnceByTwoProgramsAreAllKept)
{
    // Each writer reads the file, adds a folder and saves, as fast as it can, beside the other:
    // without a lock between the read and the save, one's folders are lost to the other's save.
    Library library;
    const auto settingsFile = juce::File ((library.sandbox / "config/plugins.settings").string());
    constexpr int perWriter = 40;
    std::vector<std::thread> writers;

    for (int w = 0; w < 2; ++w)
        writers.emplace_back ([&, w]
        {
            for (int i = 0; i < perWriter; ++i)
            {
                const auto folder = (library.sandbox / ("w" + std::to_string (w) + "-" + std::to_string (i))).string();
                EXPECT_TRUE (SettingsFile::change (settingsFile, [&] (ManagerSettings& s) { s.addFolder ("VST3", folder, {}); }).kept);
            }
        });

    for (auto& t : writers)
        t.join();

    EXPECT_EQ (SettingsFile::load (settingsFile).settings.foldersWith ("VST3", {}).size(), (size_t) 2 * perWriter);
}

TEST (ManagerSharing, SettingsListTheStandardFoldersAndTwoProgramsKeepEachOthersFolders)
{
    Library library;
    const auto mine = library.sandbox / "mine", theirs = library.sandbox / "theirs";
    fs::create_directories (mine);
    fs::create_directories (theirs);

    // Two programs, each with the settings file read at its start.
    const auto settingsFile = juce::File ((library.sandbox / "config/plugins.settings").string());
    std::unique_ptr<PluginManagerComponent> first, second;

    const auto open = [&]
    {
        PluginManagerComponent::Options o;
        o.cacheFile = juce::File (library.cache.string());
        o.scanner = juce::File (SCANNER_PATH);
        o.settingsFile = settingsFile;
        auto c = std::make_unique<PluginManagerComponent> (o);
        c->setSize (1000, 600);
        c->showTab (2);
        return c;
    };
    const auto listed = [] (PluginManagerComponent& c)
    {
        return (size_t) controlTitled<juce::ListBox> (c, "Folders to search")->getListBoxModel()->getNumRows();
    };
    const auto addTyped = [] (PluginManagerComponent& c, const fs::path& folder)
    {
        auto* field = controlTitled<juce::TextEditor> (c, "Folder to add");
        ASSERT_NE (field, nullptr);
        field->setText (folder.string());
        field->onReturnKey();
    };

    // Every format's standard folders are entries, VST3's first; a folder typed is added to VST3's.
    const auto standard = standardVst3Folders();
    size_t allStandard = 0;
    for (const auto& format : formatsOfThisPlatform())
        allStandard += standardFoldersFor (format).size();
    onMessage ([&] { first = open(); second = open(); });
    EXPECT_EQ (onMessage ([&] { return listed (*first); }), allStandard) << "the standard folders, listed as entries";

    // Each adds a folder of its own: both are kept, and the standard folders with them.
    onMessage ([&] { addTyped (*first, mine); addTyped (*second, theirs); });

    // The first removes one standard folder, by its row and the Delete key.
    onMessage ([&]
    {
        auto* box = controlTitled<juce::ListBox> (*first, "Folders to search");
        ASSERT_NE (box, nullptr);
        box->selectRow (0);
        box->keyPressed (juce::KeyPress (juce::KeyPress::deleteKey));
    });

    auto expected = std::vector<std::string> (standard.begin() + 1, standard.end());
    expected.push_back (mine.string());
    expected.push_back (theirs.string());
    std::sort (expected.begin() + (long) standard.size() - 1, expected.end());
    const auto kept = [&]
    {
        auto folders = SettingsFile::load (settingsFile).settings.foldersWith ("VST3", standard);   // the added ones in the order they were saved
        std::sort (folders.begin() + std::min ((long) folders.size(), (long) standard.size() - 1), folders.end());
        return folders;
    };
    EXPECT_TRUE (eventually ([&] { return kept() == expected; }));
    EXPECT_EQ (kept(), expected);

    std::unique_ptr<PluginManagerComponent> third;
    onMessage ([&] { third = open(); });
    EXPECT_EQ (onMessage ([&] { return listed (*third); }), expected.size() + allStandard - standard.size());
    onMessage ([&] { first = nullptr; second = nullptr; third = nullptr; });
}

TEST (ManagerSharing, TheAppRefusesLimitsOutOfRangeAsTheCommandLineDoes)
{
    const struct { std::vector<std::string> args; const char* message; } cases[] {
        { { "--timeout", "0.5" }, "--timeout takes a number of seconds from 1 to 86400\n" },
        { { "--memory-limit", "32M" }, "--memory-limit takes a size of at least 64 MiB (64M), or 0 for none\n" },
        { { "--jobs", "300" }, "--jobs takes a whole number from 1 to 256\n" },
    };

    for (const auto& c : cases)
    {
        RunOptions options;
        options.killAfterSeconds = 30;
        const auto app = runProgram (PLUGINS_APP_PATH, c.args, options);
        const auto tool = runProgram (SCAN_TOOL_PATH, c.args, options);
        EXPECT_NE (app.status, 0) << c.args[0];
        EXPECT_NE (app.err.find (std::string ("brimvax-plugins: ") + c.message), std::string::npos) << app.err;
        EXPECT_NE (tool.err.find (std::string ("brimvax-scan: ") + c.message), std::string::npos) << tool.err;
    }
}
