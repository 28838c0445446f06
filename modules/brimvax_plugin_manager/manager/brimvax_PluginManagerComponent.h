#pragma once

// The plug-in manager: every plug-in type a cache knows in a table that sorts and searches, a
// check box per type to enable or disable it, the bundles that gave nothing with the reason for
// each, and the scans (new or changed, selected, failed, everything) running in the background
// with a line and a Skip button per running job. A host puts it in its settings window:
//
//     brimvax::PluginManagerComponent::Options options;
//     options.cacheFile = ...;   // the cache brimvax-scan keeps, shared with it
//     options.scanner = ...;     // Brimvax_Scanner
//     auto manager = std::make_unique<brimvax::PluginManagerComponent> (options);
//     manager->onPluginListChanged = [&] { knownPlugins = manager->getEnabledPlugins(); };   // a std::unique_ptr<juce::KnownPluginList>

#include "brimvax_BackgroundScan.h"
#include "brimvax_PluginTable.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <optional>
#include <set>

namespace brimvax
{

class PluginManagerComponent : public juce::Component,
                               public juce::FileDragAndDropTarget,
                               private BackgroundScan::Events,
                               private juce::Timer
{
public:
    struct Options
    {
        std::string format = "VST3";
        juce::File cacheFile, scanner;
        std::vector<std::string> folders;    // where to look; empty: the folders kept in `settings`, else the standard ones
        int jobs = 1;                        // these three for this run; the Settings tab changes them
        double timeoutSeconds = 30;
        juce::int64 memoryLimitBytes = defaultMemoryLimitBytes;
        juce::PropertySet* settings = nullptr;   // keeps the folders a user adds and removes; may be null
    };

    explicit PluginManagerComponent (Options);
    ~PluginManagerComponent() override;

    // The scans a user starts with the buttons; each returns false while a scan runs, except one
    // that is being cancelled: the scan asked for then starts as soon as that one has ended.
    bool scanNewOrChanged();
    bool rescanSelected();
    bool rescanFailed();
    bool rescanEverything();
    bool scanFiles (const std::vector<std::string>& bundles);
    void cancelScan();
    bool isScanning() const { return scan.isRunning(); }
    bool isWaitingForAnotherScan() const { return waitingForLock; }

    // The enabled plug-in types, for the host's own list.
    std::unique_ptr<juce::KnownPluginList> getEnabledPlugins() const;

    // Called on the message thread when the list of plug-ins or their states changed.
    std::function<void()> onPluginListChanged;

    // What the component shows, for hosts and tests.
    juce::String getStatusText() const;
    juce::String getCountText() const;
    size_t getNumShownPlugins() const { return shown.size(); }
    const PluginRow& getShownPlugin (size_t i) const { return rows[shown[i]]; }
    const std::vector<FailureRow>& getFailures() const { return failureRows; }
    std::vector<std::string> getRunningScans() const;
    void setSearchText (const juce::String&);
    void sortBy (PluginColumn, bool ascending);
    void setEnabled (size_t shownRow, bool enabled);
    void selectPlugins (const std::vector<size_t>& shownRows);
    void selectFailures (const std::vector<size_t>& failureRows);
    void skip (const std::string& file);
    void showTab (int index);

    // Reads the cache again (as after another program scanned), without changing it; false, with
    // the reason in the status line, when it cannot be read.
    bool reloadCache();

    void paint (juce::Graphics&) override;
    void resized() override;
    bool keyPressed (const juce::KeyPress&) override;
    bool isInterestedInFileDrag (const juce::StringArray&) override;
    void filesDropped (const juce::StringArray&, int, int) override;

private:
    class PluginTableModel;
    class FailureTableModel;
    class JobLines;
    class SettingsPanel;

    bool startScan (ScanScope, std::vector<std::string> files);
    LibraryScanOptions scanOptions (ScanScope, std::vector<std::string> files) const;
    using RowKey = std::pair<std::string, int>;   // a plug-in type: its file (the cache's key) and unique id
    static RowKey keyOf (const PluginRow&);

    void showCache (ScanCache);
    void setFailureRows (std::vector<FailureRow>);
    void rememberPluginSelection();
    void rememberFailureSelection();
    juce::int64 cacheStamp() const;
    void rowsChanged();
    void refilter();
    void showFailureDetails();
    void setStatus (const juce::String&);
    void loadSettings();
    void saveSettings();
    void timerCallback() override;

    void scanPlanned (size_t toScan, size_t unchanged) override;
    void scanStarted (const std::string&) override;
    void scanFinished (const std::string&, const ScanResult&) override;
    void scanSkipped (const std::string&) override;
    void libraryScanEnded (const LibraryScan::Result&) override;

    Options options;
    ScanCache model;                  // what the cache holds, with the scans of a running run applied
    PluginStates states;
    std::vector<PluginRow> rows;
    std::vector<size_t> order;        // every row, sorted by the current column
    std::vector<size_t> shown;        // the rows the search lets through, in `order`'s order
    std::vector<FailureRow> failureRows;
    PluginColumn sortColumn = PluginColumn::name;
    bool sortAscending = true;
    std::set<std::string> changedFiles;   // scans finished since the rows were last rebuilt
    bool failuresChanged = false;         // and whether any of them is or was a failure
    FailureColumn failureSortColumn = FailureColumn::file;
    bool failureSortAscending = true;
    std::set<RowKey> selectedPlugins;          // kept by key, so that a re-sort or rebuild keeps them
    std::set<std::string> selectedFailureFiles;
    juce::String missingFolders;               // left out of the running scan
    juce::int64 lastStamp = 0;                 // of the cache and journal, while another program scans
    bool waitingForLock = false;          // another program holds the cache: lastRequest starts once it is free
    std::pair<ScanScope, std::vector<std::string>> lastRequest;
    bool cancelling = false;              // cancelScan() stopped the running scan, which has not ended yet
    std::optional<std::pair<ScanScope, std::vector<std::string>>> nextRequest;   // asked for meanwhile
    int ticksWaiting = 0;

    std::map<std::string, juce::uint32> running;   // files being scanned, and when each began
    size_t done = 0, total = 0;
    double progress = 0;
    juce::String status;

    juce::TextButton scanButton { "Scan for new or changed" }, rescanSelectedButton { "Rescan selected" },
                     rescanFailedButton { "Rescan failed" }, rescanAllButton { "Rescan everything" }, cancelButton { "Cancel" };
    juce::TextEditor search;
    juce::Label countLabel, statusLabel;
    juce::TabbedComponent tabs { juce::TabbedButtonBar::TabsAtTop };
    std::unique_ptr<PluginTableModel> pluginModel;
    std::unique_ptr<FailureTableModel> failureModel;
    juce::TableListBox pluginTable, failureTable;
    juce::Component failuresPage;
    juce::TextEditor failureDetails;
    juce::TextButton rescanFailureButton { "Rescan selected" }, rescanAllFailedButton { "Rescan all failed" },
                     showOutputButton { "Show what it printed" };
    std::unique_ptr<SettingsPanel> settingsPanel;
    juce::ProgressBar progressBar { progress };
    std::unique_ptr<JobLines> jobLines;

    BackgroundScan scan { *this };   // last: stopped and joined before the rest goes

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginManagerComponent)
};

} // namespace brimvax
