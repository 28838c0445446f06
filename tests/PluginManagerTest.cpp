// The plug-in manager component with a real message loop on a real display, scanning real
// fixture bundles with the built scanner, and sharing its cache with brimvax-scan.

#include <optional>
#include <set>
#include <regex>
#include "LibraryRun.h"
#include "ManagerHarness.h"

using namespace brimvax;


namespace
{

// A manager over a library, in a window of its own on the test display.
struct Manager
{
    // With no folders given, the library's own folder is the only one searched. For example,
    // Manager (library, 8) searches library.folder with 2 jobs and an 8-second limit per plug-in.
    // A non-empty list replaces that folder rather than adding to it, so callers that want both
    // pass library.folder themselves.
    explicit Manager (const Library& library, double timeoutSeconds = 5, int jobs = 2, std::vector<std::string> folders = {})
        : Manager (optionsFor (library, timeoutSeconds, jobs, folders.empty() ? std::vector<std::string> { library.folder.string() } : folders)) {}

    // The folders and limits kept in a settings file.
    Manager (const Library& library, const fs::path& settingsFile)
        : Manager ([&] { auto o = optionsFor (library, 5, 2, {}); o.settingsFile = juce::File (settingsFile.string()); return o; }()) {}

    // Builds the options every constructor starts from: the library's cache file, the scanner
    // built at SCANNER_PATH, the folders, and the job count and time limit. The settings-file
    // constructor calls this with no folders, so its folders can come only from the settings file.
    static PluginManagerComponent::Options optionsFor (const Library& library, double timeoutSeconds, int jobs, std::vector<std::string> folders)
    {
        PluginManagerComponent::Options o;
        o.cacheFile = juce::File (library.cache.string());
        o.scanner = juce::File (SCANNER_PATH);
        o.folders = std::move (folders);
        o.jobs = jobs;
        o.timeoutSeconds = timeoutSeconds;
        return o;
    }

    // Builds the component and its window inside onMessage. The component is sized first, so its
    // layout already has a real size when the window takes it as content.
    explicit Manager (const PluginManagerComponent::Options& o)
    {
        onMessage ([&]
        {
            component = std::make_unique<PluginManagerComponent> (o);
            // 1100 by 700 is also the size the layout tests return to before comparing heights
            // with the first ones taken.
            component->setSize (1100, 700);
            // Native decorations from the start: JUCE's own title bar makes it set window-type
            // properties that fail on an X server without a window manager.
            window = std::make_unique<juce::DocumentWindow> ("Brimvax Plug-ins", juce::Colours::darkgrey, juce::DocumentWindow::allButtons, false);
            // The native title bar is chosen before the window reaches the desktop; addToDesktop
            // comes after it.
            window->setUsingNativeTitleBar (true);
            // The window shows the component but does not own it. Ownership stays with the
            // component member, which is why the destructor clears both pointers itself.
            window->setContentNonOwned (component.get(), true);
            window->addToDesktop();
            // Tests that check isShowing depend on the window being on the desktop and visible. A
            // component in a hidden window reports not showing.
            window->setVisible (true);
        });
    }

    ~Manager()
    {
        // The window is reset before the component. It holds the component as non-owned content,
        // so destroying the component first would leave the window pointing at a destroyed child
        // while it tears down.
        onMessage ([&] { window = nullptr; component = nullptr; });
    }

    // Forwards to the component, so tests can write m->scanNewOrChanged() and pass *m to
    // controlTitled as if m were the component.
    PluginManagerComponent& operator* () { return *component; }
    PluginManagerComponent* operator-> () { return component.get(); }

    // Runs a scan started by `start` to its end; false when none started or it did not end in time.
    bool scanToEnd (std::function<bool (PluginManagerComponent&)> start, double seconds = 60)
    {
        // The start callback's bool is whether a scan actually began. If it is false, nothing is
        // waited for and the caller gets false at once.
        if (! onMessage ([&] { return start (*component); }))
            return false;
        // After a start, this polls isScanning until it turns false or `seconds` pass. The default
        // is 60 seconds; the corpus test passes 300.
        return eventuallyOnMessageThread ([&] { return ! component->isScanning(); }, seconds);
    }

    std::vector<std::string> shownNames()
    {
        // Row names are collected in the order the table shows them, so they reflect the current
        // sort, search and filters, not the cache's order.
        return onMessage ([&]
        {
            std::vector<std::string> names;
            // getNumShownPlugins returns a size_t, so the index is a size_t too; getShownPlugin
            // takes a row index into the shown list.
            for (size_t i = 0; i < component->getNumShownPlugins(); ++i)
                names.push_back (component->getShownPlugin (i).description.name.toStdString());
            return names;
        });
    }

    std::map<std::string, std::string> failureOutcomes()
    {
        return onMessage ([&]
        {
            std::map<std::string, std::string> outcomes;
            for (const auto& f : component->getFailures())
                outcomes[fs::path (f.file).filename().string()] = nameOf (f.failure.outcome);
            return outcomes;
        });
    }

    // The status text is read through onMessage, like every other read of the component in these
    // tests.
    std::string status() { return onMessage ([&] { return component->getStatusText().toStdString(); }); }

    // Declared before the window, so the component also outlives the window under default member
    // destruction. The destructor already clears both in that order.
    std::unique_ptr<PluginManagerComponent> component;
    std::unique_ptr<juce::DocumentWindow> window;
};

// Returns the index of the first shown row with this name. If no row has it, the non-fatal EXPECT
// records the failure and the function returns the row count, an index one past the last row.
size_t shownRowNamed (Manager& m, const std::string& name)
{
    const auto names = m.shownNames();
    const auto at = std::find (names.begin(), names.end(), name);
    EXPECT_NE (at, names.end()) << name;
    return (size_t) (at - names.begin());
}

// Every format's standard folders taken out of kept settings: what this machine has installed
// there is no part of a test.
void removeStandardFolders (ManagerSettings& s)
{
    // For each format of this platform, every standard folder is removed. The whole standard list
    // goes along as the third argument, which lets removeFolder tell a standard folder from an
    // added one.
    for (const auto& format : formatsOfThisPlatform())
        for (const auto& f : standardFoldersFor (format))
            s.removeFolder (format, f, standardFoldersFor (format));
}

} // namespace

// Four kinds of failure and two working bundles go through one scan. Every failure's reason, as
// the manager shows it, must equal the reason brimvax-scan gives for the same file.
TEST (PluginManager, ScansAFolderListsItsPluginsAndGivesEveryFailureTheCommandLinesReason)
{
    Library library;
    library.add ("TapeEcho");
    library.add ("Buses");
    library.add ("CrashInInitialize");
    library.add ("ThrowInInitialize");
    library.add ("Hang");
    // A bundle with nothing inside it; the expected outcome for it is nothingFound rather than a
    // crash.
    makeEmptyBundle (library.folder / "Empty.vst3");

    // The 8-second limit ends the Hang fixture's scan well before scanToEnd's default 60-second
    // wait runs out.
    Manager m (library, 8);
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
    // With no sort chosen the rows come out in name order. The four names come from TapeEcho and
    // Buses; every other bundle is a failure.
    EXPECT_EQ (m.shownNames(), (std::vector<std::string> { "Router", "Silent Router", "Tape Écho", "Tape Écho Mono" }));
    EXPECT_EQ (m.failureOutcomes(), (std::map<std::string, std::string> {
        { "CrashInInitialize.vst3", "crashed" }, { "ThrowInInitialize.vst3", "crashed" }, { "Hang.vst3", "timedOut" }, { "Empty.vst3", "nothingFound" } }));
    // The count text counts plug-ins only. The four failures do not raise it above 4.
    EXPECT_EQ (onMessage ([&] { return m->getCountText().toStdString(); }), "4 plug-ins");

    // What the manager scanned, brimvax-scan knows: it scans nothing, and gives the same reasons.
    const auto run = library.scan ({ "--all" });
    ASSERT_EQ (run.status, 0) << run.err;
    const auto result = resultOf (run);
    EXPECT_EQ (result["scanned"].number, 0);
    const auto failures = onMessage ([&] { return m->getFailures(); });

    // Each failure reported by the command line is matched to the manager's row with the same full
    // path. Its detail text must be equal, and its scan time must have been set.
    for (const auto& f : result["failures"].array)
    {
        const auto same = std::find_if (failures.begin(), failures.end(), [&] (const FailureRow& r) { return r.file == f["file"].string; });
        ASSERT_NE (same, failures.end()) << f["file"].string;
        EXPECT_EQ (same->failure.detail, f["detail"].string);
        EXPECT_NE (same->failure.scannedAt, 0);
    }

    // The selected failure's facts, as the details box shows them.
    const auto details = onMessage ([&]
    {
        // Failures are selected by their index in getFailures(), so the crash row's position is
        // found first rather than assumed.
        const auto& rows = m->getFailures();
        const auto crash = std::find_if (rows.begin(), rows.end(), [] (const FailureRow& r) { return r.file.find ("CrashInInitialize") != std::string::npos; });
        m->selectFailures ({ (size_t) (crash - rows.begin()) });
        auto* box = controlTitled<juce::TextEditor> (*m, "Why the selected plug-in failed");
        // If no control has that title, an empty string comes back, so the checks below fail with
        // a message rather than dereferencing null.
        return box == nullptr ? std::string() : box->getText().toStdString();
    });
    // Each fact is looked for as a substring, so the order of the lines in the box is free. Only
    // their presence and their exact wording count.
    for (const auto* fact : { "Step: initialize\n", "Signal: SIGSEGV\n", "Module: CrashInInitialize.so\n", "Crashed: SIGSEGV (Segmentation fault)" })
        EXPECT_NE (details.find (fact), std::string::npos) << fact << " in " << details;

    // A scan the host ended at its time limit says so, not which signal ended it; with what it
    // printed shown, a stream it printed nothing on says so.
    const auto hang = onMessage ([&]
    {
        const auto& rows = m->getFailures();
        const auto h = std::find_if (rows.begin(), rows.end(), [] (const FailureRow& r) { return r.file.find ("Hang.vst3") != std::string::npos; });
        // The hang failure is selected before the button is clicked, so the output shown belongs
        // to the Hang bundle.
        m->selectFailures ({ (size_t) (h - rows.begin()) });
        if (auto* show = controlTitled<juce::Button> (*m, "Show what the selected plug-in printed"))
            show->triggerClick();
        auto* box = controlTitled<juce::TextEditor> (*m, "Why the selected plug-in failed");
        // This text is read right after the click. It holds the timing-out reason even if the
        // printed output has not arrived yet; the wait below is for that output.
        return box == nullptr ? std::string() : box->getText().toStdString();
    });
    // The printed output appears later than the click, so the box is polled until the empty
    // standard output reads "(nothing)".
    EXPECT_TRUE (eventually ([&] { return onMessage ([&]
    {
        auto* box = controlTitled<juce::TextEditor> (*m, "Why the selected plug-in failed");
        return box != nullptr && box->getText().contains ("standard output (the end):\n(nothing)");
    }); })) << hang;
    EXPECT_NE (hang.find ("Timed out: "), std::string::npos) << hang;
    EXPECT_NE (hang.find ("Stopped at the time limit\n"), std::string::npos) << hang;
    // Lower-case "signal" must be absent: a time-limit stop is reported as a timeout even though
    // the host ends the process itself.
    EXPECT_EQ (hang.find ("signal"), std::string::npos) << hang;
    onMessage ([&] { saveScreenshot (*m, "manager-failures"); });
}

// The cache is filled by brimvax-scan before the manager exists, so the manager shows the plug-ins
// from the cache when built and never scans here.
TEST (PluginManager, SearchFiltersAndColumnsSort)
{
    Library library;
    library.add ("TapeEcho");
    library.add ("Buses");
    library.add ("FilteredClasses");
    ASSERT_EQ (library.scan().status, 0);   // scanned by brimvax-scan: the manager reads its cache
    Manager m (library);
    const auto all = m.shownNames().size();
    // FilteredClasses may add rows of its own, so only a lower bound of the four known plug-ins is
    // asserted. `all` is used later as the unfiltered count.
    ASSERT_GE (all, 4u);

    // Each query must give exactly these names in the default name order. "ROUTER silent" shows
    // that case is ignored and that both words must match. "fx|tools" keeps out the Tape plug-ins,
    // whose category is Fx|Delay, so the bar is not read as a choice between words. "Buses.vst3"
    // matches by the bundle's file name.
    const struct { const char* query; std::vector<std::string> names; } cases[] {
        { "tape", { "Tape Écho", "Tape Écho Mono" } },
        { "ROUTER silent", { "Silent Router" } },
        { "fx|tools", { "Router", "Silent Router" } },
        { "Buses.vst3", { "Router", "Silent Router" } },
        { "no such plug-in", {} },
    };

    for (const auto& c : cases)
    {
        // fromUTF8 keeps any non-ASCII bytes of a query as the characters they encode.
        onMessage ([&] { m->setSearchText (juce::String::fromUTF8 (c.query)); });
        EXPECT_EQ (m.shownNames(), c.names) << c.query;
    }

    onMessage ([&] { m->setSearchText ("router"); });
    // With a search active the count reads "shown of all". Two routers match out of the unfiltered
    // total counted above.
    EXPECT_EQ (onMessage ([&] { return m->getCountText().toStdString(); }), "2 of " + std::to_string (all) + " plug-ins");
    // false sorts descending, which turns the two routers round.
    onMessage ([&] { m->sortBy (PluginColumn::name, false); });
    EXPECT_EQ (m.shownNames(), (std::vector<std::string> { "Silent Router", "Router" }));
    onMessage ([&] { saveScreenshot (*m, "manager-search"); });

    // The search is cleared first, so the file sort is checked over every row rather than over the
    // routers alone.
    onMessage ([&] { m->setSearchText (""); m->sortBy (PluginColumn::file, true); });
    const auto byFile = onMessage ([&]
    {
        std::vector<std::string> files;
        for (size_t i = 0; i < m->getNumShownPlugins(); ++i)
            files.push_back (m->getShownPlugin (i).description.fileOrIdentifier.toStdString());
        return files;
    });
    // std::is_sorted compares the paths as byte strings, ascending, matching the true passed to
    // sortBy.
    EXPECT_TRUE (std::is_sorted (byFile.begin(), byFile.end()));
    // The same count as before any search shows that sorting and clearing the search lost or
    // repeated no row.
    EXPECT_EQ (byFile.size(), all);
}

// A disable must survive a full rescan, a replaced bundle, the command line's view of the cache
// and a new manager. Keyboard toggling is checked at the end.
TEST (PluginManager, ADisabledPluginStaysDisabledAcrossRescansAndAnUpdateOfItsBundle)
{
    Library library;
    // add returns the bundle's path; it is removed and re-added below to make a changed bundle.
    const auto tape = library.add ("TapeEcho");
    library.add ("Buses");
    Manager m (library);
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
    onMessage ([&] { m->setEnabled (shownRowNamed (m, "Tape Écho"), false); });

    const auto enabledNames = [&]
    {
        return onMessage ([&]
        {
            std::set<std::string> names;
            // The host's list holds only enabled types, so the disabled Tape Écho is absent from
            // the set while its Mono sibling stays.
            const auto list = m->getEnabledPlugins();
            for (const auto& t : list->getTypes())
                names.insert (t.name.toStdString());
            return names;
        });
    };
    EXPECT_EQ (enabledNames(), (std::set<std::string> { "Router", "Silent Router", "Tape Écho Mono" }));

    // Everything scanned again, then the bundle updated (a new binary) and scanned as changed.
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.rescanEverything(); }));
    // rescanEverything scans both bundles again even though neither changed: 2 bundles, 4
    // plug-ins.
    EXPECT_EQ (m.status(), "Scanned 2 bundles: 4 plug-ins found");
    fs::remove_all (tape);
    // The same fixture is copied in again, so the bundle counts as changed. Only it is scanned,
    // giving 1 bundle and 2 plug-ins.
    library.add ("TapeEcho");
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
    EXPECT_EQ (m.status(), "Scanned 1 bundle: 2 plug-ins found");
    // The disable is still there after the bundle changed, so it is not tied to the old copy of
    // the bundle.
    EXPECT_EQ (enabledNames(), (std::set<std::string> { "Router", "Silent Router", "Tape Écho Mono" }));
    EXPECT_FALSE (onMessage ([&] { return m->getShownPlugin (shownRowNamed (m, "Tape Écho")).enabled; }));

    // brimvax-scan says so too, and a new manager on the same cache.
    const auto result = resultOf (library.scan());
    // Every plug-in in the command line's JSON must be enabled except Tape Écho, so the disable is
    // in the shared cache and not only in this manager.
    for (const auto& p : result["plugins"].array)
        EXPECT_EQ (p["enabled"].boolean, p["name"].string != "Tape Écho") << p["name"].string;

    // Saving runs in the background. Waiting for it to finish makes sure the kept states are on
    // disk before a second manager reads them.
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return ! m->isSaving(); }));
    Manager again (library);
    EXPECT_FALSE (onMessage ([&] { return again->getShownPlugin (shownRowNamed (again, "Tape Écho")).enabled; }));

    // From the keyboard: Space switches the selected plug-ins, all alike; Ctrl+2 shows the failures.
    // (The window is on screen, so the failures' table shows only on its tab.)
    onMessage ([&] { again->selectPlugins ({ shownRowNamed (again, "Router"), shownRowNamed (again, "Silent Router") }); });
    EXPECT_TRUE (onMessage ([&] { return again->keyPressed (juce::KeyPress (juce::KeyPress::spaceKey)); }));
    // Both started enabled, so both must now be disabled: the selection switches all alike rather
    // than each row flipping its own state.
    EXPECT_FALSE (onMessage ([&] { return again->getShownPlugin (shownRowNamed (again, "Router")).enabled
                                       || again->getShownPlugin (shownRowNamed (again, "Silent Router")).enabled; }));
    // commandModifier is the Ctrl key off macOS in JUCE, so this is Ctrl+2. keyPressed returning
    // true means the shortcut was handled.
    EXPECT_TRUE (onMessage ([&] { return again->keyPressed (juce::KeyPress ('2', juce::ModifierKeys::commandModifier, 0)); }));
    // The failures table must be showing, so Ctrl+2 actually brought its tab to the front.
    EXPECT_TRUE (onMessage ([&] { return controlTitled<juce::TableListBox> (*again, "Plug-ins that failed")->isShowing(); }));
}

// The settings file is written before the manager is built. Only the library folder and one added
// empty folder are searched, and none of the machine's standard folders.
TEST (PluginManager, AnEmptyListSaysWhereItLookedAndWhatToDo)
{
    Library library;
    fs::create_directories (library.folder);
    const auto added = library.sandbox / "added";
    fs::create_directories (added);
    const auto settingsFile = library.sandbox / "plugins.settings";
    // kept is true only when the changed settings were written to the file; the test stops if they
    // were not.
    ASSERT_TRUE (SettingsFile::change (juce::File (settingsFile.string()), [&] (ManagerSettings& s)
    {
        removeStandardFolders (s);
        s.addFolder ("VST3", library.folder.string(), {});
        s.addFolder ("VST3", added.string(), {});
    }).kept);
    // This constructor takes its folders from the settings file alone, since optionsFor is given
    // none.
    Manager m (library, settingsFile);

    // Returns the "No plug-ins" label's text only while it is visible. A hidden or missing label
    // gives an empty string, which is what the last check relies on.
    const auto note = [&]
    {
        return onMessage ([&]
        {
            auto* label = controlTitled<juce::Label> (*m, "No plug-ins");
            return label != nullptr && label->isVisible() ? label->getText().toStdString() : std::string();
        });
    };

    // Before any scan it says none has been made, with every folder it will search, those added
    // in Settings too.
    EXPECT_EQ (note().rfind ("Not scanned yet. Press F5 to look for plug-ins in ", 0), 0u) << note();
    // The added folder must be named in the note as well as the library folder, so folders from
    // Settings are listed beside those of the options.
    EXPECT_NE (note().find (added.string()), std::string::npos) << note();
    onMessage ([&] { saveScreenshot (*m, "manager-before-any-scan"); });

    // Started without scanToEnd, then waited on below; the effect is the same.
    onMessage ([&] { m->scanNewOrChanged(); });
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return ! m->isScanning(); }));
    // After a scan that found nothing, the note changes from "Not scanned yet" to "No plug-ins
    // found in", still naming each folder and offering Settings.
    EXPECT_NE (note().find ("No plug-ins found in "), std::string::npos) << note();
    EXPECT_NE (note().find (added.string()), std::string::npos) << note();
    EXPECT_NE (note().find ("Add a folder in Settings"), std::string::npos) << note();
    onMessage ([&] { saveScreenshot (*m, "manager-empty"); });

    // A plug-in added after the empty scan is found as new, and the note must then be hidden.
    library.add ("TapeEcho");
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
    EXPECT_EQ (note(), "") << "shown beside plug-ins";
}

// While a scan runs, the controls that would start another are off, and pressing their key
// explains why. The 3-second limit lets the hanging bundle fail soon.
TEST (PluginManager, WhileAScanRunsWhatWouldStartAnotherIsOffAndItsEndSaysWhatHappened)
{
    Library library;
    library.add ("Hang");
    library.add ("TapeEcho");
    const auto buses = library.add ("Buses");
    Manager m (library, 3);

    // controlTitled's result is dereferenced without a check, so each title used here must name a
    // Button.
    const auto enabled = [&] (const char* title) { return onMessage ([&] { return controlTitled<juce::Button> (*m, title)->isEnabled(); }); };
    const char* const scanTitle = "Scan for new or changed plug-ins (F5)";
    const char* const failedTitle = "Rescan the plug-ins that failed (Ctrl+R)";
    const char* const offer = "Show the Failures page (Ctrl+2)";
    // With nothing failed yet, Rescan failed has nothing to act on and starts off.
    EXPECT_FALSE (enabled (failedTitle)) << "nothing has failed yet";

    // scanNewOrChanged returns true when a scan began.
    ASSERT_TRUE (onMessage ([&] { return m->scanNewOrChanged(); }));
    EXPECT_FALSE (enabled (scanTitle));
    EXPECT_TRUE (enabled ("Cancel the scan (Escape)"));

    // The key of a button that is off says why nothing happens (once the plan's own status is in).
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return m->getStatusText().startsWith ("Scanning"); }, 10)) << m.status();
    onMessage ([&] { m->keyPressed (juce::KeyPress (juce::KeyPress::F5Key)); });
    // F5 is handled by keyPressed even though its button is off, and it puts the reason into the
    // status instead of starting a second scan.
    EXPECT_EQ (m.status(), "A scan is running: wait for it to end, or cancel it (Escape).");

    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return ! m->isScanning(); }, 30));
    // 3 bundles: TapeEcho and Buses give 2 plug-ins each, 4 in all, and Hang fails at its 3-second
    // limit.
    EXPECT_EQ (m.status(), "Scanned 3 bundles: 4 plug-ins found, 1 failed (see Failures, Ctrl+2)");
    EXPECT_TRUE (enabled (scanTitle));
    EXPECT_TRUE (enabled (failedTitle));
    EXPECT_FALSE (enabled ("Cancel the scan (Escape)"));

    // The failures are offered beside the status, without a window in the way; taking the offer
    // shows them and puts it away.
    onMessage ([&]
    {
        // In a void lambda, a failing ASSERT returns from the lambda only. The test goes on, but
        // the click below is skipped.
        auto* button = controlTitled<juce::Button> (*m, offer);
        ASSERT_NE (button, nullptr);
        EXPECT_TRUE (button->isShowing());
        saveScreenshot (*m, "manager-after-a-scan-with-failures");
        // Clicking the offer should both switch to the Failures tab and hide the offer itself.
        button->triggerClick();
    });
    // The tab switch and the hiding may land after the click returns, so both are polled for up to
    // 5 seconds.
    EXPECT_TRUE (eventuallyOnMessageThread ([&]
    {
        auto* failures = controlTitled<juce::TableListBox> (*m, "Plug-ins that failed");
        return failures != nullptr && failures->isShowing() && ! controlTitled<juce::Button> (*m, offer)->isVisible();
    }, 5));

    // A bundle gone from its folder leaves the list, and the status says so.
    fs::remove_all (buses);
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
    // Nothing else changed, so the status reports only the removal.
    EXPECT_EQ (m.status(), "Nothing new or changed: 1 removed (no longer there)");
    EXPECT_EQ (m.shownNames(), (std::vector<std::string> { "Tape Écho", "Tape Écho Mono" }));
}

// Checks the message shown when a search matches nothing, and how the details box counts the
// selected rows.
TEST (PluginManager, AnEmptySearchResultSaysSoAndTheDetailsCountTheSelectedRows)
{
    Library library;
    library.add ("TapeEcho");
    library.add ("Buses");
    ASSERT_EQ (library.scan().status, 0);
    Manager m (library);
    // Reads a control by title. A Label counts only while visible, a TextEditor gives its text,
    // and anything else gives "(no such control)", so a missing control shows up in the failure
    // message.
    const auto text = [&] (const char* title)
    {
        return onMessage ([&]
        {
            auto* c = controlTitled<juce::Component> (*m, title);
            if (auto* label = dynamic_cast<juce::Label*> (c))
                return label->isVisible() ? label->getText().toStdString() : std::string();
            auto* editor = dynamic_cast<juce::TextEditor*> (c);
            return editor != nullptr ? editor->getText().toStdString() : std::string ("(no such control)");
        });
    };

    onMessage ([&] { m->setSearchText ("no such plug-in"); });
    // The message counts every listed plug-in (4 here), quotes the query as typed, and says how to
    // clear it.
    EXPECT_EQ (text ("No plug-ins"), "No plug-in of the 4 listed matches \"no such plug-in\" and the filters.\n"
                                     "Clear the search (Escape) or choose other filters to see them.");
    onMessage ([&] { saveScreenshot (*m, "manager-nothing-matches"); m->setSearchText ({}); });
    // With the search cleared the rows are back and the label is hidden, so the empty string is
    // read.
    EXPECT_EQ (text ("No plug-ins"), "");

    // With three rows selected, the details start with the count and then the first selected row's
    // name, which is shown row 0.
    onMessage ([&] { m->selectPlugins ({ 0, 1, 2 }); });
    EXPECT_EQ (text ("Details of the selected plug-in").rfind ("3 plug-ins selected; the first of them:\n\n" + m.shownNames()[0] + "\n", 0), 0u)
        << text ("Details of the selected plug-in");
    onMessage ([&] { m->selectPlugins ({ 1 }); });
    // A single selection drops the count line, so the text starts directly with that row's name.
    EXPECT_EQ (text ("Details of the selected plug-in").rfind (m.shownNames()[1] + "\n", 0), 0u) << text ("Details of the selected plug-in");
}

// An out-of-range limit stays in its field with the reason beside it, and it blocks scans until
// corrected.
TEST (PluginManager, ALimitOutOfRangeKeepsWhatWasTypedWithTheReasonBesideIt)
{
    Library library;
    fs::create_directories (library.folder);
    Manager m (library);
    const auto type = [&] (const char* title, const char* text)
    {
        onMessage ([&]
        {
            // The fatal ASSERT only leaves this lambda, so a missing field stops the typing but
            // not the test.
            auto* field = controlTitled<juce::TextEditor> (*m, title);
            ASSERT_NE (field, nullptr) << title;
            field->setText (text);
            // onReturnKey is a std::function on the editor. Calling it directly works only because
            // the component has set it, and it stands in for pressing Return.
            field->onReturnKey();
        });
    };
    const auto shown = [&]
    {
        return onMessage ([&]
        {
            auto* reason = controlTitled<juce::Label> (*m, "Why the limit is not taken");
            return controlTitled<juce::TextEditor> (*m, "Scans at once")->getText().toStdString() + " | "
                 + (reason != nullptr && reason->isVisible() ? reason->getText().toStdString() : std::string());
        });
    };

    // Tab 2 is Settings, where the limit fields are.
    onMessage ([&] { m->showTab (2); });
    type ("Scans at once", "300");
    // 300 is above 256, so the field keeps "300" and the reason label shows the accepted range.
    EXPECT_EQ (shown(), "300 | Scans at once takes a whole number from 1 to 256.");
    EXPECT_EQ (m.status(), "Scans at once takes a whole number from 1 to 256.");
    // With a limit out of range, scanNewOrChanged returns false, so no scan begins.
    EXPECT_FALSE (onMessage ([&] { return m->scanNewOrChanged(); })) << "scanned with a limit out of range";
    // The refused scan changes neither the field nor its reason.
    EXPECT_EQ (shown(), "300 | Scans at once takes a whole number from 1 to 256.");
    onMessage ([&] { saveScreenshot (*m, "manager-limit-out-of-range"); });

    type ("Scans at once", "3");
    // 3 is in range, so the reason label is hidden and the part after the bar is empty.
    EXPECT_EQ (shown(), "3 | ");
}

// Walks the Tab order of the Plug-ins page, checks the arrow keys and the tab bar, and checks the
// focus outline's colour.
TEST (PluginManager, TabGoesFromControlToControlAndTheOneInFocusIsOutlined)
{
    Library library;
    library.add ("TapeEcho");
    library.add ("Buses");
    ASSERT_EQ (library.scan().status, 0);
    Manager m (library);

    onMessage ([&]
    {
        // Buttons with no title are named by their text; everything else by its accessibility
        // title; null is "(nothing)".
        const auto nameOf = [] (juce::Component* c) -> juce::String
        {
            if (c == nullptr)
                return "(nothing)";
            if (auto* b = dynamic_cast<juce::Button*> (c); b != nullptr && c->getTitle().isEmpty())
                return b->getButtonText();
            return c->getTitle();
        };

        // The keyboard starts in the table, so that Space and Return act on its rows at once.
        m->grabKeyboardFocus();
        auto* table = controlTitled<juce::TableListBox> (*m, "Plug-ins");
        // Focus given to the component must end in the plug-ins table, not in the component
        // itself.
        ASSERT_EQ (juce::Component::getCurrentlyFocusedComponent(), table);

        std::vector<juce::String> stops;
        // Key presses go through the window's peer, so they take the same route as the window
        // system's keys rather than calling a component directly.
        auto* peer = m->getPeer();
        ASSERT_NE (peer, nullptr);

        // At most 30 presses, so the loop ends even if the focus never comes back to the table. A
        // full round ends when it does.
        for (int i = 0; i < 30; ++i)
        {
            peer->handleKeyPress (juce::KeyPress (juce::KeyPress::tabKey));
            auto* focused = juce::Component::getCurrentlyFocusedComponent();
            // No ToggleButton, such as a row's check box, may take focus on the way round.
            EXPECT_EQ (dynamic_cast<juce::ToggleButton*> (focused), nullptr) << "a row's check box took the keyboard";

            if (focused == table)
                break;

            stops.push_back (nameOf (focused));
        }

        // Rescan failed is off (nothing failed), and so are the rescan and the copy of no selected
        // plug-in: no stops.
        // The search reaches the results in one stop; the tab bar is one stop, the tab shown.
        EXPECT_EQ (stops, (std::vector<juce::String> { "Details of the selected plug-in", "Plug-ins", "Filter by format", "Filter by state",
                                                        "Filter by kind", "Scan for new or changed plug-ins (F5)",
                                                        "Rescan every plug-in (Shift+F5)", "Export what is shown, as CSV or JSON (Ctrl+E)",
                                                        "Search plug-ins" }));

        // Shift+Tab goes back, from the table to the search; Down from the search goes to the
        // results, the first row selected.
        peer->handleKeyPress (juce::KeyPress (juce::KeyPress::tabKey, juce::ModifierKeys::shiftModifier, 0));
        // One Shift+Tab from the table must land on the search field, the last stop of the forward
        // round.
        EXPECT_EQ (nameOf (juce::Component::getCurrentlyFocusedComponent()), "Search plug-ins");
        peer->handleKeyPress (juce::KeyPress (juce::KeyPress::downKey));
        // Down in the search field moves focus to the table and selects the first row.
        EXPECT_EQ (juce::Component::getCurrentlyFocusedComponent(), table);
        EXPECT_EQ (table->getSelectedRow(), 0);

        // Left and Right go from tab to tab, showing each, and the bar stays one stop.
        for (int i = 0; i < 6 && dynamic_cast<juce::TabBarButton*> (juce::Component::getCurrentlyFocusedComponent()) == nullptr; ++i)
            peer->handleKeyPress (juce::KeyPress (juce::KeyPress::tabKey));
        // Up to 6 more Tab presses are allowed to reach the tab bar; reaching it is required for
        // the rest.
        ASSERT_NE (dynamic_cast<juce::TabBarButton*> (juce::Component::getCurrentlyFocusedComponent()), nullptr);
        // The focused tab button is the one shown, Plug-ins, not the first tab by position.
        EXPECT_EQ (nameOf (juce::Component::getCurrentlyFocusedComponent()), "Plug-ins");
        peer->handleKeyPress (juce::KeyPress (juce::KeyPress::rightKey));
        peer->handleKeyPress (juce::KeyPress (juce::KeyPress::rightKey));
        auto* settingsTab = juce::Component::getCurrentlyFocusedComponent();
        // Two Right presses move from Plug-ins through Failures to Settings, the third tab.
        EXPECT_EQ (nameOf (settingsTab), "Settings");
        // Right also shows each tab, so the Settings folder list is on screen.
        EXPECT_TRUE (controlTitled<juce::ListBox> (*m, "Folders to search")->isShowing());
        peer->handleKeyPress (juce::KeyPress (juce::KeyPress::rightKey));
        // Right on the last tab leaves focus where it is instead of wrapping to the first.
        EXPECT_EQ (juce::Component::getCurrentlyFocusedComponent(), settingsTab) << "the last tab stays";

        // The control in focus is outlined along the inside of its edge.
        m->repaint();
        const auto image = m->createComponentSnapshot (m->getLocalBounds());
        // The tab's bounds, mapped from its parent into the component's coordinates and shrunk by
        // one pixel, so the point sampled at the top centre lies just inside the edge.
        const auto edge = m->getLocalArea (settingsTab->getParentComponent(), settingsTab->getBounds()).reduced (1);
        // The expected outline colour is whatever readableOn gives for that colour against the
        // window's background colour, with 3.0 as its last argument.
        const auto ring = readableOn (juce::Colour (0xff4fc3f7), m->findColour (juce::ResizableWindow::backgroundColourId), 3.0);
        const auto pixel = image.getPixelAt (edge.getCentreX(), edge.getY());
        // Brightness and hue differences together must stay under 0.1, which leaves room for
        // antialiasing.
        EXPECT_LT (std::abs (pixel.getBrightness() - ring.getBrightness()) + std::abs (pixel.getHue() - ring.getHue()), 0.1f)
            << pixel.toDisplayString (false) << " where the outline should be " << ring.toDisplayString (false);
        saveScreenshot (*m, "manager-focus-on-a-tab");
    });
}

// The details box lists every known fact of a plug-in, another manager on the same cache shows the
// same text, and the keyboard copies it.
TEST (PluginManager, TheDetailsOfASelectedPluginSayEverythingKnownOfItAndAreCopied)
{
    Library library;
    const auto tape = library.add ("TapeEcho");
    Manager m (library);
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
    // Disabling Mono makes "Enabled: no" one of the facts to find.
    onMessage ([&] { m->setEnabled (shownRowNamed (m, "Tape Écho Mono"), false); });

    const auto details = onMessage ([&]
    {
        m->selectPlugins ({ shownRowNamed (m, "Tape Écho Mono") });
        return controlTitled<juce::TextEditor> (*m, "Details of the selected plug-in")->getText().toStdString();
    });

    // Each expected line ends in a newline, so a partial match at the end of a longer line does
    // not pass.
    for (const auto& line : { "Tape Écho Mono\n", "Manufacturer: Lantern & Reed Audio\n", "Category: Fx|Delay\n", "Version: 1.4.2\n",
                              "Format: VST3\n", "Kind: effect\n", "Inputs: 1, outputs: 1\n", "Enabled: no, favourite: no\n" })
        EXPECT_NE (details.find (line), std::string::npos) << line << " not in:\n" << details;

    EXPECT_NE (details.find ("File: " + tape.string() + "\n"), std::string::npos) << details;
    // Only the start of the identifier is checked; the rest is not pinned down.
    EXPECT_NE (details.find ("(identifier VST3-Tape "), std::string::npos) << details;

    // When it was scanned, as this host saw it, and how long that took; kept in the cache, so
    // that another window (or the next start) says the same.
    std::smatch scanned;
    // The scan time is in year-month-day and 24-hour form, and the duration has two decimal
    // places, for example "Scanned 2024-01-02 03:04:05, took 0.12 s".
    ASSERT_TRUE (std::regex_search (details, scanned, std::regex ("\nScanned (\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d), took (\\d+\\.\\d\\d) s\n"))) << details;
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return ! m->isSaving(); }));
    // The whole text, scan time and duration included, must come out the same from a new manager,
    // so both are read back from the cache rather than measured again.
    Manager again (library);
    EXPECT_EQ (onMessage ([&]
    {
        again->selectPlugins ({ shownRowNamed (again, "Tape Écho Mono") });
        return controlTitled<juce::TextEditor> (*again, "Details of the selected plug-in")->getText().toStdString();
    }), details);

    // Ctrl+Shift+C, or the button, copies them.
    onMessage ([&]
    {
        // The clipboard is set to other text first, so a match afterwards can come only from the
        // copy.
        juce::SystemClipboard::copyTextToClipboard ("something else");
        EXPECT_TRUE (m->keyPressed (juce::KeyPress ('c', juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier, 0)));
    });
    // The clipboard is polled for up to 5 seconds, since the copy may land after keyPressed
    // returns.
    EXPECT_TRUE (eventuallyOnMessageThread ([&] { return juce::SystemClipboard::getTextFromClipboard().toStdString() == details; }, 5));
}

// Checks the row menu for a present plug-in and for a failure whose bundle is gone, and that
// removal clears the failure from the cache too.
TEST (PluginManager, TheMenuOfRowsActsOnTheSelectionAndRemovesOnlyWhatIsGone)
{
    Library library;
    const auto tape = library.add ("TapeEcho");
    const auto crash = library.add ("CrashInInitialize");
    Manager m (library);
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));

    // A plain copy of each menu item's text, enabled state and action, so menus can be compared
    // and run after being read.
    struct Entry { std::string text; bool enabled; std::function<void()> action; };
    const auto menuOf = [&]
    {
        std::vector<Entry> entries;
        // rowMenu is built from the current selection, so it must be read again after the
        // selection or the states change.
        auto menu = m->rowMenu();
        for (juce::PopupMenu::MenuItemIterator i (menu); i.next();)
            if (! i.getItem().isSeparator)
                entries.push_back ({ i.getItem().text.toStdString(), i.getItem().isEnabled, i.getItem().action });
        return entries;
    };
    // Runs the first enabled entry with that text and an action. The comma expression calls it and
    // returns true; false means no such entry could run.
    const auto run = [&] (const std::vector<Entry>& entries, const std::string& text)
    {
        for (const auto& e : entries)
            if (e.text == text && e.enabled && e.action)
                return e.action(), true;
        return false;
    };
    const auto texts = [] (const std::vector<Entry>& entries)
    {
        std::vector<std::pair<std::string, bool>> t;
        for (const auto& e : entries)
            t.emplace_back (e.text, e.enabled);
        return t;
    };

    onMessage ([&]
    {
        m->selectPlugins ({ shownRowNamed (m, "Tape Écho") });
        const auto entries = menuOf();
        // The bundle exists, so "Remove from the list" is present but off. Every other entry is on
        // for an enabled plug-in.
        EXPECT_EQ (texts (entries), (std::vector<std::pair<std::string, bool>> {
            { "Rescan", true }, { "Disable", true }, { "Mark as a favourite", true }, { "Show the bundle in the file manager", true },
            { "Copy the path", true },
            { "Copy the details", true }, { "Remove from the list (the bundle is gone)", false } }));
        EXPECT_TRUE (run (entries, "Disable"));
        // The disable from the menu changes the row at once and is also shown in the details box.
        EXPECT_FALSE (m->getShownPlugin (shownRowNamed (m, "Tape Écho")).enabled);
        EXPECT_TRUE (controlTitled<juce::TextEditor> (*m, "Details of the selected plug-in")->getText().contains ("\nEnabled: no, favourite: no\n"));
        // The menu is read again, since the Disable just run may have changed the entries.
        EXPECT_TRUE (run (menuOf(), "Copy the path"));
        EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard().toStdString(), tape.string());
    });

    // A failure whose bundle was deleted: its reason is copied, and it can leave the list (and
    // the cache), while the one that is there cannot.
    fs::remove_all (crash);
    onMessage ([&]
    {
        // Only one bundle failed, so failure row 0 is the crash.
        m->selectFailures ({ 0 });
        const auto entries = menuOf();
        // A failure's menu has no Disable or favourite entries, and offers the reason in place of
        // the details.
        EXPECT_EQ (texts (entries), (std::vector<std::pair<std::string, bool>> {
            { "Rescan", true }, { "Show the bundle in the file manager", false }, { "Copy the path", true },
            { "Copy the reason", true }, { "Remove from the list (the bundle is gone)", true } }));
        EXPECT_TRUE (run (entries, "Copy the reason"));
        // The copied text is the detail as shownOf renders it, compared as juce::String.
        EXPECT_EQ (juce::SystemClipboard::getTextFromClipboard(), shownOf (m->getFailures().front().failure.detail));
        EXPECT_TRUE (run (entries, "Remove from the list (the bundle is gone)"));
    });
    // The removal runs in the background; up to 10 seconds are allowed for the failures list to
    // empty.
    EXPECT_TRUE (eventuallyOnMessageThread ([&] { return m->getFailures().empty(); }, 10)) << m.status();
    EXPECT_EQ (m.status(), "Removed 1 bundle that is gone from the list.");
    EXPECT_EQ (m.shownNames(), (std::vector<std::string> { "Tape Écho", "Tape Écho Mono" }));
    // A manager built and destroyed within this one expression must find no failures, so the
    // removal reached the cache.
    EXPECT_EQ (Manager (library).failureOutcomes().size(), 0u) << "kept in the cache";
}

// CSV holds only the rows shown; JSON has the shown plug-ins and every failure in the command
// line's form; an unwritable path is reported.
TEST (PluginManager, ExportWritesWhatIsShownAsCsvOrAsTheJsonOfTheCommandLine)
{
    Library library;
    library.add ("TapeEcho");
    library.add ("Buses");
    library.add ("CrashInInitialize");
    Manager m (library);
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
    onMessage ([&] { m->setSearchText ("tape"); });
    // The search is applied to the rows possibly after setSearchText returns, so the two Tape rows
    // are waited for.
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return m->getNumShownPlugins() == 2; }, 5));
    onMessage ([&] { m->setEnabled (shownRowNamed (m, "Tape Écho"), false); });

    const auto csv = library.sandbox / "shown.csv", json = library.sandbox / "shown.json";
    // The export format follows the file's extension: .csv here, .json below.
    onMessage ([&] { m->exportTo (juce::File (csv.string())); });
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return m->getStatusText().startsWith ("Exported"); }, 10)) << m.status();
    EXPECT_EQ (m.status(), "Exported 2 plug-ins to " + csv.string());
    const auto lines = juce::StringArray::fromLines (juce::String::fromUTF8 (readFile (csv).c_str()));
    ASSERT_EQ (lines.size(), 4) << readFile (csv);   // the header, two rows and the end of the last line
    // The first data row begins with name, manufacturer, category, format and version. Tape Écho
    // sorts before its Mono sibling.
    EXPECT_TRUE (lines[1].startsWith (juce::String::fromUTF8 ("Tape \xc3\x89" "cho,Lantern & Reed Audio,Fx|Delay,VST3,1.4.2,")));
    // The middle columns hold the disabled row's "no" and the stereo plug-in's 2 inputs and 2
    // outputs.
    EXPECT_TRUE (lines[1].contains (",no,no,effect,2,2,")) << lines[1];

    // JSON: the plug-ins shown and every failure, as brimvax-scan writes them.
    onMessage ([&] { m->exportTo (juce::File (json.string())); });
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return m->getStatusText().contains ("shown.json"); }, 10)) << m.status();
    // The crash fails to match "tape" but is still exported, since JSON carries every failure
    // while plug-ins follow the search.
    EXPECT_EQ (m.status(), "Exported 2 plug-ins and 1 failure to " + json.string());
    const auto parsed = juce::JSON::parse (juce::String::fromUTF8 (readFile (json).c_str()));
    ASSERT_EQ (parsed["plugins"].size(), 2);
    // The first exported plug-in is the disabled Tape Écho, so its enabled flag is false.
    EXPECT_FALSE ((bool) parsed["plugins"][0]["enabled"]);
    EXPECT_EQ (parsed["failures"][0]["outcome"].toString(), "crashed");

    // A file that cannot be written says so, and the one that was there is kept.
    const auto folder = library.sandbox / "no-such-folder" / "x.csv";
    onMessage ([&] { m->exportTo (juce::File (folder.string())); });
    EXPECT_TRUE (eventuallyOnMessageThread ([&] { return m->getStatusText().startsWith ("Cannot write"); }, 10)) << m.status();
}

// A favourite must survive a restart and a move of its bundle, and the host's favourites must
// leave out disabled plug-ins.
TEST (PluginManager, AFavouriteIsKeptAcrossARestartAndAMoveAndTheHostGetsTheEnabledOnes)
{
    Library library;
    const auto tape = library.add ("TapeEcho");
    library.add ("Buses");
    // Held in an optional, so the first manager can be closed by reset further down while the test
    // goes on.
    std::optional<Manager> m (std::in_place, library);
    ASSERT_TRUE ((*m).scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));

    const auto favouriteNames = [] (Manager& manager)
    {
        return onMessage ([&]
        {
            std::set<std::string> names;
            for (const auto& t : manager->getFavouritePlugins()->getTypes())
                names.insert (t.name.toStdString());
            return names;
        });
    };

    // Ctrl+D on two selected rows; the menu takes one back, and the other is disabled.
    onMessage ([&]
    {
        // *m gives the Manager and its operator* the component, hence the double star.
        auto& c = **m;
        c.selectPlugins ({ shownRowNamed (*m, "Tape Écho"), shownRowNamed (*m, "Router") });
        // Ctrl+D marks both selected rows; Router is checked first because the menu takes it back
        // next.
        EXPECT_TRUE (c.keyPressed (juce::KeyPress ('d', juce::ModifierKeys::commandModifier, 0)));
        EXPECT_TRUE (c.getShownPlugin (shownRowNamed (*m, "Router")).favourite);
        c.selectPlugins ({ shownRowNamed (*m, "Router") });
        auto menu = c.rowMenu();
        for (juce::PopupMenu::MenuItemIterator i (menu); i.next();)
            if (i.getItem().text == "No longer a favourite")
                i.getItem().action();
        c.setEnabled (shownRowNamed (*m, "Tape Écho Mono"), false);
    });
    // Router was taken back and Tape Écho Mono never marked, so only Tape Écho remains.
    EXPECT_EQ (favouriteNames (*m), (std::set<std::string> { "Tape Écho" }));
    // The states are written in the background; the wait makes sure they are on disk before the
    // manager closes.
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return ! (*m)->isSaving(); }));

    // Kept across a restart, and across a move of the bundle to another folder.
    m.reset();
    const auto moved = library.sandbox / "elsewhere" / "TapeEcho.vst3";
    fs::create_directories (moved.parent_path());
    fs::rename (tape, moved);
    // Both folders are given, so the moved bundle is found as a new path in the second folder.
    Manager again (library, 5, 2, { library.folder.string(), moved.parent_path().string() });
    ASSERT_TRUE (again.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
    // The favourite is found after the move, so it is not tied to the bundle's old path.
    EXPECT_EQ (favouriteNames (again), (std::set<std::string> { "Tape Écho" }));
    // The row now points at the moved path, not the old one.
    EXPECT_TRUE (onMessage ([&] { return again->getShownPlugin (shownRowNamed (again, "Tape Écho")).file == moved.string(); }));

    // A favourite that is disabled is no entry of the host's menus; the JSON says both.
    onMessage ([&] { again->setFavouriteRows ({ shownRowNamed (again, "Tape Écho Mono") }, true); });
    EXPECT_EQ (favouriteNames (again), (std::set<std::string> { "Tape Écho" }));
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return ! again->isSaving(); }));
    // Only the moved folder is scanned by the command line, and its JSON reports each Tape
    // plug-in's enabled and favourite flags.
    const auto result = resultOf (library.scan ({ moved.parent_path().string() }));
    std::map<std::string, std::pair<bool, bool>> states;
    for (const auto& p : result["plugins"].array)
        if (p["name"].string.rfind ("Tape", 0) == 0)
            states[p["name"].string] = { p["enabled"].boolean, p["favourite"].boolean };
    // Mono is a favourite though disabled: the JSON keeps both flags even where the host's list
    // leaves it out.
    EXPECT_EQ (states, (std::map<std::string, std::pair<bool, bool>> { { "Tape Écho", { true, true } }, { "Tape Écho Mono", { false, true } } }));
}

// Filters and search change what is shown on both pages; the count text reports shown of all.
TEST (PluginManager, TheFiltersAndTheSearchSayWhatIsShownOnBothPages)
{
    Library library;
    library.add ("TapeEcho");
    library.add ("Buses");
    library.add ("CrashInInitialize");
    library.add ("Hang");
    // The 2-second limit makes Hang time out quickly, giving a timedOut failure beside the crash.
    Manager m (library, 2);
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
    // Picks a filter choice by its text with a synchronous notification, so the filter applies
    // before this returns. The EXPECT fails if no item has that text.
    const auto choose = [&] (const char* filter, const char* choice)
    {
        onMessage ([&]
        {
            auto* box = controlTitled<juce::ComboBox> (*m, filter);
            ASSERT_NE (box, nullptr) << filter;
            for (int i = 0; i < box->getNumItems(); ++i)
                if (box->getItemText (i) == choice)
                    box->setSelectedItemIndex (i, juce::sendNotificationSync);
            EXPECT_EQ (box->getText(), choice);
        });
    };

    // Router becomes the only favourite before the state filter is set to favourites.
    onMessage ([&] { m->setFavouriteRows ({ shownRowNamed (m, "Router") }, true); });
    choose ("Filter by state", "Favourites only");
    EXPECT_EQ (m.shownNames(), (std::vector<std::string> { "Router" }));
    // getCountText is compared as juce::String with a C string here, unlike the std::string
    // compares elsewhere.
    EXPECT_EQ (onMessage ([&] { return m->getCountText(); }), "1 of 4 plug-ins");
    choose ("Filter by state", "Enabled and disabled");
    choose ("Filter by format", "VST3");
    // The VST3 filter keeps all 4, since every plug-in in this library is VST3.
    EXPECT_EQ (m.shownNames().size(), 4u);

    // On the Failures page the search filters too, and so does the outcome; the tab says how many of all.
    onMessage ([&] { m->showTab (1); m->setSearchText ("timed"); });
    // Filtering the failures may land later, so the count is polled.
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return m->getFailures().size() == 1; }, 5));
    EXPECT_EQ (m.failureOutcomes(), (std::map<std::string, std::string> { { "Hang.vst3", "timedOut" } }));
    onMessage ([&] { m->setSearchText ({}); });
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return m->getFailures().size() == 2; }, 5));
    // The outcome filter keeps crashes; CrashInInitialize is the only one.
    choose ("Filter failures by outcome", "Crashed");
    EXPECT_EQ (m.failureOutcomes(), (std::map<std::string, std::string> { { "CrashInInitialize.vst3", "crashed" } }));
    onMessage ([&]
    {
        EXPECT_TRUE (controlTitled<juce::ComboBox> (*m, "Filter failures by outcome")->isShowing());
        // The state filter belongs to the Plug-ins page, so it is hidden while the Failures page
        // shows.
        EXPECT_FALSE (controlTitled<juce::ComboBox> (*m, "Filter by state")->isShowing());
        saveScreenshot (*m, "manager-failures-filtered");
    });
}

// The name of the tab at `index` (the Failures tab says how many it shows).
static std::string tabName (PluginManagerComponent& c, int index)
{
    // Searches direct children only and takes the first TabbedComponent found. An index out of
    // range gives an empty string, since StringArray's operator[] returns an empty String there.
    for (auto* child : c.getChildren())
        if (auto* tabs = dynamic_cast<juce::TabbedComponent*> (child))
            return tabs->getTabNames()[index].toStdString();

    // No tabbed child at all also gives an empty name.
    return {};
}

// The Failures tab's title and the count text follow the search at once, and switch to counting
// failures on that page.
TEST (PluginManager, TheFailuresTabAndTheCounterCountWhatTheSearchLetsThrough)
{
    Library library;
    library.add ("TapeEcho");
    library.add ("CrashInInitialize");
    library.add ("Hang");
    Manager m (library, 2);
    // TapeEcho gives the two plug-ins; the crash and the hang are the two failures.
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
    const auto shown = [&] { return onMessage ([&] { return std::make_pair (tabName (*m, 1), m->getCountText().toStdString()); }); };
    EXPECT_EQ (shown(), std::make_pair (std::string ("Failures (2)"), std::string ("2 plug-ins")));

    // Typed on the Plug-ins page: the tab's count follows at once.
    onMessage ([&] { m->setSearchText ("timed"); });
    // "timed" matches no plug-in but the hang, so the tab reads 1 of 2 and the plug-ins 0 of 2.
    EXPECT_EQ (shown(), std::make_pair (std::string ("Failures (1 of 2)"), std::string ("0 of 2 plug-ins")));

    // On the Failures page, the counter counts the failures it shows.
    onMessage ([&] { m->showTab (1); });
    // On the Failures page the counter counts failures, not plug-ins.
    EXPECT_EQ (shown(), std::make_pair (std::string ("Failures (1 of 2)"), std::string ("1 of 2 failures")));
    onMessage ([&] { m->setSearchText ({}); });
    EXPECT_EQ (shown(), std::make_pair (std::string ("Failures (2)"), std::string ("2 failures")));

    // A scan that ends while a search is typed: clearing the search shows every failure again.
    onMessage ([&] { m->setSearchText ("nothing matches this"); });
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.rescanEverything(); }));
    onMessage ([&] { m->setSearchText ({}); });
    EXPECT_EQ (shown(), std::make_pair (std::string ("Failures (2)"), std::string ("2 failures")));
    onMessage ([&] { m->showTab (0); });
    // Back on the Plug-ins page the counter counts plug-ins again.
    EXPECT_EQ (shown().second, "2 plug-ins");
}

// At the smallest window size, during a scan, the scan and cancel buttons stay inside the window,
// and no two text buttons overlap.
TEST (PluginManager, AtItsSmallestSizeDuringAScanEveryButtonIsInSight)
{
    Library library;
    library.add ("Hang");
    library.add ("TapeEcho");
    // The 20-second limit keeps the Hang scan running while the layout is checked.
    Manager m (library, 20);

    onMessage ([&]
    {
        m->setSize (640, 400);   // the app's smallest window
        EXPECT_TRUE (m->scanNewOrChanged());
    });
    // The scan may take a moment to be reported as running, so that is waited for before any
    // layout checks.
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return m->isScanning(); }));

    onMessage ([&]
    {
        std::vector<juce::Rectangle<int>> placed;

        for (const auto* title : { "Scan for new or changed plug-ins (F5)", "Cancel the scan (Escape)" })
        {
            auto* b = controlTitled<juce::Button> (*m, title);
            ASSERT_NE (b, nullptr) << title;
            // Each button's rectangle must fit wholly inside the component's local bounds.
            EXPECT_TRUE (m->getLocalBounds().contains (b->getBoundsInParent())) << title << " at " << b->getBoundsInParent().toString();
            EXPECT_TRUE (b->isShowing()) << title;
        }

        // Only direct children that are TextButtons are compared pairwise; buttons nested deeper
        // are not checked here.
        for (auto* c : m->getChildren())
            if (auto* b = dynamic_cast<juce::TextButton*> (c))
            {
                for (const auto& other : placed)
                    EXPECT_FALSE (other.intersects (b->getBounds())) << b->getButtonText();

                placed.push_back (b->getBounds());
            }

        EXPECT_TRUE (controlTitled<juce::Button> (*m, "Cancel the scan (Escape)")->isEnabled());
        saveScreenshot (*m, "manager-smallest-during-a-scan");
        // Cancelled so the hang does not run to its 20-second limit.
        m->cancelScan();
    });
    EXPECT_TRUE (eventuallyOnMessageThread ([&] { return ! m->isScanning(); }));
}

// Eight hanging scans fill the list of running scans. It must stay within a fifth of the window
// and scroll, the tables and settings must keep room, and the space must come back afterwards.
TEST (PluginManager, TheRunningScansTakeABoundedPlaceAndTheTablesAndTheSettingsKeepTheirRoom)
{
    Library library;
    for (int i = 0; i < 8; ++i)
        library.add ("Hang", "Hang" + std::to_string (i));
    // 8 jobs and a 120-second limit keep all eight Hang copies running at once for the whole test.
    Manager m (library, 120, 8);

    const auto tabsHeight = [&]
    {
        // Height of the first TabbedComponent child, or 0 if there is none.
        return onMessage ([&] { for (auto* c : m->getChildren()) if (dynamic_cast<juce::TabbedComponent*> (c)) return c->getHeight(); return 0; });
    };
    const auto before = tabsHeight();
    ASSERT_TRUE (onMessage ([&] { return m->scanNewOrChanged(); }));
    ASSERT_TRUE (eventuallyOnMessageThread ([&]
    {
        auto* view = controlTitled<juce::Viewport> (*m, "Running scans");
        // The list's content must be 8 lines high, one line per running scan, before the layout is
        // measured.
        return m->getRunningScans().size() == 8 && view->getViewedComponent()->getHeight() == 8 * RunningJobs::lineHeight;
    }, 60));

    // Eight lines of running scans, in a place a fifth of the window high at most, scrolled.
    for (const auto& [width, height] : { std::pair { 1100, 700 }, std::pair { 640, 400 } })
    {
        // The width and height are copied in as named captures, since a lambda cannot capture
        // structured bindings directly before C++20.
        onMessage ([&, width = width, height = height]
        {
            m->setSize (width, height);
            auto* view = controlTitled<juce::Viewport> (*m, "Running scans");
            ASSERT_NE (view, nullptr);
            EXPECT_TRUE (view->isShowing());
            // A fifth of the height: 140 pixels at 700 high, 80 at 400. At least one line must
            // still be visible.
            EXPECT_LE (view->getHeight(), height / 5) << width;
            EXPECT_GE (view->getHeight(), RunningJobs::lineHeight) << width;
            // The content stays 8 lines high whatever the view's size, so the view scrolls rather
            // than squeezing the lines.
            EXPECT_EQ (view->getViewedComponent()->getHeight(), 8 * RunningJobs::lineHeight) << width;

            // The Failures page keeps its buttons whole, and its table rows to show.
            m->showTab (1);
            auto* rescan = controlTitled<juce::Button> (*m, "Rescan the selected failed plug-ins");
            ASSERT_NE (rescan, nullptr);
            // The rescan button keeps at least 24 pixels, and the failures table room for three
            // 22-pixel rows.
            EXPECT_GE (rescan->getHeight(), 24) << width;
            EXPECT_GE (controlTitled<juce::TableListBox> (*m, "Plug-ins that failed")->getHeight(), 3 * 22) << width;
            saveScreenshot (*m, "manager-eight-running-" + std::to_string (width));
            m->showTab (0);
        });
        // The tabs lose at most the running list's fifth plus 26 pixels. At 1100 by 700 the bound
        // is before minus 140 minus 26. At 640 by 400 it is 133 (400 / 3) minus 80 minus 26, which
        // is 27.
        EXPECT_GE (tabsHeight(), (width == 1100 ? before : 400 / 3) - height / 5 - 26) << width;
    }

    // At the smallest size the Settings page scrolls, its list of folders keeping a few rows.
    onMessage ([&]
    {
        m->showTab (2);
        auto* folders = controlTitled<juce::ListBox> (*m, "Folders to search");
        ASSERT_NE (folders, nullptr);
        // The folder list keeps at least three rows at the smallest size; the page scrolls to fit
        // the rest.
        EXPECT_GE (folders->getHeight(), 3 * folders->getRowHeight());
        EXPECT_TRUE (folders->isShowing());
        saveScreenshot (*m, "manager-settings-smallest");
        m->showTab (0);
        // The original size is restored before cancelling, so the final height compares with the
        // first one taken at the same size.
        m->setSize (1100, 700);
        m->cancelScan();
    });

    // After the scan the place is given back.
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return ! m->isScanning(); }, 30));
    // After the scan ends, the space of the running list goes back to the tabs.
    EXPECT_EQ (tabsHeight(), before);
}

// Shortcuts pressed in text fields act on the window and leave the field's text as it was, while
// the field's own editing keys still work.
TEST (PluginManager, ShortcutsWorkFromTextFieldsAndAreNotTypedIntoThem)
{
    Library library;
    library.add ("TapeEcho");
    ASSERT_EQ (library.scan().status, 0);
    Manager manager (library);

    // Keys go the way the window system sends them: to the focused field first, then up.
    const auto press = [&] (juce::TextEditor& field, const juce::KeyPress& key)
    {
        // Focus moves to the field first, so the peer delivers the key to it before its parents.
        field.grabKeyboardFocus();
        return field.getPeer() != nullptr && field.getPeer()->handleKeyPress (key);
    };
    // As X sends them: the character with the key, Ctrl held or not.
    const auto ctrl = [] (char c) { return juce::KeyPress (c, juce::ModifierKeys::commandModifier, (juce::juce_wchar) c); };

    // Everything here runs in one onMessage call, so focus changes and tab switches happen in
    // order.
    onMessage ([&]
    {
        // A table of a tab that is not shown is not in the window at all.
        const auto showing = [&] (const char* table)
        {
            auto* t = controlTitled<juce::TableListBox> (*manager, table);
            return t != nullptr && t->isShowing();
        };
        auto* search = controlTitled<juce::TextEditor> (*manager, "Search plug-ins");
        ASSERT_NE (search, nullptr);
        search->setText ("tape");
        // Ctrl+2 from the search field shows the Failures tab's table.
        EXPECT_TRUE (press (*search, ctrl ('2')));
        EXPECT_TRUE (showing ("Plug-ins that failed"));
        EXPECT_TRUE (press (*search, ctrl ('3')));
        // After Ctrl+3 the search still reads "tape", so neither shortcut's character was typed
        // into the field.
        EXPECT_EQ (search->getText(), "tape") << "a shortcut was typed";

        // In a field of the settings, as in the search: the time limit stays 30 s.
        auto* timeout = controlTitled<juce::TextEditor> (*manager, "Time limit per plug-in, in seconds");
        ASSERT_NE (timeout, nullptr);
        const auto before = timeout->getText();
        // Ctrl+1 from the time-limit field returns to the Plug-ins page, and the field's text is
        // unchanged.
        EXPECT_TRUE (press (*timeout, ctrl ('1')));
        EXPECT_EQ (timeout->getText(), before);
        EXPECT_TRUE (showing ("Plug-ins"));

        // The field's own editing keys stay its own.
        search->setText ("tape");
        // Ctrl+A stays the field's select-all, so the whole word is highlighted.
        EXPECT_TRUE (press (*search, ctrl ('a')));
        EXPECT_EQ (search->getHighlightedText(), "tape");
    });
}

// The selected and the failed rescans scan only their bundles, a selection follows its rows
// through sorts and searches, and dropped bundles are scanned.
TEST (PluginManager, RescansOnlyTheSelectedOrTheFailedPlugins)
{
    Library library;
    library.add ("TapeEcho");
    library.add ("Buses");
    library.add ("CrashInInitialize");
    library.add ("CrashInCreateInstance");
    Manager m (library);
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
    // CrashInInitialize and CrashInCreateInstance are the two failures.
    ASSERT_EQ (m.failureOutcomes().size(), 2u);

    onMessage ([&] { m->selectPlugins ({ shownRowNamed (m, "Router") }); });
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.rescanSelected(); }));
    // Router and Silent Router come from one bundle, so rescanning Router scans 1 bundle and finds
    // 2 plug-ins.
    EXPECT_EQ (m.status(), "Scanned 1 bundle: 2 plug-ins found");

    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.rescanFailed(); }));
    // rescanFailed takes both failed bundles, and both fail again.
    EXPECT_EQ (m.status(), "Scanned 2 bundles: 2 failed (see Failures, Ctrl+2)");
    EXPECT_EQ (m.failureOutcomes().size(), 2u);

    // A selection follows its rows through a re-sort: the failure selected is the one rescanned.
    const auto scannedAt = [&]
    {
        return onMessage ([&]
        {
            std::map<std::string, juce::int64> when;
            for (const auto& f : m->getFailures())
                when[fs::path (f.file).filename().string()] = f.failure.scannedAt;
            return when;
        });
    };
    onMessage ([&] { m->selectFailures ({ 0 }); });
    // The file name of the selected failure, recorded before the re-sort moves it.
    const auto selected = onMessage ([&] { return fs::path (m->getFailures()[0].file).filename().string(); });
    onMessage ([&]
    {
        auto* table = controlTitled<juce::TableListBox> (*m, "Plug-ins that failed");
        table->getHeader().setSortColumnId ((int) FailureColumn::file, false);   // the other way round
    });
    // After the reversed sort, row 0 holds the other failure, so a selection kept by index would
    // pick the wrong bundle.
    ASSERT_NE (onMessage ([&] { return fs::path (m->getFailures()[0].file).filename().string(); }), selected);
    const auto before = scannedAt();
    // 20 ms pass so that a rescan's new time differs from the recorded one.
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.rescanSelected(); }));
    const auto after = scannedAt();
    // Only the selected file's scan time may change; the other must keep its old time.
    for (const auto& [file, when] : after)
        EXPECT_EQ (when != before.at (file), file == selected) << file;

    // The same for a plug-in selected in the list, through a re-sort and a search.
    onMessage ([&] { m->showTab (0); m->selectPlugins ({ shownRowNamed (m, "Silent Router") }); });
    // A descending sort and a search both reorder the rows; the selected row must still be Silent
    // Router.
    onMessage ([&] { m->sortBy (PluginColumn::name, false); m->setSearchText ("router"); });
    EXPECT_EQ (onMessage ([&]
    {
        auto* table = controlTitled<juce::TableListBox> (*m, "Plug-ins");
        const auto row = table->getSelectedRow (0);
        // getSelectedRow (0) returns -1 when nothing is selected, which gives an empty name.
        return row < 0 ? std::string() : m->getShownPlugin ((size_t) row).description.name.toStdString();
    }), "Silent Router");
    onMessage ([&] { m->setSearchText (""); });

    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
    // Nothing changed since the scans above, so nothing is scanned.
    EXPECT_EQ (m.status(), "Nothing new or changed.");

    // Bundles dropped on the window, from anywhere: only they are scanned, and listed.
    const auto elsewhere = copyFixture ("TapeEcho", library.sandbox / "elsewhere/Dropped.vst3");
    // A .vst3 bundle is accepted for dragging and a text file refused.
    ASSERT_TRUE (onMessage ([&] { return m->isInterestedInFileDrag ({ elsewhere.string().c_str() }); }));
    ASSERT_FALSE (onMessage ([&] { return m->isInterestedInFileDrag ({ (library.sandbox / "notes.txt").string().c_str() }); }));
    // The drop includes a text file as well; returning isScanning makes scanToEnd wait only when
    // the drop started a scan.
    ASSERT_TRUE (m.scanToEnd ([&] (auto& c) { c.filesDropped ({ elsewhere.string().c_str(), "/tmp/notes.txt" }, 10, 10); return c.isScanning(); }));
    EXPECT_EQ (m.status(), "Scanned 1 bundle: 2 plug-ins found");
    const auto names = m.shownNames();
    // The dropped copy is listed beside the original, so Tape Écho appears twice.
    EXPECT_EQ (std::count (names.begin(), names.end(), "Tape Écho"), 2);
}

// Skip ends one hanging scan while the rest continue; Cancel followed at once by a scan ends
// quickly and runs the new one; neither hang is recorded.
TEST (PluginManager, SkipEndsOneHangingScanWhileTheOthersGoOnAndCancelEndsTheRest)
{
    Library library;
    library.add ("Hang", "HangA");
    library.add ("Hang", "HangB");
    for (int i = 0; i < 6; ++i)
        library.add ("TapeEcho", "Tape" + std::to_string (i));

    // 3 jobs and a 120-second limit: two jobs hang while the third scans the six Tape copies.
    Manager m (library, 120, 3);
    ASSERT_TRUE (onMessage ([&] { return m->scanNewOrChanged(); }));

    // Two jobs hang, the third scans the rest; then HangA is skipped.
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return m->getRunningScans().size() == 2 && m.shownNames().size() == 12; }, 60));
    onMessage ([&] { saveScreenshot (*m, "manager-scanning"); });
    const auto hangA = (library.folder / "HangA.vst3").string();
    // A scan is skipped by its full bundle path, the form getRunningScans reports.
    onMessage ([&] { m->skip (hangA); });
    // Skip ends HangA alone, leaving HangB running.
    EXPECT_TRUE (eventuallyOnMessageThread ([&] { return m->getRunningScans() == std::vector<std::string> { (library.folder / "HangB.vst3").string() }; }, 10));

    // Cancel, with HangB still hanging, and at once ask for one good bundle, as a person pressing
    // Escape and then F5 does: the scan ends within seconds, not at the time limit, and the one
    // asked for runs after it rather than being lost.
    const auto before = std::chrono::steady_clock::now();
    const auto tape0 = (library.folder / "Tape0.vst3").string();
    // Both calls share one onMessage call, with nothing between the cancel and the new request.
    EXPECT_TRUE (onMessage ([&] { m->cancelScan(); return m->scanFiles ({ tape0 }); }));
    EXPECT_TRUE (eventuallyOnMessageThread ([&] { return ! m->isScanning() && m->getStatusText() == "Scanned 1 bundle: 2 plug-ins found"; }, 10))
        << m.status();
    // Ending in under 10 seconds shows the cancel did not wait for HangB's 120-second limit.
    EXPECT_LT (std::chrono::steady_clock::now() - before, std::chrono::seconds (10));

    // Neither was kept: the next scan takes both again, and the good ones are not.
    EXPECT_EQ (m.failureOutcomes().size(), 0u);
    // A 1-second limit makes the two hangs time out fast. "scanned" of 2 shows only they were
    // taken again and the six Tape bundles were already kept.
    const auto next = library.scan ({ "--timeout", "1" });
    EXPECT_EQ (resultOf (next)["scanned"].number, 2) << next.err;
}

// The only bundle is skipped; the status must say it will be scanned next time.
TEST (PluginManager, AScanWhoseOnlyBundleIsSkippedSaysSo)
{
    Library library;
    library.add ("Hang");
    // One job, so the single Hang bundle is the only running scan.
    Manager m (library, 120, 1);
    ASSERT_TRUE (onMessage ([&] { return m->scanNewOrChanged(); }));
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return m->getRunningScans().size() == 1; }, 30));
    // The front of the running list is the Hang bundle, the only one.
    onMessage ([&] { m->skip (m->getRunningScans().front()); });
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return ! m->isScanning(); }, 30));
    EXPECT_EQ (m.status(), "Scanned 1 bundle: 1 skipped (scanned again next time)");
}

// The manager waits while brimvax-scan holds the cache, reports that program's progress, and runs
// its own scan once it ends.
TEST (PluginManager, WaitsForAScanOfTheCommandLineAndShowsWhatItFinds)
{
    Library library;
    library.add ("Hang");
    library.add ("TapeEcho", "Early");   // scanned before the hang
    // Running starts brimvax-scan on the same library with an 8-second limit and one job.
    Running other (library, { "--timeout", "8", "--jobs", "1" });   // holds the cache for ~8 s

    // The lock file beside the cache shows the other program has started, so the manager meets a
    // held cache.
    ASSERT_TRUE (eventually ([&] { return fs::exists (library.cache.string() + ".lock"); }));
    Manager m (library);
    ASSERT_TRUE (onMessage ([&] { return m->scanNewOrChanged(); }));
    // The manager's scan was asked for but must wait for the other program rather than fail or
    // start.
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return m->isWaitingForAnotherScan(); }, 20));
    // The status names the other program's pid and the cache it writes into.
    const auto waiting = "brimvax-scan (pid " + std::to_string (other.pid()) + ") is scanning into " + library.cache.string();
    EXPECT_EQ (m.status().rfind (waiting, 0), 0u) << m.status();
    // Cancel is on while waiting, so the wait can be abandoned.
    EXPECT_TRUE (onMessage ([&] { return controlTitled<juce::Button> (*m, "Cancel the scan (Escape)")->isEnabled(); }));

    // The message stays while the other program scans, with what it has scanned since, rather
    // than going after the next look at the lock.
    EXPECT_TRUE (eventuallyOnMessageThread ([&] { return m->getStatusText().contains (" (1 bundle so far)"); }, 20)) << m.status();
    // The status still starts with the same message after progress is added, so it was not
    // replaced.
    EXPECT_EQ (m.status().rfind (waiting, 0), 0u) << m.status();

    // Once brimvax-scan has finished, the manager's own scan runs and finds nothing new.
    EXPECT_EQ (other.stop (0, std::chrono::seconds (30)), 0);
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return ! m->isWaitingForAnotherScan() && ! m->isScanning(); }, 20));
    // The other program already scanned everything, so the manager's own scan finds nothing new.
    EXPECT_EQ (m.status(), "Nothing new or changed.");
    EXPECT_EQ (m.shownNames(), (std::vector<std::string> { "Tape Écho", "Tape Écho Mono" }));
    // Hang's timeout comes from the other program's 8-second limit, read from the cache.
    EXPECT_EQ (m.failureOutcomes(), (std::map<std::string, std::string> { { "Hang.vst3", "timedOut" } }));
}

// Without a scan of its own, the manager reports another program scanning into its cache, and
// reports when it finishes.
TEST (PluginManager, SaysWhileAnotherProgramScansIntoItsCacheWithoutAScanOfItsOwn)
{
    Library library;
    library.add ("Hang");
    // A 60-second limit keeps the other program holding the cache until it is stopped.
    Running other (library, { "--timeout", "60", "--jobs", "1" });   // holds the cache until stopped
    ASSERT_TRUE (eventually ([&] { return fs::exists (library.cache.string() + ".lock"); }));

    Manager m (library);
    const auto scanning = "brimvax-scan (pid " + std::to_string (other.pid()) + ") is scanning into " + library.cache.string();
    EXPECT_TRUE (eventuallyOnMessageThread ([&] { return m->getStatusText().startsWith (scanning); }, 20)) << m.status();
    // Only the status reports the other program; the manager neither scans nor waits for one.
    EXPECT_FALSE (onMessage ([&] { return m->isScanning() || m->isWaitingForAnotherScan(); }));

    // SIGINT ends the other program before its 60-second limit.
    other.stop (SIGINT, std::chrono::seconds (30));
    EXPECT_TRUE (eventuallyOnMessageThread ([&] { return m->getStatusText().contains ("has finished scanning into"); }, 20)) << m.status();
}

// A bundle whose library cannot load on this system is a cannotLoad failure, and it names the
// types listed in its module info.
TEST (PluginManager, ABundleThatCannotLoadIsAFailureThatNamesItsTypes)
{
    Library library;
    // The fixture is added under the bundle name Late, which is why the failure is keyed
    // "Late.vst3".
    const auto bundle = library.add ("NeedsAbsentLibrary", "Late");
    InfoClass c;
    c.cid = "000000000000000A000000000000000B";
    c.name = "Late Echo";
    c.vendor = "Load";
    // The module info lists one class named Late Echo, which the failure's details must name.
    writeFile (bundle / "Contents/Resources/moduleinfo.json", moduleInfoJson ("Load", { c }));
    library.add ("TapeEcho");

    Manager m (library, 2);
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
    EXPECT_EQ (m.shownNames(), (std::vector<std::string> { "Tape \xC3\x89" "cho", "Tape \xC3\x89" "cho Mono" }));
    EXPECT_EQ (m.failureOutcomes(), (std::map<std::string, std::string> { { "Late.vst3", "cannotLoad" } }));
    // The host's enabled list holds only TapeEcho's two types; nothing of the failed bundle.
    EXPECT_TRUE (onMessage ([&] { return m->getEnabledPlugins()->getTypes().size() == 2; }));

    const auto details = onMessage ([&]
    {
        m->selectFailures ({ 0 });
        auto* box = controlTitled<juce::TextEditor> (*m, "Why the selected plug-in failed");
        return box == nullptr ? std::string() : box->getText().toStdString();
    });
    // The reason, the failing step and the types from the module info each appear as a line of
    // their own.
    for (const auto* fact : { "Cannot load here: cannot load on this system: needs libbrimvax_absent.so, which is not installed\n", "Step: load\n", "Types: Late Echo\n" })
        EXPECT_NE (details.find (fact), std::string::npos) << fact << " in " << details;
}

// Scans the fixtures together with the corpus and saves pictures of the list and of the failures.
TEST (PluginManager, PicturesOfAScanOfTheFixturesAndTheCorpus)
{
    Library library;
    for (const auto* fixture : { "TapeEcho", "Buses", "CrashInInitialize", "ThrowInInitialize", "Hang", "Spin", "AllocateWithoutBound" })
        library.add (fixture);
    makeEmptyBundle (library.folder / "Empty.vst3");

    // The corpus folder is searched beside the library's, with an 8-second limit per plug-in.
    Manager m (library, 8, 2, { library.folder.string(), CORPUS_DIR "/usr/lib/vst3" });
    // 300 seconds are allowed for the corpus, much longer than the 60-second default.
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }, 300));
    EXPECT_GT (m.shownNames().size(), 20u);
    // At least 6 failures: the seven fixtures include six that fail in various ways, plus the
    // empty bundle.
    EXPECT_GE (m.failureOutcomes().size(), 6u);
    // The details of a working plug-in of the corpus, one of them a favourite.
    onMessage ([&]
    {
        // A favourite and a selection make the picture show both.
        m->setFavouriteRows ({ shownRowNamed (m, "ZamDelay") }, true);
        m->selectPlugins ({ shownRowNamed (m, "ZamComp") });
    });
    onMessage ([&] { saveScreenshot (*m, "manager-corpus"); });
    // Row 1 of the failures, after sorting by name, is selected for the second picture.
    onMessage ([&] { m->showTab (1); m->sortBy (PluginColumn::name, true); m->selectFailures ({ 1 }); });
    onMessage ([&] { saveScreenshot (*m, "manager-corpus-failures"); });
}

// Folders typed into Settings are saved in the settings file, and a new component searches them.
TEST (PluginManager, FoldersAddedInTheSettingsAreSearchedAndKept)
{
    Library library;
    library.add ("Buses");
    const auto other = library.sandbox / "more";
    copyFixture ("TapeEcho", other / "TapeEcho.vst3");
    const auto settingsFile = library.sandbox / "config/brimvax/plugins.settings";

    // Builds a component with no window and with no folders or jobs in its options, so its folders
    // come from the settings file alone.
    const auto open = [&]
    {
        PluginManagerComponent::Options o;
        o.cacheFile = juce::File (library.cache.string());
        o.scanner = juce::File (SCANNER_PATH);
        o.settingsFile = juce::File (settingsFile.string());
        return std::make_unique<PluginManagerComponent> (o);
    };

    // removeStandardFolders is passed directly as the change, leaving a settings file with no
    // standard folders and none added.
    ASSERT_TRUE (SettingsFile::change (juce::File (settingsFile.string()), removeStandardFolders).kept);

    // Typed into the Settings tab, each added with Return; the first one removed again.
    onMessage ([&]
    {
        auto c = open();
        c->showTab (2);
        auto* field = controlTitled<juce::TextEditor> (*c, "Folder to add");
        ASSERT_NE (field, nullptr);
        // Three folders typed, one after another, each with Return; the first does not exist.
        for (const auto& folder : { library.sandbox / "no-such-folder", library.folder, other })
        {
            field->setText (folder.string());
            field->onReturnKey();
        }
    });
    // Saving is background work, so the settings file is polled until two folders are listed as
    // added.
    ASSERT_TRUE (eventually ([&] { return SettingsFile::load (juce::File (settingsFile.string())).settings.folders["VST3"].added.size() == 2; }));
    // Only the two existing folders are kept, in the order they were typed.
    EXPECT_EQ (SettingsFile::load (juce::File (settingsFile.string())).settings.folders["VST3"].added,
               (std::vector<std::string> { library.folder.string(), other.string() }));

    // A second component is built, and later destroyed, through onMessage, since it is created
    // outside any window.
    auto kept = onMessage ([&] { return open(); });
    ASSERT_TRUE (onMessage ([&] { return kept->scanNewOrChanged(); }));
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return ! kept->isScanning(); }, 60));
    // Buses and TapeEcho, found in the two added folders, give 4 plug-ins.
    EXPECT_EQ (onMessage ([&] { return kept->getCountText().toStdString(); }), "4 plug-ins");
    // Released through onMessage, as it was created.
    onMessage ([&] { kept = nullptr; });
}

// A folder that vanishes hides its plug-ins and failures but keeps them in the cache, and they
// return without a scan. A plug-in's printed text is shown with its control characters escaped.
TEST (PluginManager, AnUnpluggedFoldersPlugInsAreLeftOutUntilItIsBackAndPlugInTextShowsItsHiddenCharacters)
{
    Library library;
    library.add ("TapeEcho");
    const auto drive = library.sandbox / "drive";
    copyFixture ("Buses", drive / "VST3/Buses.vst3");
    copyFixture ("HiddenText", drive / "VST3/HiddenText.vst3");
    const std::vector<std::string> folders { library.folder.string(), (drive / "VST3").string() };
    // getNumTypes of the host's enabled list counts the plug-ins the host would offer.
    const auto enabledCount = [] (Manager& m) { return onMessage ([&] { return m->getEnabledPlugins()->getNumTypes(); }); };

    {
        // Each manager lives in its own block, so it is destroyed before the folder is moved.
        Manager m (library, 8, 2, folders);
        ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
        EXPECT_EQ (m.shownNames(), (std::vector<std::string> { "Router", "Silent Router", "Tape Écho", "Tape Écho Mono" }));
        // HiddenText is the only failure, which is why failure row 0 is it below.
        EXPECT_EQ (m.failureOutcomes(), (std::map<std::string, std::string> { { "HiddenText.vst3", "crashed" } }));

        // What the plug-in printed and threw, with nothing in it acting on the text around it.
        const auto details = onMessage ([&]
        {
            m->selectFailures ({ 0 });
            m->showTab (1);
            if (auto* button = controlTitled<juce::Button> (*m, "Show what the selected plug-in printed"))
            {
                // The toggle state is set without notification and onClick called directly, so the
                // output is shown without going through a click.
                button->setToggleState (true, juce::dontSendNotification);
                button->onClick();
            }
            auto* box = controlTitled<juce::TextEditor> (*m, "Why the selected plug-in failed");
            return box == nullptr ? std::string() : box->getText().toStdString();
        });
        // The escaped forms of the text appear literally in the details box.
        EXPECT_NE (details.find ("txt.exe\\u202efdp."), std::string::npos) << details;
        EXPECT_NE (details.find ("\\x1b]0;pwned title\\x07"), std::string::npos) << details;
        // The raw bytes are absent, so only the escaped text reaches the box.
        EXPECT_EQ (details.find ("\xe2\x80\xae"), std::string::npos) << details;
        EXPECT_EQ (details.find ("\x1b"), std::string::npos) << details;
        // All four working plug-ins are offered to the host while the drive is there.
        EXPECT_EQ (enabledCount (m), 4);
    }

    // Unplugged: its plug-ins are left out of the lists and of the host's, not out of the cache.
    fs::rename (drive, library.sandbox / "away");
    {
        Manager m (library, 8, 2, folders);
        ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
        // Buses is left out while its folder is missing; only TapeEcho remains.
        EXPECT_EQ (m.shownNames(), (std::vector<std::string> { "Tape Écho", "Tape Écho Mono" }));
        // HiddenText's failure is hidden too, since it lives in the missing folder.
        EXPECT_TRUE (m.failureOutcomes().empty());
        EXPECT_EQ (enabledCount (m), 2);
        // The status mentions the missing folder's plug-ins as "not there".
        EXPECT_NE (m.status().find ("not there"), std::string::npos) << m.status();
    }

    // The cache still names both bundles of the missing folder, so nothing was dropped from it.
    const auto cached = readFile (library.cache);
    EXPECT_NE (cached.find ("Buses.vst3"), std::string::npos);
    EXPECT_NE (cached.find ("HiddenText.vst3"), std::string::npos);

    // Back, unchanged: shown again, and nothing scanned.
    fs::rename (library.sandbox / "away", drive);
    {
        Manager m (library, 8, 2, folders);
        // The rows are back as soon as the manager is built, before any scan, read from the cache.
        EXPECT_EQ (m.shownNames(), (std::vector<std::string> { "Router", "Silent Router", "Tape Écho", "Tape Écho Mono" }));
        ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
        // The returned bundles are unchanged, so nothing is scanned.
        EXPECT_EQ (m.status(), "Nothing new or changed.");
        EXPECT_EQ (enabledCount (m), 4);
    }
}

// Removing a folder in Settings removes its plug-ins and failures from the lists and the host;
// Rescan failed takes only the listed failures; adding the folder back restores them from the
// cache.
TEST (PluginManager, ARemovedFoldersPlugInsAndFailuresLeaveTheListsAndRescanFailedRescansWhatIsListed)
{
    Library library;
    library.add ("TapeEcho");
    library.add ("CrashInInitialize");
    const auto other = library.sandbox / "other";
    copyFixture ("Buses", other / "Buses.vst3");
    copyFixture ("ThrowInInitialize", other / "ThrowInInitialize.vst3");

    // Kept: the two folders, and none of the standard ones.
    const auto settingsFile = library.sandbox / "config/brimvax/plugins.settings";
    // The two folders are kept in the settings file before the manager reads it.
    ASSERT_TRUE (SettingsFile::change (juce::File (settingsFile.string()), [&] (ManagerSettings& s)
    {
        removeStandardFolders (s);
        s.addFolder ("VST3", library.folder.string(), {});
        s.addFolder ("VST3", other.string(), {});
    }).kept);

    Manager m (library, settingsFile);
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }));
    EXPECT_EQ (m.shownNames(), (std::vector<std::string> { "Router", "Silent Router", "Tape Écho", "Tape Écho Mono" }));
    // CrashInInitialize and ThrowInInitialize, one in each folder.
    EXPECT_EQ (m.failureOutcomes().size(), 2u);

    // The second folder removed in the Settings tab, by its row and the Delete key.
    onMessage ([&]
    {
        m->showTab (2);
        auto* box = controlTitled<juce::ListBox> (*m, "Folders to search");
        ASSERT_NE (box, nullptr);
        // Row 1 is the second folder, the other one added.
        box->selectRow (1);
        box->keyPressed (juce::KeyPress (juce::KeyPress::deleteKey));
        // Afterwards no folder is selected, so another key press cannot remove a folder by
        // accident.
        EXPECT_EQ (box->getNumSelectedRows(), 0) << "another folder chosen in its place";
    });
    // The removal may land after the key press, so the list is polled.
    EXPECT_TRUE (eventually ([&] { return m.shownNames() == std::vector<std::string> { "Tape Écho", "Tape Écho Mono" }; })) << m.shownNames().size();
    EXPECT_EQ (m.failureOutcomes(), (std::map<std::string, std::string> { { "CrashInInitialize.vst3", "crashed" } }));
    // The host keeps only TapeEcho's two plug-ins.
    EXPECT_EQ (onMessage ([&] { return m->getEnabledPlugins()->getNumTypes(); }), 2);
    // The settings file is polled until one added folder remains.
    EXPECT_TRUE (eventually ([&] { return SettingsFile::load (juce::File (settingsFile.string())).settings.folders["VST3"].added.size() == 1; }));
    onMessage ([&] { saveScreenshot (*m, "manager-settings-a-folder-removed"); });

    // Still in the cache; Rescan failed rescans the one failure listed.
    EXPECT_NE (readFile (library.cache).find ("ThrowInInitialize.vst3"), std::string::npos);
    // Only the listed failure is rescanned, not ThrowInInitialize, which is still in the cache.
    ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.rescanFailed(); }));
    EXPECT_EQ (m.status(), "Scanned 1 bundle: 1 failed (see Failures, Ctrl+2)");
    EXPECT_EQ (m.failureOutcomes().size(), 1u);

    // Added back: listed again at once, from the cache, without a scan.
    onMessage ([&]
    {
        auto* field = controlTitled<juce::TextEditor> (*m, "Folder to add");
        ASSERT_NE (field, nullptr);
        field->setText (other.string());
        // Return adds the folder back, just as typing it in did before.
        field->onReturnKey();
    });
    // The other folder's plug-ins come back from the cache, giving 4 rows.
    EXPECT_TRUE (eventually ([&] { return m.shownNames().size() == 4u; })) << m.shownNames().size();
    EXPECT_EQ (m.failureOutcomes().size(), 2u);
    // No scan runs: the rows came from the cache.
    EXPECT_FALSE (onMessage ([&] { return m->isScanning(); }));
}

// A disable that cannot be saved is shown at once, then undone, with a status saying why.
TEST (PluginManager, ADisableThatCannotBeSavedGoesBackAndSaysSo)
{
    Library library;
    library.add ("TapeEcho");
    ASSERT_EQ (library.scan().status, 0);

    // A folder where the states file would go: it is neither read nor replaced.
    fs::create_directories (library.cache.string() + ".disabled");
    // A folder where the states file would go makes saving fail.
    Manager m (library);
    ASSERT_EQ (m.shownNames().size(), 2u);
    // The counter is shared by value into the callback, so the callback kept by the component
    // after this lambda returns still reaches the counter.
    const auto notices = std::make_shared<int> (0);
    EXPECT_FALSE (onMessage ([&]
    {
        m->onPluginListChanged = [notices] { ++*notices; };
        // Row 0 reads as disabled straight after setEnabled, before saving has been attempted.
        m->setEnabled (0, false);
        return m->getShownPlugin (0).enabled;
    })) << "shown at once";
    EXPECT_TRUE (eventuallyOnMessageThread ([&] { return ! m->isSaving(); }));
    // After the failed save, the row goes back to enabled, as it is kept on disk.
    EXPECT_TRUE (onMessage ([&] { return m->getShownPlugin (0).enabled; })) << "back as it is kept";
    EXPECT_EQ (m.status().rfind ("Cannot keep which plug-ins are enabled, and the change is undone: cannot write the plug-in states", 0), 0u) << m.status();
    // The host's list holds both plug-ins again.
    EXPECT_EQ (onMessage ([&] { return m->getEnabledPlugins()->getNumTypes(); }), 2);
    // The list change is reported once for the disable and once for its undoing.
    EXPECT_EQ (*notices, 2) << "the host's list follows the change and its undoing";
    onMessage ([&] { saveScreenshot (*m, "manager-a-disable-not-kept"); });
}

// VST3, LV2 and LADSPA in one list and one scan: each format in a cache of its own beside the one
// given, its failures with their reasons, the states of each kept beside its cache (an LV2
// plug-in's by its URI, a LADSPA one's by its library), and the host's lists of every format.
TEST (PluginManager, ListsAndScansEveryFormatEachInItsOwnCache)
{
    Library library;
    library.add ("TapeEcho");
    // Makes an LV2 folder with one crashing bundle and a LADSPA folder with two libraries, one
    // crashing; the helper's returned paths are used below.
    const auto made = makeFormatFolders (library.sandbox.path(), { "CrashInDynManifest.lv2" }, { "TwoPlugins.so", "CrashInDescriptor.so" });
    const auto lv2 = made.lv2, ladspa = made.ladspa;
    const std::vector<std::string> folders { library.folder.string(), lv2.string(), ladspa.string() };
    // The cache file each format uses, derived from the given VST3 cache.
    const auto cacheOf = [&] (const char* format) { return brimvax::cacheFileFor (format, juce::File (library.cache.string())); };

    // Shown names grouped by format name, so each format's plug-ins can be compared as a set.
    const auto formatsShown = [] (Manager& m)
    {
        return onMessage ([&]
        {
            std::map<std::string, std::set<std::string>> names;
            for (size_t i = 0; i < m->getNumShownPlugins(); ++i)
                names[m->getShownPlugin (i).description.pluginFormatName.toStdString()].insert (m->getShownPlugin (i).description.name.toStdString());
            return names;
        });
    };

    {
        // The first manager lives in this block, so it is closed before the states files are read.
        Manager m (library, 10, 2, folders);
        ASSERT_TRUE (m.scanToEnd ([] (auto& c) { return c.scanNewOrChanged(); }, 120));

        // One scan of every format, its status their sum.
        EXPECT_EQ (m.status(), "Scanned 6 bundles: 7 plug-ins found, 2 failed (see Failures, Ctrl+2)");
        // 7 plug-ins are 2 from VST3, 1 from LV2 and 4 from LADSPA; the two failures are one LV2
        // bundle and one LADSPA library.
        EXPECT_EQ (formatsShown (m), (std::map<std::string, std::set<std::string>> {
                       { "LADSPA", { "Fixture Gain", "Fixture Quad Noise", "Mono Amplifier", "Stereo Amplifier" } },
                       { "LV2", { "Simple amplifier" } },
                       { "VST3", { "Tape Écho", "Tape Écho Mono" } } }));

        // Each format in its own cache, beside the one given.
        EXPECT_EQ (cacheOf ("VST3").getFullPathName().toStdString(), library.cache.string());
        EXPECT_EQ (cacheOf ("LV2").getFileName(), "scan-LV2.xml");
        EXPECT_NE (cacheOf ("LV2").loadFileAsString().indexOf ("CrashInDynManifest.lv2"), -1);
        // The crashing LV2 bundle and the LADSPA library are recorded in their own format's
        // caches.
        EXPECT_NE (cacheOf ("LADSPA").loadFileAsString().indexOf ("TwoPlugins.so"), -1);
        // No path ending in ".so" in VST3's cache, so no LADSPA entry went into it.
        EXPECT_EQ (readFile (library.cache).find (".so\""), std::string::npos) << "another format's plug-ins in VST3's cache";

        // A crash of either format is a failure with its reason, on the Failures page with its format.
        onMessage ([&]
        {
            // Each failure keyed by file name, with its format and outcome name.
            std::map<std::string, std::pair<std::string, std::string>> failures;
            for (const auto& f : m->getFailures())
                failures[fs::path (f.file).filename().string()] = { f.format, nameOf (f.failure.outcome) };
            EXPECT_EQ (failures, (std::map<std::string, std::pair<std::string, std::string>> {
                           { "CrashInDescriptor.so", { "LADSPA", "crashed" } }, { "CrashInDynManifest.lv2", { "LV2", "crashed" } } }));
            for (const auto& f : m->getFailures())
                EXPECT_FALSE (f.failure.detail.empty()) << f.file;

            // The format filter offers each format, and lets one through.
            auto* filter = controlTitled<juce::ComboBox> (*m, "Filter by format");
            ASSERT_NE (filter, nullptr);
            juce::StringArray choices;
            for (int i = 0; i < filter->getNumItems(); ++i)
                choices.add (filter->getItemText (i));
            // The format filter offers "All formats", then the formats in name order.
            EXPECT_EQ (choices, juce::StringArray ({ "All formats", "LADSPA", "LV2", "VST3" }));
            // Index 2 is LV2, so only the LV2 plug-in is shown.
            filter->setSelectedItemIndex (2);
        });
        EXPECT_EQ (m.shownNames(), std::vector<std::string> { "Simple amplifier" });
        onMessage ([&]
        {
            m->selectPlugins ({ 0 });
            const auto details = controlTitled<juce::TextEditor> (*m, "Details of the selected plug-in")->getText();
            EXPECT_TRUE (details.contains ("File: " + juce::String ((lv2 / "amp-swh.lv2").string()) + "\n")) << details;
            // An LV2 plug-in's details include its URI.
            EXPECT_TRUE (details.contains ("URI: http://plugin.org.uk/swh-plugins/amp\n")) << details;
            saveScreenshot (*m, "manager-formats-lv2-only");
        });

        // An LV2 plug-in disabled (its identifier is its URI), a LADSPA one made a favourite.
        onMessage ([&]
        {
            // With only LV2 shown, row 0 is Simple amplifier; the filter is then set back to all
            // formats.
            m->setEnabledRows ({ 0 }, false);
            controlTitled<juce::ComboBox> (*m, "Filter by format")->setSelectedItemIndex (0);
        });
        onMessage ([&] { m->setFavouriteRows ({ shownRowNamed (m, "Fixture Quad Noise") }, true); });
        // The states are waited for before the manager closes, so they are on disk when read
        // below.
        ASSERT_TRUE (eventuallyOnMessageThread ([&] { return ! m->isSaving(); }, 10));
        onMessage ([&] { m->showTab (1); m->sortBy (PluginColumn::name, true); saveScreenshot (*m, "manager-formats-failures"); });
    }

    std::string warning;
    // Each format's states are kept beside its own cache: the LV2 disable in LV2's file and the
    // LADSPA favourite in LADSPA's.
    EXPECT_EQ (PluginStates::load (cacheOf ("LV2"), warning).numDisabled(), 1u);
    EXPECT_EQ (PluginStates::load (cacheOf ("LADSPA"), warning).numFavourites(), 1u);
    // VST3's states hold no disable; the LV2 disable did not spill into them.
    EXPECT_EQ (PluginStates::load (juce::File (library.cache.string()), warning).numDisabled(), 0u);

    // After a restart and a rescan of everything: the states as they were left, and the host's
    // lists hold every format's enabled types.
    Manager again (library, 10, 2, folders);
    // Rescanning everything must not undo the kept states.
    ASSERT_TRUE (again.scanToEnd ([] (auto& c) { return c.rescanEverything(); }, 120));
    onMessage ([&]
    {
        const auto enabled = again->getEnabledPlugins();
        std::map<std::string, int> perFormat;
        for (const auto& d : enabled->getTypes())
            ++perFormat[d.pluginFormatName.toStdString()];
        // LV2's only plug-in is disabled, so the enabled list has LADSPA's 4 and VST3's 2, and no
        // LV2 entry.
        EXPECT_EQ (perFormat, (std::map<std::string, int> { { "LADSPA", 4 }, { "VST3", 2 } }));

        const auto favourites = again->getFavouritePlugins();
        ASSERT_EQ (favourites->getNumTypes(), 1);
        // The LADSPA favourite is the only one left after the restart.
        EXPECT_EQ (favourites->getTypes()[0].name, "Fixture Quad Noise");
        EXPECT_FALSE (again->getShownPlugin (shownRowNamed (again, "Simple amplifier")).enabled);
    });

    // The JSON export holds every format, each plug-in's state as its format keeps it.
    const auto exported = library.sandbox / "export.json";
    onMessage ([&] { again->exportTo (juce::File (exported.string())); });
    // Up to 10 seconds are allowed for the export to finish.
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return again->getStatusText().startsWith ("Exported"); }, 10)) << again.status();
    const auto json = juce::JSON::parse (juce::File (exported.string()));
    std::map<std::string, std::string> states;
    // Each plug-in's state is written as its format, then " disabled" and " favourite" where they
    // apply.
    for (const auto& p : *json["plugins"].getArray())
        states[p["name"].toString().toStdString()] = p["format"].toString().toStdString() + (p["enabled"] ? "" : " disabled")
                                                   + (p["favourite"] ? " favourite" : "");
    EXPECT_EQ (states, (std::map<std::string, std::string> {
                   { "Fixture Gain", "LADSPA" }, { "Fixture Quad Noise", "LADSPA favourite" }, { "Mono Amplifier", "LADSPA" },
                   { "Stereo Amplifier", "LADSPA" }, { "Simple amplifier", "LV2 disabled" }, { "Tape \xc3\x89" "cho", "VST3" },
                   { "Tape \xc3\x89" "cho Mono", "VST3" } }));
    std::set<std::string> failures;
    // Each failure as its format and file name.
    for (const auto& f : *json["failures"].getArray())
        failures.insert (f["format"].toString().toStdString() + " " + fs::path (f["file"].toString().toStdString()).filename().string());
    EXPECT_EQ (failures, (std::set<std::string> { "LADSPA CrashInDescriptor.so", "LV2 CrashInDynManifest.lv2" }));
}

// One scan over three formats, each with a plug-in that hangs: Skip ends the scan of any format's
// plug-in while the run goes on to the next format, the lines and the progress go on across
// them, and Cancel ends the whole scan, the formats not yet begun included.
TEST (PluginManager, SkipAndCancelWorkAcrossTheFormatsOfOneScan)
{
    // A hanging bundle of each format is scanned, one format at a time.
    Library library;
    library.add ("TapeEcho");
    library.add ("Hang");
    const auto made = makeFormatFolders (library.sandbox.path(), { "HangInDynManifest.lv2" }, { "HangInInstantiate.so" });
    const auto lv2 = made.lv2, ladspa = made.ladspa;
    // The 120-second limit means each hang runs until it is skipped or cancelled.
    Manager m (library, 120, 2, { library.folder.string(), lv2.string(), ladspa.string() });
    // Waits up to 60 seconds for a running scan whose file name matches.
    const auto runs = [&] (const std::string& name)
    {
        return eventuallyOnMessageThread ([&]
        {
            const auto files = m->getRunningScans();
            return std::any_of (files.begin(), files.end(), [&] (const std::string& f) { return fs::path (f).filename() == name; });
        }, 60);
    };
    // Skips every running scan with that file name.
    const auto skip = [&] (const std::string& name)
    {
        onMessage ([&]
        {
            for (const auto& f : m->getRunningScans())
                if (fs::path (f).filename() == name)
                    m->skip (f);
        });
    };

    ASSERT_TRUE (onMessage ([&] { return m->scanNewOrChanged(); }));
    // VST3 runs first, so its hang must be reached before any other format's.
    ASSERT_TRUE (runs ("Hang.vst3"));
    skip ("Hang.vst3");
    // Skipping the VST3 hang lets the run go on to LV2.
    ASSERT_TRUE (runs ("HangInDynManifest.lv2")) << "the LV2 run did not follow VST3's";
    skip ("HangInDynManifest.lv2");
    ASSERT_TRUE (runs ("HangInInstantiate.so")) << "the LADSPA run did not follow LV2's";
    onMessage ([&] { saveScreenshot (*m, "manager-formats-a-hanging-ladspa-library"); });
    // Cancelled while the LADSPA hang runs, the last format.
    onMessage ([&] { m->cancelScan(); });
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return ! m->isScanning(); }, 10)) << "Cancel did not end the scan";
    // The status must start with "Cancelled after ".
    EXPECT_TRUE (m.status().rfind ("Cancelled after ", 0) == 0) << m.status();

    // What finished is kept, each in its format's cache; what was skipped or cancelled is not.
    const auto cacheText = [&] (const char* format) { return brimvax::cacheFileFor (format, juce::File (library.cache.string())).loadFileAsString(); };
    // TapeEcho finished, so it is in VST3's cache; the skipped Hang is not.
    EXPECT_NE (cacheText ("VST3").indexOf ("TapeEcho.vst3"), -1);
    EXPECT_EQ (cacheText ("VST3").indexOf ("Hang.vst3"), -1);
    // The working LV2 bundle is kept while the skipped one is not.
    EXPECT_NE (cacheText ("LV2").indexOf ("amp-swh.lv2"), -1);
    EXPECT_EQ (cacheText ("LV2").indexOf ("HangInDynManifest.lv2"), -1);
    // The cancelled LADSPA library is not kept either.
    EXPECT_EQ (cacheText ("LADSPA").indexOf ("HangInInstantiate.so"), -1);
    // A skip or a cancel is never recorded as a failure.
    EXPECT_TRUE (m.failureOutcomes().empty());

    // A scan asked for after the cancel goes through every format again: the skipped ones and the
    // one cancelled, as new.
    onMessage ([&] { m->scanNewOrChanged(); });
    // The skipped Hang is scanned again as new.
    ASSERT_TRUE (runs ("Hang.vst3"));
    // Cancelled so the hang does not run to its limit.
    onMessage ([&] { m->cancelScan(); });
    ASSERT_TRUE (eventuallyOnMessageThread ([&] { return ! m->isScanning(); }, 10));
}
