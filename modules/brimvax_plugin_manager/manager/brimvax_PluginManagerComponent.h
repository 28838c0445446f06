#pragma once

// The plug-in manager: every plug-in type the caches of its formats know (VST3, LV2, LADSPA, ...)
// in one table that sorts and searches, a check box per type to enable or disable it, the bundles
// that gave nothing with the reason for each, and the scans (new or changed, selected, failed,
// everything; each over every format, one format after the other) running in the background with
// a line and a Skip button per running job. A host puts it in its settings window:
//
//     brimvax::PluginManagerComponent::Options options;
//     options.cacheFile = ...;   // VST3's cache, the one brimvax-scan keeps, shared with it (the others beside it)
//     options.scanner = ...;     // Brimvax_Scanner
//     auto manager = std::make_unique<brimvax::PluginManagerComponent> (options);
//     manager->onPluginListChanged = [&] { knownPlugins = manager->getEnabledPlugins(); };   // a std::unique_ptr<juce::KnownPluginList>

#include "brimvax_BackgroundScan.h"
#include "brimvax_FailuresPage.h"
#include "brimvax_FormatScans.h"
#include "brimvax_ManagerWorker.h"
#include "brimvax_PluginManagerState.h"
#include "brimvax_PluginsPage.h"
#include "brimvax_RunningJobs.h"
#include "brimvax_SettingsPage.h"
#include "brimvax_TextField.h"
#include "brimvax_WatchedScans.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <optional>
#include <set>

namespace brimvax
{

class PluginManagerComponent : public juce::Component,
                               public juce::FileDragAndDropTarget,
                               private BackgroundScan::Events,
                               private juce::FocusChangeListener,
                               private juce::ChangeListener,
                               private juce::Timer
{
public:
    struct Options
    {
        std::vector<std::string> formats;    // those listed and scanned; empty: every format of this platform (formatsOfThisPlatform)
        juce::File cacheFile;                // VST3's (or, with one format, that one's); the others' are beside it (cacheFileFor); none: the default ones
        juce::File scanner;                  // Brimvax_Scanner; brimvax-format-scanner, for LV2 and LADSPA, is looked for beside it
        std::vector<std::string> folders;    // where to look in this run, for every format (changes not kept); empty: the standard ones and those kept in `settingsFile`
        int jobs = 1;                        // these three: the defaults, in place of which the kept ones are used,
        double timeoutSeconds = 30;          // except those given for this run; the Settings tab changes them
        juce::int64 memoryLimitBytes = defaultMemoryLimitBytes;
        bool jobsGiven = false, timeoutGiven = false, memoryLimitGiven = false;   // given for this run (a command line)
        juce::File settingsFile;             // keeps the Settings tab (see ManagerSettings, defaultManagerSettingsFile()); none: nothing kept
        bool watchFolders = false;               // while the component exists, scans what is installed into, changed in or removed from the folders
        FolderWatcher::Options watching;         // how (the poll's interval where the system has no events)
    };

    explicit PluginManagerComponent (Options);
    ~PluginManagerComponent() override;

    // The scans a user starts with the buttons; each returns false while a scan runs, except one
    // that is being cancelled: the scan asked for then starts as soon as that one has ended.
    bool scanNewOrChanged();
    bool rescanSelected();
    bool rescanFailed();
    bool rescanEverything();
    bool scanFiles (const std::vector<std::string>& bundles);   // bundles or libraries of any format, known by their names
    void cancelScan();
    bool isScanning() const { return scan.isRunning(); }

    // Whether the settings say to scan for new or changed plug-ins at start (by default, yes):
    // for the host, which starts that scan.
    bool scansAtStart() const { return settingsPage->scansAtStart(); }
    bool isWaitingForAnotherScan() const { return waitingForLock; }

    // The enabled plug-in types, for the host's own list; the enabled favourites, for its menus.
    std::unique_ptr<juce::KnownPluginList> getEnabledPlugins() const;
    std::unique_ptr<juce::KnownPluginList> getFavouritePlugins() const;

    // Called on the message thread when the list of plug-ins or their states changed: once per
    // user action (a click, Space over many rows), once per cache read. The component touches
    // nothing of itself after calling it, so the host may delete or rebuild it from there.
    std::function<void()> onPluginListChanged;

    // What the component shows, for hosts and tests.
    juce::String getStatusText() const;
    juce::String getCountText() const;
    size_t getNumShownPlugins() const { return state.numShown(); }
    const PluginRow& getShownPlugin (size_t i) const { return state.shownRow (i); }
    const std::vector<FailureRow>& getFailures() const { return state.failures(); }
    const PluginManagerState& getState() const { return state; }
    std::vector<std::string> getRunningScans() const;
    void setSearchText (const juce::String&);
    void sortBy (PluginColumn, bool ascending);
    void setEnabled (size_t shownRow, bool enabled);
    void setEnabledRows (const std::vector<size_t>& shownRows, bool enabled);   // one action: one save, one notice
    void setFavouriteRows (const std::vector<size_t>& shownRows, bool favourite);

    // Whether a change of the plug-ins' states is still being saved (on a worker thread).
    bool isSaving() const { return savesPending != 0; }
    void selectPlugins (const std::vector<size_t>& shownRows);
    void selectFailures (const std::vector<size_t>& failureRows);
    void skip (const std::string& file);
    void showTab (int index);

    // What can be done with the selected rows of the table shown: rescan, enable or disable,
    // show the bundle in the file manager, copy its path (or the details, or the reason), remove
    // the entry of a bundle that is gone. A right click on a row or Shift+F10 opens it.
    juce::PopupMenu rowMenu();
    void showRowMenu (juce::Point<int> screenPosition);

    // Writes what is shown to `file`: as JSON (the plug-ins shown and the failures, as
    // brimvax-scan writes them) when it ends in .json, else the table shown as CSV. The write is
    // done off the message thread; the status line says how it went. The Export button asks
    // where first.
    void exportTo (const juce::File& file);

    // Reads the cache again (as after another program scanned), without changing it; false, with
    // the reason in the status line, when it cannot be read.
    bool reloadCache();

    void paint (juce::Graphics&) override;
    void paintOverChildren (juce::Graphics&) override;
    void resized() override;
    bool keyPressed (const juce::KeyPress&) override;
    bool isInterestedInFileDrag (const juce::StringArray&) override;
    void filesDropped (const juce::StringArray&, int, int) override;

private:
    // The pages show the state and hand back what the user does.
    friend class PluginsPage;
    friend class FailuresPage;
    friend class SettingsPage;

    void sortRows (PluginColumn, bool ascending);
    void sortFailures (FailureColumn, bool ascending);
    bool startScan (AskedScan);

    juce::File cacheFileOf (const std::string& format) const;
    std::map<std::string, juce::File> cacheFiles() const;   // each format's
    static juce::int64 cacheStampOf (const juce::File& cacheFile);
    static juce::int64 cacheStampOf (const std::map<std::string, juce::File>& cacheFiles);
    void pollFiles();
    void showScans();
    void showRows();
    void showEmptyNote();
    static void showSelection (juce::TableListBox&, const std::vector<size_t>& rows);   // without notifying
    void showFailures();
    void showCount();          // of the page shown
    void showTabStop();        // the tab shown is the bar's one stop of the Tab key
    bool focusResults();       // the keyboard to the page's table (Down from the search)
    void setUpFilters();
    void filtersChanged();
    void showFilterChoices();   // the formats and outcomes there are, as choices
    void notifyListChanged();
    void rememberPluginSelection();
    void rememberFailureSelection();
    void showFailureDetails();
    void setStatus (const juce::String&);
    FilesByFormat selectedFiles() const;   // of the table shown, each once
    void saveStates (std::vector<PluginStates::Change>);   // shown already: saved on the worker
    void forgetGone (FilesByFormat files);
    void chooseExportFile();
    void showButtons();       // which can act now
    void showWaiting();       // the status while another program holds the cache
    struct OtherUser { std::string holder; juce::String cacheFile; };   // another program scanning into a cache, and which
    void showOtherUser (const OtherUser&);   // said while this component is not scanning
    juce::Component* focusedControl() const;   // the control the keyboard is in, to outline
    void globalFocusChanged (juce::Component*) override;
    void changeListenerCallback (juce::ChangeBroadcaster*) override;   // another tab shown: its filters beside the search
    std::unique_ptr<juce::ComponentTraverser> createKeyboardFocusTraverser() override;
    static std::vector<std::string> standardFolders (const std::string& format) { return standardFoldersFor (format); }
    void foldersChanged();                    // the lists show what the folders hold now
    void watchFolders();                      // the folders a scan searches, with Options::watchFolders
    void timerCallback() override;

    void scanPlanned (const std::string& format, size_t toScan, size_t unchanged) override;
    void scanStarted (const std::string& format, const std::string&) override;
    void scanFinished (const std::string& format, const std::string&, const ScanResult&) override;
    void scanSkipped (const std::string& format, const std::string&) override;
    void libraryScanEnded (const BackgroundScan::Results&) override;

    Options options;
    FilesByFormat folders;                     // the folders each format's scans search (those given, or those of the settings)
    PluginManagerState state;
    juce::String missingFolders;               // left out of the running scan
    juce::int64 lastCacheStamp = 0, lastStatesStamp = 0;   // of the files as last read
    ListedFiles listed;                        // what the folders held as last walked, and what was scanned by hand
    std::set<std::string> scannedByHand;       // bundles dropped here from outside the folders: listed too
    FilesByFormat scannedFolders;              // those of the running scan
    int localChanges = 0;                      // state changes made here, so that a read begun before one is not shown
    int savesPending = 0;                      // saves posted to the worker and not yet done
    bool waitingForLock = false;          // another program holds a cache: lastRequest starts once it is free
    std::vector<std::string> lockedFormats;   // the formats whose cache it holds
    juce::String lockHolder;              // who, as the lock file says
    OtherUser otherUser;                  // who was last seen scanning into a cache meanwhile
    bool otherUserSaid = false;           // and the status line says so
    juce::int64 waitingSince = 0;         // when the other program's run began, for what it has scanned since
    AskedScan lastRequest;
    bool cancelling = false;              // cancelScan() stopped the running scan, which has not ended yet
    std::optional<AskedScan> nextRequest;   // asked for meanwhile
    int ticks = 0;
    size_t choicesShownFor = SIZE_MAX;    // the cache generation the filters' choices were made for
    bool updatingTables = false;          // the tables' own selection news is not the user's then

    std::map<std::string, juce::uint32> running;   // files being scanned, and when each began
    size_t done = 0, total = 0, unchanged = 0;   // summed over the formats' runs
    size_t typesFound = 0, failed = 0, skipped = 0;   // of this scan, for the status at its end
    juce::Component::SafePointer<juce::Component> outlined;   // the control the focus outline is drawn around
    ScanProgress scanProgress;                 // of the running scan, for its bar
    double progress = 0;
    juce::String status;

    juce::TextButton scanButton { "Scan for new or changed" }, rescanSelectedButton { "Rescan selected" },
                     rescanFailedButton { "Rescan failed" }, rescanAllButton { "Rescan everything" }, cancelButton { "Cancel" },
                     exportButton { juce::String::fromUTF8 ("Export\xe2\x80\xa6") },
                     showFailuresButton { "Show the failures" };   // after a scan that had some
    std::unique_ptr<juce::FileChooser> exportChooser;
    TextField search;
    juce::ComboBox formatFilter, stateFilter, kindFilter, outcomeFilter;   // beside the search; the outcome's on the Failures tab
    juce::Label countLabel, statusLabel;
    juce::TabbedComponent tabs { juce::TabbedButtonBar::TabsAtTop };
    PluginsPage pluginsPage;
    FailuresPage failuresPage;
    std::unique_ptr<SettingsPage> settingsPage;   // made once the settings are loaded
    std::unique_ptr<ScrollingView> settingsView;   // the page, scrolled in a short window
    juce::ProgressBar progressBar { progress };
    RunningJobs runningJobs;
    ScrollingView runningView { runningJobs, [this] (int) { return runningJobs.wantedHeight(); } };   // at most a few lines high

    WatchedScans watchedScans;
    ManagerWorker worker;            // goes after the scan, finishing the saves asked for
    BackgroundScan scan { *this };   // last: stopped and ended (or left to end) before the rest goes

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginManagerComponent)
};

} // namespace brimvax
