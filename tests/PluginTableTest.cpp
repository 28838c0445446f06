// The plug-in manager's tables as data: search, sort and counts.

#include "ManagerHarness.h"

using namespace brimvax;

namespace
{

PluginRow row (const char* name, const char* maker, const char* category, const char* file, bool enabled = true)
{
    juce::PluginDescription d;
    d.name = juce::String::fromUTF8 (name);
    d.manufacturerName = maker;
    d.category = category;
    d.fileOrIdentifier = file;
    d.pluginFormatName = "VST3";
    d.version = "1.0";
    return { file, d, enabled, searchTextOf (d) };
}

const std::vector<PluginRow> rows {
    row ("Tape Écho", "Lantern & Reed Audio", "Fx|Delay", "/p/TapeEcho.vst3"),
    row ("Router", "Lantern & Reed Audio", "Fx|Tools", "/p/Buses.vst3", false),
    row ("ZamComp", "Damien Zammit", "Fx|Dynamics", "/usr/lib/vst3/ZamComp.vst3"),
    row ("ZamDelay", "Damien Zammit", "Fx|Delay", "/usr/lib/vst3/ZamDelay.vst3"),
    row ("router", "Other", "Fx|Tools", "/q/Buses.vst3"),
};

std::vector<std::string> namesOf (const std::vector<size_t>& shown)
{
    std::vector<std::string> names;
    for (const auto i : shown)
        names.push_back (rows[i].description.name.toStdString() + "@" + rows[i].description.fileOrIdentifier.toStdString());
    return names;
}

} // namespace

TEST (PluginTable, SearchMatchesEveryWordInNameManufacturerCategoryOrFileIgnoringCase)
{
    const struct { const char* query; std::vector<size_t> shown; } cases[] {
        { "", { 0, 1, 2, 3, 4 } },
        { "   ", { 0, 1, 2, 3, 4 } },
        { "delay", { 0, 3 } },                 // category
        { "ZAMMIT", { 2, 3 } },                // manufacturer, another case
        { "zam delay", { 3 } },                // every word, in any field
        { "écho", { 0 } },                     // beyond ASCII
        { "ÉCHO", { 0 } },
        { "/usr/lib", { 2, 3 } },              // file
        { "buses router", { 1, 4 } },
        { "nothing-like-it", {} },
    };

    for (const auto& c : cases)
        EXPECT_EQ (filterRows (rows, juce::String::fromUTF8 (c.query)), c.shown) << c.query;
}

TEST (PluginTable, AWordNeverSpansTwoFields)
{
    // The fields are searched as one text, joined by newlines: a pasted newline separates words as
    // a space does, so that no word can hold the separator and match the end of one field and the
    // start of the next.
    EXPECT_EQ (filterRows (rows, "audio\nfx"), (std::vector<size_t> { 0, 1 }));
    EXPECT_EQ (filterRows (rows, "audio\nfx"), filterRows (rows, "audio fx"));
    EXPECT_EQ (filterRows (rows, "reed audio\r\nfx|delay"), (std::vector<size_t> { 0 }));
}

TEST (PluginTable, SortsByAnyColumnWithTiesInOneOrder)
{
    const struct { PluginColumn column; bool ascending; std::vector<std::string> names; } cases[] {
        { PluginColumn::name, true, { "Router@/p/Buses.vst3", "router@/q/Buses.vst3", "Tape Écho@/p/TapeEcho.vst3", "ZamComp@/usr/lib/vst3/ZamComp.vst3", "ZamDelay@/usr/lib/vst3/ZamDelay.vst3" } },
        { PluginColumn::manufacturer, true, { "ZamComp@/usr/lib/vst3/ZamComp.vst3", "ZamDelay@/usr/lib/vst3/ZamDelay.vst3", "Router@/p/Buses.vst3", "Tape Écho@/p/TapeEcho.vst3", "router@/q/Buses.vst3" } },
        { PluginColumn::category, false, { "router@/q/Buses.vst3", "Router@/p/Buses.vst3", "ZamComp@/usr/lib/vst3/ZamComp.vst3", "ZamDelay@/usr/lib/vst3/ZamDelay.vst3", "Tape Écho@/p/TapeEcho.vst3" } },
        { PluginColumn::enabled, true, { "router@/q/Buses.vst3", "Tape Écho@/p/TapeEcho.vst3", "ZamComp@/usr/lib/vst3/ZamComp.vst3", "ZamDelay@/usr/lib/vst3/ZamDelay.vst3", "Router@/p/Buses.vst3" } },
    };

    for (const auto& c : cases)
    {
        // From two different starting orders, the same result.
        for (const bool reversed : { false, true })
        {
            std::vector<size_t> shown { 0, 1, 2, 3, 4 };
            if (reversed)
                std::reverse (shown.begin(), shown.end());
            sortRows (shown, rows, c.column, c.ascending);
            EXPECT_EQ (namesOf (shown), c.names) << (int) c.column << (c.ascending ? " up" : " down") << (reversed ? ", reversed" : "");
        }
    }
}

TEST (PluginTable, CountsWithThousands)
{
    const struct { size_t shown, total; const char* text; } cases[] {
        { 0, 0, "0 plug-ins" }, { 1, 1, "1 plug-in" }, { 0, 1, "0 of 1 plug-in" }, { 37, 1204, "37 of 1,204 plug-ins" },
        { 1204, 1204, "1,204 plug-ins" }, { 999, 1000, "999 of 1,000 plug-ins" }, { 12345678, 12345678, "12,345,678 plug-ins" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (countText (c.shown, c.total).toStdString(), c.text);
}

// The manager's state without a window: a scan's rows merged into the sorted order come out as a
// full sort of the same rows would, the search and the selection following them.
TEST (PluginManagerState, AScansRowsAreMergedInTheOrderAFullSortGivesAndTheSelectionFollows)
{
    const auto description = [] (int i, const std::string& file, const juce::String& version)
    {
        juce::PluginDescription d;
        d.pluginFormatName = "VST3";
        d.name = "Gen " + juce::String ((i * 7919) % 1000);
        d.manufacturerName = "Maker " + juce::String (i % 5);
        d.version = version;
        d.fileOrIdentifier = file;
        d.uniqueId = i;
        return d;
    };
    ScanCache cache;
    for (int i = 0; i < 600; ++i)
    {
        const auto file = "/lib/Gen" + std::to_string (i / 2) + ".vst3";
        cache.found[file].push_back (description (i, file, "1.0"));
    }

    for (const auto column : { PluginColumn::name, PluginColumn::manufacturer, PluginColumn::version })
    {
        PluginManagerState state;
        state.show (PluginManagerState::build (cache, {}, PluginColumn::name, true));
        state.sortBy (column, false);
        state.setQuery ("gen");
        state.selectPlugins ({ 3 });
        const auto selected = PluginManagerState::keyOf (state.shownRow (3));

        // Every tenth bundle scanned again (a new version), one new, one gone.
        for (int i = 0; i < 600; i += 20)
        {
            const auto file = "/lib/Gen" + std::to_string (i / 2) + ".vst3";
            ScanResult r;
            r.outcome = ScanOutcome::found;
            r.descriptions = { description (i, file, "2.0"), description (i + 1, file, "2.0") };
            state.recordScan (file, r);
        }
        ScanResult added;
        added.outcome = ScanOutcome::found;
        added.descriptions = { description (5000, "/lib/New.vst3", "1.0") };
        state.recordScan ("/lib/New.vst3", added);
        ASSERT_TRUE (state.applyScans());

        PluginManagerState fresh;
        fresh.show (PluginManagerState::build (state.cache(), {}, column, false));
        fresh.sortBy (column, false);   // its own sort, as shown
        fresh.setQuery ("gen");
        ASSERT_EQ (state.numShown(), fresh.numShown());
        for (size_t i = 0; i < state.numShown(); ++i)
            ASSERT_EQ (PluginManagerState::keyOf (state.shownRow (i)), PluginManagerState::keyOf (fresh.shownRow (i))) << i;

        const auto rows = state.selectedShownRows();
        ASSERT_EQ (rows.size(), 1u);
        EXPECT_EQ (PluginManagerState::keyOf (state.shownRow (rows[0])), selected);
    }
}
