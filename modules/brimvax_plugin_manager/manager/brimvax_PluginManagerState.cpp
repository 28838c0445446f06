/*
 * Keeps the plug-in manager's rows in step with one scan cache per format. build makes a whole
 * snapshot without touching any member, and show swaps it in. adopt and recordScan change only the
 * model and mark files in changedFiles, and applyScans later turns those files into rows. Rows are
 * stored once in `rows`: `order` holds their indices sorted by the current column, and `shown` is
 * `order` cut down by the query and the RowFilter, so every shown-row index the selection and
 * state methods take is a position in `shown`. Failures follow the same pattern, with
 * allFailureRows rebuilt from the model and failureRows filtered and sorted from it.
 */
namespace brimvax
{

PluginManagerState::RowKey PluginManagerState::keyOf (const PluginRow& row)
{
    // One file can hold several types, so the file alone would not tell its rows apart; the unique
    // id is paired with it.
    return { row.file, row.description.uniqueId };
}

// Static and given everything by value, so it can run away from the state it feeds. The column and
// direction are recorded so that show can tell whether the sort changed while it ran.
PluginManagerState::Built PluginManagerState::build (Caches caches, FormatStates states, PluginColumn column, bool ascending,
                                                     const ListedFiles& listed)
{
    Built b;

    for (auto& [format, cache] : caches)
    {
        // `cache` refers into the by-value `caches`, so the pruning done here is kept in b.caches
        // and becomes the model that show installs.
        listed.leaveOutOthers (cache);   // a removed folder's plug-ins stay in the cache, not in the list
        leaveOutFilesNotThere (cache);   // an unplugged drive's plug-ins stay in the cache, not in the list
        auto rows = pluginRowsOf (cache, states);
        b.rows.insert (b.rows.end(), std::make_move_iterator (rows.begin()), std::make_move_iterator (rows.end()));
    }

    // The order starts as 0..n-1, and the stable sort permutes those indices rather than moving
    // rows.
    b.order.resize (b.rows.size());
    std::iota (b.order.begin(), b.order.end(), size_t { 0 });
    sortRows (b.order, b.rows, column, ascending);
    b.caches = std::move (caches);
    b.states = std::move (states);
    b.column = column;
    b.ascending = ascending;
    return b;
}

// Replaces the model, the rows and the order together. Scans recorded with recordScan before this
// call are dropped along with the old model, because changedFiles is cleared as well.
void PluginManagerState::show (Built b)
{
    model = std::move (b.caches);
    pluginStates = std::move (b.states);
    rows = std::move (b.rows);
    order = std::move (b.order);
    changedFiles.clear();
    failuresDirty = false;
    ++generation;

    // If sortBy ran while the snapshot was being built, the built order follows the old column, so
    // it is sorted again by the current one.
    if (b.column != column || b.ascending != ascending)
        sortRows (order, rows, column, ascending);

    rebuildFailures();
    refilter();
}

namespace
{

// Compares position by position and needs equal lengths; only the fields listed count, so two
// lists that differ elsewhere are treated as the same.
bool sameDescriptions (const std::vector<juce::PluginDescription>& a, const std::vector<juce::PluginDescription>& b)
{
    return std::equal (a.begin(), a.end(), b.begin(), b.end(), [] (const juce::PluginDescription& x, const juce::PluginDescription& y)
    {
        return x.uniqueId == y.uniqueId && x.deprecatedUid == y.deprecatedUid && x.name == y.name && x.version == y.version
            && x.manufacturerName == y.manufacturerName && x.category == y.category && x.fileOrIdentifier == y.fileOrIdentifier;
    });
}

} // namespace

// Diffs the incoming cache against the one shown: files that are gone or whose descriptions
// differ, and files that are new, go to changedFiles. Failures are not diffed and are always
// marked dirty.
void PluginManagerState::adopt (const std::string& format, ScanCache cache, const ListedFiles& listed)
{
    listed.leaveOutOthers (cache);
    leaveOutFilesNotThere (cache);
    // operator[] makes an empty entry for a format not seen yet, so every file of a new format
    // counts as new.
    auto& shownCache = model[format];

    for (const auto& [file, descriptions] : shownCache.found)
        if (const auto f = cache.found.find (file); f == cache.found.end() || ! sameDescriptions (f->second, descriptions))
            changedFiles.insert (file);

    for (const auto& [file, descriptions] : cache.found)
        if (shownCache.found.count (file) == 0)
            changedFiles.insert (file);

    failuresDirty = true;
    shownCache = std::move (cache);
    ++generation;
}

void PluginManagerState::recordScan (const std::string& format, const std::string& file, const ScanResult& result)
{
    auto& cache = model[format];
    // Failures need a rebuild when the result is a failure, or when the file had one before that
    // this result may replace.
    failuresDirty = failuresDirty || result.outcome != ScanOutcome::found || cache.failures.count (file) != 0;
    auto copy = result;
    cache.record (file, {}, std::move (copy));
    changedFiles.insert (file);
}

// Rebuilds only the changed files' rows. Example: rows [A0,B0,A1,C0], order [2,0,3,1], changed
// {A}: newIndex is [-,0,-,1], rows become [B0,C0], and keptOrder is [1,0]. A's fresh rows are
// appended at 2 and up, sorted, and merged in.
bool PluginManagerState::applyScans()
{
    if (changedFiles.empty() && ! failuresDirty)
        return false;

    // The rows that stay, compacted, and the order kept for them.
    std::vector<size_t> newIndex (rows.size(), SIZE_MAX);
    size_t kept = 0;

    for (size_t i = 0; i < rows.size(); ++i)
        if (changedFiles.count (rows[i].file) == 0)
        {
            newIndex[i] = kept;

            // Moving down in place is possible because `kept` never passes `i`.
            if (kept != i)
                rows[kept] = std::move (rows[i]);

            ++kept;
        }

    rows.resize (kept);
    std::vector<size_t> keptOrder;
    keptOrder.reserve (order.size());

    // Walking the old order keeps the survivors' sorted sequence, which std::merge needs from both
    // of its inputs.
    for (const auto i : order)
        if (newIndex[i] != SIZE_MAX)
            keptOrder.push_back (newIndex[i]);

    // The new rows, sorted among themselves, then merged in.
    std::vector<size_t> added;

    // A changed file found in no format's cache adds no rows, so its old rows just vanish. A file
    // found under two formats gets rows from both.
    for (const auto& file : changedFiles)
        for (const auto& [format, cache] : model)
            if (const auto f = cache.found.find (file); f != cache.found.end())
                for (const auto& d : f->second)
                {
                    added.push_back (rows.size());
                    rows.push_back ({ file, d, pluginStates.isEnabled (d), searchTextOf (d), pluginStates.isFavourite (d) });
                }

    sortRows (added, rows, column, ascending);
    order.clear();
    order.reserve (rows.size());
    // The merge uses the same comparator as sortRows, so the result matches a full sort, since
    // compareRows never ties two distinct rows.
    std::merge (keptOrder.begin(), keptOrder.end(), added.begin(), added.end(), std::back_inserter (order),
                [this] (size_t a, size_t b) { return rowComesBefore (rows[a], rows[b], column, ascending); });
    changedFiles.clear();
    ++generation;

    if (failuresDirty)
        rebuildFailures();

    failuresDirty = false;
    refilter();
    return true;
}

bool PluginManagerState::setStates (FormatStates states)
{
    pluginStates = std::move (states);
    return followStates ([] (const PluginRow&) { return true; });
}

// Rereads the kept states only for the rows `which` picks. A re-sort is needed only when the sort
// column is one of the state columns, because the text keys do not change.
bool PluginManagerState::followStates (const std::function<bool (const PluginRow&)>& which)
{
    bool changed = false;

    for (auto& row : rows)
    {
        if (! which (row))
            continue;

        const auto enabled = pluginStates.isEnabled (row.description), favourite = pluginStates.isFavourite (row.description);

        if (enabled != row.enabled || favourite != row.favourite)
        {
            row.enabled = enabled;
            row.favourite = favourite;
            changed = true;
        }
    }

    if (changed && (column == PluginColumn::enabled || column == PluginColumn::favourite))
        sortBy (column, ascending);

    return changed;
}

// Positions past the end of `shown` are skipped, so they give no Change.
std::vector<PluginStates::Change> PluginManagerState::changeShown (const std::vector<size_t>& shownRows,
                                                                  const std::function<PluginStates::Change (PluginRow&)>& change)
{
    std::vector<PluginStates::Change> changes;

    for (const auto r : shownRows)
        if (r < shown.size())
            changes.push_back (change (rows[shown[r]]));

    return changes;
}

std::vector<PluginStates::Change> PluginManagerState::setEnabled (const std::vector<size_t>& shownRows, bool enabled)
{
    return changeShown (shownRows, [&] (PluginRow& row)
    {
        row.enabled = enabled;
        pluginStates.show (row.description, enabled);
        return PluginStates::Change { row.description, enabled };
    });
}

std::vector<PluginStates::Change> PluginManagerState::setFavourite (const std::vector<size_t>& shownRows, bool favourite)
{
    return changeShown (shownRows, [&] (PluginRow& row)
    {
        row.favourite = favourite;
        pluginStates.showFavourite (row.description, favourite);
        // The Change carries `favourite`, which is how undo tells it apart from an enabled change.
        return PluginStates::Change { row.description, row.enabled, favourite };
    });
}

// Each Change holds the value that was set, so setting its opposite restores the earlier state.
// Then only rows matching a changed (fileOrIdentifier, uniqueId) key are refreshed from the
// states.
bool PluginManagerState::undo (const std::vector<PluginStates::Change>& changes)
{
    std::set<RowKey> changed;

    for (const auto& c : changes)
    {
        if (c.favourite)
            pluginStates.showFavourite (c.plugin, ! *c.favourite);
        else
            pluginStates.show (c.plugin, ! c.enabled);
        changed.insert ({ c.plugin.fileOrIdentifier.toStdString(), c.plugin.uniqueId });
    }

    return followStates ([&] (const PluginRow& row)
    {
        return changed.count ({ row.description.fileOrIdentifier.toStdString(), row.description.uniqueId }) != 0;
    });
}

void PluginManagerState::setQuery (const juce::String& text)
{
    query = text;
    refilter();
    refilterFailures();
}

void PluginManagerState::setFilter (const RowFilter& f)
{
    rowFilter = f;
    refilter();
    refilterFailures();
}

// The order is rebuilt from 0..n-1 instead of re-sorting the old one.
void PluginManagerState::sortBy (PluginColumn c, bool up)
{
    column = c;
    ascending = up;
    order.resize (rows.size());
    std::iota (order.begin(), order.end(), size_t { 0 });
    sortRows (order, rows, column, ascending);
    refilter();
}

void PluginManagerState::sortFailuresBy (FailureColumn c, bool up)
{
    failureColumn = c;
    failureAscending = up;
    sortFailures (failureRows, failureColumn, failureAscending);
}

// filterRows gives indices in storage order. The mask lets `shown` follow `order` instead.
// Example: order [2,0,1], matching [0,2] gives shown [2,0].
void PluginManagerState::refilter()
{
    const auto matching = filterRows (rows, query, rowFilter);
    std::vector<char> keep (rows.size(), 0);

    for (const auto i : matching)
        keep[i] = 1;

    shown.clear();

    for (const auto i : order)
        if (keep[i])
            shown.push_back (i);
}

void PluginManagerState::rebuildFailures()
{
    allFailureRows.clear();

    for (const auto& [format, cache] : model)
    {
        // failureRowsOf leaves the format blank, so it is filled in here from the map key.
        auto rows = failureRowsOf (cache);

        for (auto& r : rows)
            r.format = format;

        allFailureRows.insert (allFailureRows.end(), std::make_move_iterator (rows.begin()), std::make_move_iterator (rows.end()));
    }

    refilterFailures();
}

const ScanCache* PluginManagerState::cacheOf (const std::string& format) const
{
    const auto c = model.find (format);
    return c == model.end() ? nullptr : &c->second;
}

bool PluginManagerState::isFound (const std::string& file) const
{
    return std::any_of (model.begin(), model.end(), [&] (const auto& c) { return c.second.found.count (file) != 0; });
}

// Searches the formats in the map's key order and returns the first cache that has a timing.
const ScanTiming* PluginManagerState::timingOfFound (const std::string& file) const
{
    for (const auto& [format, cache] : model)
        if (const auto* t = cache.timingOfFound (file))
            return t;

    return nullptr;
}

std::unique_ptr<juce::KnownPluginList> PluginManagerState::listOf (bool favouritesOnly) const
{
    // The rows know each type's state already: the enabled ones (of every format) as one cache,
    // every type of it enabled, so that the list is filled in one pass.
    ScanCache enabled;

    for (const auto& row : rows)
        if (row.enabled && (row.favourite || ! favouritesOnly))
            enabled.found[row.file].push_back (row.description);

    return enabledPluginList (enabled, PluginStates());
}

void PluginManagerState::refilterFailures()
{
    failureRows = filterFailures (allFailureRows, query, rowFilter);
    sortFailures (failureRows, failureColumn, failureAscending);
}

void PluginManagerState::selectPlugins (const std::vector<size_t>& shownRows)
{
    selectedPlugins.clear();

    for (const auto r : shownRows)
        if (r < shown.size())
            selectedPlugins.insert (keyOf (rows[shown[r]]));
}

bool PluginManagerState::isPluginSelected (size_t shownRow) const
{
    return shownRow < shown.size() && selectedPlugins.count (keyOf (rows[shown[shownRow]])) != 0;
}

// Selected plug-ins hidden by the search stay in selectedPlugins but give no position, so they
// come back once they are shown again.
std::vector<size_t> PluginManagerState::selectedShownRows() const
{
    std::vector<size_t> selected;

    if (! selectedPlugins.empty())
        for (size_t i = 0; i < shown.size(); ++i)
            if (selectedPlugins.count (keyOf (rows[shown[i]])) != 0)
                selected.push_back (i);

    return selected;
}

void PluginManagerState::selectFailures (const std::vector<size_t>& selected)
{
    selectedFailureFiles.clear();

    // Kept by file, so the selection holds across re-sorting and refiltering of failureRows.
    for (const auto r : selected)
        if (r < failureRows.size())
            selectedFailureFiles.insert (failureRows[r].file);
}

std::vector<size_t> PluginManagerState::selectedFailureRows() const
{
    std::vector<size_t> selected;

    for (size_t i = 0; i < failureRows.size(); ++i)
        if (selectedFailureFiles.count (failureRows[i].file) != 0)
            selected.push_back (i);

    return selected;
}

} // namespace brimvax
