#pragma once

// What the plug-in manager shows, without a window: the plug-in types of the caches of its
// formats (one cache a format) as rows, the order of the current sort, the rows the search lets
// through, the failures, the selection (kept by key, so that a re-sort or a rebuild keeps it) and
// the plug-ins' states. The pages read it, the component changes it, and the tests drive it
// without a display.

#include "brimvax_FormatStates.h"
#include "brimvax_ListedFiles.h"
#include "brimvax_PluginTable.h"

#include <map>

#include <set>
#include <utility>

namespace brimvax
{

class PluginManagerState
{
public:
    using RowKey = std::pair<std::string, int>;   // a plug-in type: its file (the cache's key) and unique id
    static RowKey keyOf (const PluginRow&);

    // Rows built on another thread for a cache read there: `order` is every row sorted by
    // `column`. Replaces what is shown; re-sorted here only when the sort changed meanwhile.
    using Caches = std::map<std::string, ScanCache>;   // by format

    struct Built
    {
        Caches caches;
        FormatStates states;
        std::vector<PluginRow> rows;
        std::vector<size_t> order;
        PluginColumn column = PluginColumn::name;
        bool ascending = true;
    };

    // Only the files `listed` holds are shown (the others stay in the cache).
    static Built build (Caches, FormatStates, PluginColumn, bool ascending, const ListedFiles& listed = {});
    void show (Built);

    // The cache as a run left it: the files whose entries differ from what is shown (forgotten,
    // scanned by another program meanwhile) are shown by the next applyScans().
    void adopt (const std::string& format, ScanCache, const ListedFiles& listed = {});

    // A finished scan of the running run, of a plug-in of `format`, shown by the next applyScans().
    void recordScan (const std::string& format, const std::string& file, const ScanResult&);

    // The rows of the scans recorded since the last call: the files' old rows go, their new rows
    // are sorted among themselves and merged into the order, so that what did not change is not
    // sorted again. False when nothing was recorded.
    bool applyScans();
    bool failuresChanged() const { return failuresDirty; }

    // Another program's (or this one's saved) states: each row's check box follows them.
    // True when any row changed.
    bool setStates (FormatStates);

    // Enables or disables the given shown rows, all alike, or makes them favourites or not; the
    // changes, for saving.
    std::vector<PluginStates::Change> setEnabled (const std::vector<size_t>& shownRows, bool enabled);
    std::vector<PluginStates::Change> setFavourite (const std::vector<size_t>& shownRows, bool favourite);

    // Takes back changes that could not be saved: each row they changed shows its state before.
    // True when any row changed.
    bool undo (const std::vector<PluginStates::Change>&);

    void setQuery (const juce::String&);   // filters the failures too
    void setFilter (const RowFilter&);
    const RowFilter& filter() const { return rowFilter; }
    size_t numAllFailures() const { return allFailureRows.size(); }   // the failures the filters and the search may hide

    // Changes whenever what the cache holds is shown anew (read, adopted, scans applied).
    size_t cacheGeneration() const { return generation; }
    void sortBy (PluginColumn, bool ascending);
    void sortFailuresBy (FailureColumn, bool ascending);

    void selectPlugins (const std::vector<size_t>& shownRows);
    bool isPluginSelected (size_t shownRow) const;
    std::vector<size_t> selectedShownRows() const;
    void selectFailures (const std::vector<size_t>& failureRows);
    std::vector<size_t> selectedFailureRows() const;

    size_t numShown() const { return shown.size(); }
    const PluginRow& shownRow (size_t i) const { return rows[shown[i]]; }
    size_t numRows() const { return rows.size(); }
    const std::vector<FailureRow>& failures() const { return failureRows; }
    const Caches& caches() const { return model; }
    const ScanCache* cacheOf (const std::string& format) const;
    const FormatStates& states() const { return pluginStates; }
    bool isFound (const std::string& file) const;                 // in the cache of any format
    const ScanTiming* timingOfFound (const std::string& file) const;
    PluginColumn sortColumn() const { return column; }
    bool isAscending() const { return ascending; }
    juce::String countText() const { return brimvax::countText (shown.size(), rows.size()); }
    juce::String failureCountText() const { return brimvax::countText (failureRows.size(), allFailureRows.size(), "failure", "failures"); }

    // The enabled types of every format, as a KnownPluginList for a host; the favourites of them.
    std::unique_ptr<juce::KnownPluginList> enabledPlugins() const { return listOf (false); }
    std::unique_ptr<juce::KnownPluginList> favouritePlugins() const { return listOf (true); }

private:
    // `change` applied to each of the shown rows given; what it gives, for saving.
    std::vector<PluginStates::Change> changeShown (const std::vector<size_t>& shownRows, const std::function<PluginStates::Change (PluginRow&)>& change);
    void refilter();
    bool followStates (const std::function<bool (const PluginRow&)>& which);   // the rows picked show their kept state
    std::unique_ptr<juce::KnownPluginList> listOf (bool favouritesOnly) const;
    void rebuildFailures();    // from the cache
    void refilterFailures();   // from the rows of the cache, for the search and the filters

    Caches model;                     // what the caches hold, with the scans of a running run applied
    FormatStates pluginStates;
    std::vector<PluginRow> rows;
    std::vector<size_t> order;        // every row, sorted by the current column
    std::vector<size_t> shown;        // the rows the search lets through, in `order`'s order
    std::vector<FailureRow> allFailureRows, failureRows;   // every failure of the cache; those shown
    size_t generation = 0;
    juce::String query;
    RowFilter rowFilter;
    PluginColumn column = PluginColumn::name;
    bool ascending = true;
    FailureColumn failureColumn = FailureColumn::file;
    bool failureAscending = true;
    std::set<std::string> changedFiles;   // scans recorded since the rows were last rebuilt
    bool failuresDirty = false;           // and whether any of them is or was a failure
    std::set<RowKey> selectedPlugins;
    std::set<std::string> selectedFailureFiles;
};

} // namespace brimvax
