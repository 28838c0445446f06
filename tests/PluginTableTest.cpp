// The plug-in manager's tables as data: search, sort and counts.

#include "Bundles.h"
#include "ManagerHarness.h"

#include <filesystem>
#include <numeric>
#include <optional>
#include <set>

namespace fs = std::filesystem;

using namespace brimvax;

namespace
{

// Builds one table row from plain fields: the bundle path is both the row's key and its file,
// format and version are the same for every row, and the search text is made once here from the
// finished description, so `filterRows` reads it and does not rebuild it.
PluginRow row (const char* name, const char* maker, const char* category, const char* file, bool enabled = true)
{
    juce::PluginDescription d;
    // The name may hold letters beyond ASCII, such as the É of "Tape Écho", so it is decoded as
    // UTF-8 rather than passed as a plain `char` string.
    d.name = juce::String::fromUTF8 (name);
    d.manufacturerName = maker;
    d.category = category;
    d.fileOrIdentifier = file;
    d.pluginFormatName = "VST3";
    d.version = "1.0";
    return { file, d, enabled, searchTextOf (d) };
}

// The expected results below refer to these rows by index 0 to 4. Row 1 is the only disabled one.
// Rows 1 and 4 have names that differ only in case and bundles of the same file name in different
// folders, so they test case folding and ties. Row 0 carries a letter beyond ASCII. Rows 2 and 3
// share a manufacturer.
const std::vector<PluginRow> rows {
    row ("Tape Écho", "Lantern & Reed Audio", "Fx|Delay", "/p/TapeEcho.vst3"),
    row ("Router", "Lantern & Reed Audio", "Fx|Tools", "/p/Buses.vst3", false),
    row ("ZamComp", "Damien Zammit", "Fx|Dynamics", "/usr/lib/vst3/ZamComp.vst3"),
    row ("ZamDelay", "Damien Zammit", "Fx|Delay", "/usr/lib/vst3/ZamDelay.vst3"),
    row ("router", "Other", "Fx|Tools", "/q/Buses.vst3"),
};

// Turns shown indices into "name@file" strings, so that the two rows named "Router" and "router"
// can still be told apart in an expected order.
std::vector<std::string> namesOf (const std::vector<size_t>& shown)
{
    std::vector<std::string> names;
    for (const auto i : shown)
        names.push_back (rows[i].description.name.toStdString() + "@" + rows[i].description.fileOrIdentifier.toStdString());
    return names;
}

} // namespace

// Each word of the query must occur somewhere in a row, in any field. With "zam delay", row 3 has
// both words, row 2 has only "zam" and row 0 has only "delay", so only row 3 is shown. A query
// that is empty or only spaces has no words and shows every row.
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

    // The query is streamed after the check, so a failing case names the query that caused it.
    for (const auto& c : cases)
        EXPECT_EQ (filterRows (rows, juce::String::fromUTF8 (c.query)), c.shown) << c.query;
}

TEST (PluginTable, AWordNeverSpansTwoFields)
{
    // The fields are searched as one text, joined by newlines: a pasted newline separates words as
    // a space does, so that no word can hold the separator and match the end of one field and the
    // start of the next.
    EXPECT_EQ (filterRows (rows, "audio\nfx"), (std::vector<size_t> { 0, 1 }));
    // A newline splits a query exactly as a space does, so both queries must show the same rows, 0
    // and 1: these are the only rows with "audio" in the manufacturer and "fx" in the category.
    EXPECT_EQ (filterRows (rows, "audio\nfx"), filterRows (rows, "audio fx"));
    // A CR LF also separates words, while "|" stays inside one. This leaves "reed", "audio" and
    // "fx|delay". Row 3 is also Fx|Delay but has no "reed", so only row 0 remains.
    EXPECT_EQ (filterRows (rows, "reed audio\r\nfx|delay"), (std::vector<size_t> { 0 }));
}

// In the expected orders, ties on the sorted column fall back to the name. Under Lantern & Reed
// Audio, Router comes before Tape Écho. A descending sort reverses the whole order, ties included:
// by category it gives router@/q before Router@/p, and ZamDelay before Tape Écho. Sorting
// ascending by enabled puts the four enabled rows before the disabled Router.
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
            // The sort is run both from the natural order and from its reverse. The result must
            // not depend on the order the indices arrive in, which a sort that only keeps the
            // input order of equal rows would not promise.
            std::vector<size_t> shown { 0, 1, 2, 3, 4 };
            if (reversed)
                std::reverse (shown.begin(), shown.end());
            sortRows (shown, rows, c.column, c.ascending);
            EXPECT_EQ (namesOf (shown), c.names) << (int) c.column << (c.ascending ? " up" : " down") << (reversed ? ", reversed" : "");
        }
    }
}

// A locale of a language, made with localedef into a folder of its own (glibc finds it through
// LOCPATH), so that the test needs none installed: the collation of that locale, or none when
// localedef (Debian's locales package) is not there.
std::optional<Collation> collationOf (const std::string& name)
{
    // The folder is worked out once per process, beside the parent of SCREENSHOT_DIR. It is kept
    // between runs, so a locale made once is reused.
    static const auto folder = fs::path (SCREENSHOT_DIR).parent_path() / "locales";   // in the build tree, made once
    // "en_US.UTF-8" gives "en_US", the input name that localedef expects, while the full name is
    // the folder the compiled locale is written to.
    const auto language = name.substr (0, name.find ('.'));
    fs::create_directories (folder);

    // localedef runs only when the locale folder is not there yet. A non-zero exit status, because
    // the tool is missing or fails, gives `std::nullopt`, and its output is thrown away.
    if (! fs::exists (folder / name)
        && std::system (("localedef -i " + language + " -f UTF-8 '" + (folder / name).string() + "' >/dev/null 2>&1").c_str()) != 0)
        return std::nullopt;

    // LOCPATH is set only around building the `Collation` and removed right after. Later locale
    // lookups in the process then go back to the system's own folders.
    setenv ("LOCPATH", folder.c_str(), 1);
    // `std::in_place` builds the `Collation` inside the optional directly from the locale name.
    std::optional<Collation> collation (std::in_place, name);
    unsetenv ("LOCPATH");
    return collation;
}

// Sorts a copy of the names by their collation keys. The sort is stable, so names with equal keys
// keep the order they were given in. Keys are made again for every comparison here, which a test
// can afford.
std::vector<std::string> sortedBy (const Collation& collation, std::vector<std::string> names)
{
    std::stable_sort (names.begin(), names.end(), [&] (const std::string& a, const std::string& b)
    {
        // Keys compare with `<`, so the order of two names is the order of their keys.
        return collation.keyOf (juce::String::fromUTF8 (a.c_str())) < collation.keyOf (juce::String::fromUTF8 (b.c_str()));
    });
    return names;
}

// The C library keeps what it allocated to find a locale through LOCPATH (the folders of the list)
// for good: not this program's leak. LeakSanitizer's suppression of it needs a symbolizer, which
// a machine may lack, so the allocations of this thread during the test are not looked at.
#if defined (__has_feature)
 #if __has_feature (address_sanitizer)
  #define BRIMVAX_LEAK_CHECKED 1
 #endif
#endif

#if BRIMVAX_LEAK_CHECKED
 #include <sanitizer/lsan_interface.h>
// While an object of this type lives, LeakSanitizer ignores what the thread allocates.
// `__lsan_enable` in the destructor restores checking when the test's scope ends.
struct LocaleLeaksIgnored
{
    LocaleLeaksIgnored()  { __lsan_disable(); }
    ~LocaleLeaksIgnored() { __lsan_enable(); }
};
#else
// An empty version for builds without AddressSanitizer, so the test body stays the same either
// way.
struct LocaleLeaksIgnored
{
    LocaleLeaksIgnored() {}
    ~LocaleLeaksIgnored() {}
};
#endif

// The names include pairs that differ only in case or accent, and numbers written in several ways.
// In English, "Synth 2a" comes before "Synth 02b" because 2 and 02 have the same value and then a
// is less than b. "Synth 10" comes after "Synth 2" because 10 is greater than 2.
TEST (PluginTable, NamesSortAsTheUsersLanguageOrdersThemWithNumbersByValue)
{
    // Made first, so that all locale building in the test, whether through localedef or through
    // `Collation`, falls inside the ignored span.
    const LocaleLeaksIgnored ignored;
    const std::vector<std::string> names { "Zeta", "Öl", "Émile", "emile", "Synth 10", "Emile", "apple", "Synth 2", "synth 2", "Apple",
                                           "Synth 1", "synth 1", "Synth 02b", "Synth 2a" };
    const struct { const char* locale; std::vector<std::string> sorted; } cases[] {
        // English: accents and case weigh less than the letters; numbers by value, case after them.
        { "en_US.UTF-8", { "apple", "Apple", "emile", "Emile", "Émile", "Öl", "synth 1", "Synth 1", "synth 2", "Synth 2", "Synth 2a", "Synth 02b",
                           "Synth 10", "Zeta" } },
        // Swedish: Ö is a letter of its own, after Z.
        { "sv_SE.UTF-8", { "apple", "Apple", "emile", "Emile", "Émile", "synth 1", "Synth 1", "synth 2", "Synth 2", "Synth 2a", "Synth 02b",
                           "Synth 10", "Zeta", "Öl" } },
    };

    for (const auto& c : cases)
    {
        const auto collation = collationOf (c.locale);

        // `GTEST_SKIP` returns from the whole test, so when English cannot be made, the Swedish
        // case and the checks on locales of no language do not run either.
        if (! collation)
            GTEST_SKIP() << "localedef cannot make " << c.locale << " (Debian's locales package)";

        EXPECT_TRUE (collation->isOfALanguage()) << c.locale;
        EXPECT_EQ (sortedBy (*collation, names), c.sorted) << c.locale;
    }

    // A locale of no language (C, C.UTF-8, or one that is not there): letters by code point, case
    // folded, numbers still by value.
    for (const auto* none : { "C", "C.UTF-8", "xx_NOWHERE.UTF-8" })
    {
        // "xx_NOWHERE.UTF-8" is not installed and must act like C. In the expected order, "apple"
        // comes before "Zeta" only because case is folded, "synth 2" comes before "Synth 10"
        // because numbers sort by value, and "Émile" comes last because É has a higher code point
        // than Z.
        const Collation collation (none);
        EXPECT_FALSE (collation.isOfALanguage()) << none;
        EXPECT_EQ (sortedBy (collation, { "Zeta", "apple", "Synth 10", "synth 2", "Émile" }),
                   (std::vector<std::string> { "apple", "synth 2", "Synth 10", "Zeta", "Émile" })) << none;
    }
}

// Sorting 10,000 rows makes each row's key once, not once per comparison: a second sort by the
// same column makes none.
TEST (PluginTable, SortKeysAreMadeOncePerRow)
{
    // Names come from `(i * 7919) % 10000`. Because 7919 shares no factor with 10000, each number
    // from 0 to 9999 appears exactly once, in a scrambled order: i = 1 gives 7919 and i = 2 gives
    // 5838. Files are numbered by i, so every row is distinct.
    std::vector<PluginRow> many;

    for (int i = 0; i < 10000; ++i)
        many.push_back (row (("Synth " + std::to_string ((i * 7919) % 10000)).c_str(), "Maker", "Fx", ("/p/" + std::to_string (i) + ".vst3").c_str()));

    std::vector<size_t> shown (many.size());
    std::iota (shown.begin(), shown.end(), size_t { 0 });
    // Every row has manufacturer "Maker", so all rows tie and the order falls to the names. That
    // is why each row also ends up with a name key.
    sortRows (shown, many, PluginColumn::manufacturer, true);

    // The keys are stored in the rows of `many` themselves. Each row records which column its
    // column key was made for, so it is made again only when the column changes.
    for (const auto& r : many)
        EXPECT_TRUE (r.sortKeys.haveName && r.sortKeys.columnOf == PluginColumn::manufacturer);

    EXPECT_EQ (many[shown.front()].description.name, "Synth 0");
    EXPECT_EQ (many[shown[1]].description.name, "Synth 1");
    // Numbers sort by value, so "Synth 10" sits at index 10 after 0 to 9. A plain text comparison
    // would have put it at index 2, right after "Synth 1".
    EXPECT_EQ (many[shown[10]].description.name, "Synth 10");
}

TEST (PluginTable, OutcomesAreWordsEachOfItsOwn)
{
    // Every outcome the engine has, in words: none an identifier, no two alike.
    std::set<juce::String> seen;

    // The loop covers every value from 0 to `cannotLoad`. It reaches each outcome only while the
    // values are contiguous from 0 and `cannotLoad` is the last of them.
    for (int i = 0; i <= (int) ScanOutcome::cannotLoad; ++i)
    {
        const auto outcome = (ScanOutcome) i;
        const auto words = outcomeInWords (outcome);
        // The words must start with a capital letter and must differ from `nameOf`, the outcome's
        // identifier.
        EXPECT_TRUE (words.isNotEmpty() && juce::CharacterFunctions::isUpperCase (words[0])) << nameOf (outcome);
        EXPECT_NE (words, juce::String (nameOf (outcome)));

        // A lower-case letter directly followed by a capital, as in "timedOut", is taken as the
        // sign of an identifier that leaked into the text.
        for (int k = 1; k < words.length(); ++k)
            EXPECT_FALSE (juce::CharacterFunctions::isLowerCase (words[k - 1]) && juce::CharacterFunctions::isUpperCase (words[k]))
                << words << " looks like an identifier";

        // `insert` returns false in `.second` when the words are already in the set, which means
        // two outcomes share the same text.
        EXPECT_TRUE (seen.insert (words).second) << words << " twice";
    }
}

TEST (PluginTable, DimmedAndColouredTextKeepsAContrastOfFourAndAHalf)
{
    // Black on white is the greatest possible ratio, 21. The ratio is the same in either order,
    // and a colour on itself gives 1.
    EXPECT_NEAR (contrastRatio (juce::Colours::black, juce::Colours::white), 21.0, 0.01);
    EXPECT_NEAR (contrastRatio (juce::Colours::white, juce::Colours::black), 21.0, 0.01);
    EXPECT_NEAR (contrastRatio (juce::Colour (0xff777777), juce::Colour (0xff777777)), 1.0, 1e-9);
    EXPECT_NEAR (contrastRatio (juce::Colour (0xff767676), juce::Colours::white), 4.54, 0.01);   // the usual grey at the line

    const juce::Colour dark (0xff263238), light (0xfff4f4f4);

    for (const auto background : { dark, light })
    {
        // White is used as text where it gives more than 10 against the background, otherwise
        // black. That is white on the dark background and black on the light one.
        const auto text = contrastRatio (juce::Colours::white, background) > 10 ? juce::Colours::white : juce::Colours::black;
        const auto dimmed = dimmedText (text, background);
        // Dimming must stop at the 4.5 limit without undershooting it, yet stay below 4.7, so
        // dimmed text is as faint as the limit allows.
        EXPECT_GE (contrastRatio (dimmed, background), 4.5);
        EXPECT_LT (contrastRatio (dimmed, background), 4.7) << "dimmed no further than it may be";

        // Each of these colours, whether too bright or too dark for one of the backgrounds, must
        // come back from `readableOn` adjusted until it reaches the ratio on that background.
        for (const auto colour : { juce::Colours::orangered, juce::Colours::yellow, juce::Colours::darkblue })
            EXPECT_GE (contrastRatio (readableOn (colour, background), background), 4.5) << colour.toString();
    }

    // A text that has less than the ratio already is left as it is.
    EXPECT_EQ (dimmedText (juce::Colour (0xff303b40), dark), juce::Colour (0xff303b40));
}

TEST (PluginTable, EveryRowsTextKeepsAContrastOfFourAndAHalfOnItsBackgroundSelectedOrNot)
{
    using Scheme = juce::LookAndFeel_V4;

    // All four colour schemes of `LookAndFeel_V4` are checked, each with rows plain or striped and
    // selected or not: sixteen combinations in all.
    for (const auto& [name, scheme] : { std::pair { "dark", Scheme::getDarkColourScheme() }, std::pair { "midnight", Scheme::getMidnightColourScheme() },
                                        std::pair { "grey", Scheme::getGreyColourScheme() }, std::pair { "light", Scheme::getLightColourScheme() } })
    {
        const Scheme lf (scheme);

        for (const bool selected : { false, true })
            for (const bool striped : { false, true })
            {
                const auto c = rowColoursFor (lf, striped, selected);
                // A striped row is the list box background moved 6% toward grey. A plain row is
                // the background itself.
                const auto row = lf.findColour (juce::ListBox::backgroundColourId).interpolatedWith (juce::Colours::grey, striped ? 0.06f : 0.0f);
                // A selected row has the highlight colour laid over the row colour. `overlaidWith`
                // blends a highlight that is not opaque, so the expected value is the colour
                // actually seen.
                EXPECT_EQ (c.background, selected ? row.overlaidWith (lf.findColour (juce::TextEditor::highlightColourId)) : row);
                // The contrast checks below compare against `c.background`, so it must be opaque.
                // Otherwise the colour the text is really seen on would depend on what lies under
                // it.
                EXPECT_TRUE (c.background.isOpaque()) << "the colour the text is seen on";

                for (const auto& [what, colour] : { std::pair { "text", c.text }, std::pair { "disabled", c.dimmed }, std::pair { "outcome", c.outcome },
                                                    std::pair { "star", c.star } })
                    EXPECT_GE (contrastRatio (colour, c.background), 4.5) << name << (selected ? " selected " : " ") << what;
            }
    }
}

TEST (RunningJobs, ALineKeepsItsPlaceWhileItsScanRunsAndAnEndedOnesPlaceWaitsBeforeReuse)
{
    // The component is made and used only inside the function passed to `onMessage`.
    onMessage ([]
    {
        RunningJobs jobs;
        jobs.setSize (400, 200);
        // Finds the visible button titled "Skip " plus the file name and returns its bounds, or an
        // empty rectangle when no such button is shown.
        const auto skipOf = [&] (const std::string& name) -> juce::Rectangle<int>
        {
            for (auto* c : jobs.getChildren())
                if (auto* b = dynamic_cast<juce::Button*> (c); b != nullptr && b->isVisible() && b->getTitle().toStdString() == "Skip " + name)
                    return b->getBounds();
            return {};
        };
        using Shown = std::vector<std::string>;

        jobs.update ({ { "/p/A.vst3", 0 }, { "/p/B.vst3", 0 } }, 0);
        EXPECT_EQ (jobs.filesShown(), (Shown { "/p/A.vst3", "/p/B.vst3" }));
        const auto b = skipOf ("B.vst3");
        EXPECT_FALSE (b.isEmpty());

        // A ended and C began: A's place stays empty, C goes at the end, B does not move.
        jobs.update ({ { "/p/B.vst3", 0 }, { "/p/C.vst3", 90 } }, 100);
        // An empty string stands for a place kept open for a job that ended. Comparing B's Skip
        // bounds with the earlier ones shows that its line did not move.
        EXPECT_EQ (jobs.filesShown(), (Shown { "", "/p/B.vst3", "/p/C.vst3" }));
        EXPECT_EQ (skipOf ("B.vst3"), b);

        // Once it has been empty for a while, the next scan takes it.
        jobs.update ({ { "/p/B.vst3", 0 }, { "/p/C.vst3", 90 }, { "/p/D.vst3", 1990 } }, 100 + RunningJobs::emptyForMs);
        EXPECT_EQ (jobs.filesShown(), (Shown { "/p/D.vst3", "/p/B.vst3", "/p/C.vst3" }));
        EXPECT_EQ (skipOf ("B.vst3"), b);

        // With no jobs left, every line goes, including the places kept empty.
        jobs.update ({}, 5000);
        EXPECT_TRUE (jobs.filesShown().empty());
    });
}

TEST (PluginTable, APathTooLongForItsCellIsCutInTheMiddleKeepingTheBundlesName)
{
    const juce::Font font (juce::FontOptions (14.0f));
    const juce::String path ("/home/someone/.vst3/Some Vendor Collection/Effects/Delays/Tape Echo Deluxe.vst3");
    const auto whole = juce::GlyphArrangement::getStringWidth (font, path);
    // A width one pixel wider than the whole path must leave the path as it is.
    EXPECT_EQ (cutInTheMiddle (path, font, whole + 1), path);

    // At each of these widths the cut text must fit, keep the start of the path and the whole
    // bundle name, and show a mark where text was taken out.
    for (const auto share : { 0.8f, 0.6f, 0.45f })
    {
        const auto width = whole * share;
        const auto cut = cutInTheMiddle (path, font, width);
        EXPECT_LE (juce::GlyphArrangement::getStringWidth (font, cut), width) << cut;
        EXPECT_TRUE (cut.startsWith ("/home")) << cut;
        EXPECT_TRUE (cut.endsWith ("Tape Echo Deluxe.vst3")) << cut;
        EXPECT_TRUE (cut.contains (juce::String::fromUTF8 ("\xe2\x80\xa6"))) << cut;
        // Given 30 more pixels, the cut must come out wider than 30 below the target. A cut that
        // threw away far more than needed fails here.
        EXPECT_GT (juce::GlyphArrangement::getStringWidth (font, cutInTheMiddle (path, font, width + 30)), width - 30) << "as much kept as fits";
    }
}

TEST (PluginTable, CountsWithThousands)
{
    // The singular is used only when the total is 1, so "0 of 1 plug-in" takes it and "0 plug-ins"
    // does not. When shown equals total, only one count is written. Thousands are separated by
    // commas.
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
    // Each description gets a distinct number as its unique id. Its name comes from `(i * 7919) %
    // 1000`, which is distinct for these 600 values, and its maker from `i % 5`, so ties by
    // manufacturer are common. Two descriptions share each bundle: i = 4 and i = 5 both go into
    // Gen2.vst3.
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
        // The state starts sorted ascending by name, is then sorted descending by the column under
        // test, and then searched. "gen" matches every name, so the search keeps all rows in view.
        state.show (PluginManagerState::build ({ { "VST3", cache } }, {}, PluginColumn::name, true));
        state.sortBy (column, false);
        state.setQuery ("gen");
        state.selectPlugins ({ 3 });
        // The selected row is remembered by key, not by position, because the merge below may move
        // it.
        const auto selected = PluginManagerState::keyOf (state.shownRow (3));

        // Every tenth bundle scanned again (a new version), one new, one gone.
        for (int i = 0; i < 600; i += 20)
        {
            const auto file = "/lib/Gen" + std::to_string (i / 2) + ".vst3";
            ScanResult r;
            r.outcome = ScanOutcome::found;
            r.descriptions = { description (i, file, "2.0"), description (i + 1, file, "2.0") };
            state.recordScan ("VST3", file, r);
        }
        ScanResult added;
        added.outcome = ScanOutcome::found;
        added.descriptions = { description (5000, "/lib/New.vst3", "1.0") };
        state.recordScan ("VST3", "/lib/New.vst3", added);
        // `ASSERT` stops this test when `applyScans` reports that nothing was applied, since the
        // comparisons below would then mean nothing.
        ASSERT_TRUE (state.applyScans());

        PluginManagerState fresh;
        // The fresh state is built from the merged state's caches and sorted from scratch.
        // Row-by-row equality of keys shows that the merge reached the order a full sort gives.
        fresh.show (PluginManagerState::build (state.caches(), {}, column, false));
        fresh.sortBy (column, false);   // its own sort, as shown
        fresh.setQuery ("gen");
        ASSERT_EQ (state.numShown(), fresh.numShown());
        for (size_t i = 0; i < state.numShown(); ++i)
            ASSERT_EQ (PluginManagerState::keyOf (state.shownRow (i)), PluginManagerState::keyOf (fresh.shownRow (i))) << i;

        // Exactly one row must still be selected, and it must be the row chosen before the scans,
        // wherever it now stands.
        const auto rows = state.selectedShownRows();
        ASSERT_EQ (rows.size(), 1u);
        EXPECT_EQ (PluginManagerState::keyOf (state.shownRow (rows[0])), selected);
    }
}

TEST (PluginTable, CsvQuotesWhatNeedsItAndNoFieldRunsAsAFormula)
{
    // The cases show each rule. A field with a comma or a quote is quoted, with inner quotes
    // doubled. A field starting with =, +, - or @ gets a leading apostrophe and is quoted as well
    // when it also needs quoting. A newline inside a field is written as backslash n, so the
    // record stays on one line.
    const std::vector<std::pair<PluginRow, std::string>> cases {
        { row ("Tape Écho", "Lantern & Reed Audio", "Fx|Delay", "/p/TapeEcho.vst3"), "Tape Écho,Lantern & Reed Audio,Fx|Delay" },
        { row ("Comp, Stereo", "Say \"Hi\"", "Fx", "/p/A.vst3"), "\"Comp, Stereo\",\"Say \"\"Hi\"\"\",Fx" },
        { row ("=HYPERLINK(\"http://x\")", "+1", "-2", "/p/B.vst3"), "\"'=HYPERLINK(\"\"http://x\"\")\",'+1,'-2" },
        { row ("@SUM(A1)", "Two\nLines", "Fx", "/p/C.vst3", false), "'@SUM(A1),Two\\nLines,Fx" },
    };

    for (const auto& [r, start] : cases)
    {
        const auto csv = csvOf (std::vector<const PluginRow*> { &r });
        const auto header = std::string ("Name,Manufacturer,Category,Format,Version,File,Enabled,Favourite,Kind,Inputs,Outputs,Unique id\r\n");
        // `rfind (x, 0) == 0` is a test for "starts with": the export must begin with this exact
        // header line.
        ASSERT_EQ (csv.rfind (header, 0), 0u) << csv;
        const auto line = csv.substr (header.size());
        EXPECT_EQ (line.rfind (start + ",", 0), 0u) << line;
        // The only newline in the record must be its last character, so the record is a single
        // line.
        EXPECT_EQ (line.find ('\n'), line.size() - 1) << "one line, ended in CR LF: " << line;
        // The enabled column is written as "yes" or "no", and it is looked for between commas.
        EXPECT_NE (line.find (r.enabled ? ",yes," : ",no,"), std::string::npos) << line;
    }
}

TEST (PluginTable, FiltersBesideTheSearchLetThroughWhatTheyName)
{
    // A copy of the rows is changed so that one row is an instrument, one is a favourite and one
    // is in another format. The shared `rows` stays as the other tests expect it.
    auto many = rows;
    many[2].description.isInstrument = true;   // ZamComp
    many[3].favourite = true;                  // ZamDelay
    many[4].description.pluginFormatName = "LV2";

    using F = RowFilter;
    // Makes a default `RowFilter`, lets the given function set one of its fields, and returns it,
    // so each case names only what it changes.
    const auto with = [] (auto set) { F f; set (f); return f; };
    const std::vector<std::tuple<const char*, const char*, F, std::vector<size_t>>> cases {
        { "nothing", "", F(), { 0, 1, 2, 3, 4 } },
        { "a format", "", with ([] (F& f) { f.format = "LV2"; }), { 4 } },
        { "enabled only", "", with ([] (F& f) { f.state = F::State::enabled; }), { 0, 2, 3, 4 } },
        { "disabled only", "", with ([] (F& f) { f.state = F::State::disabled; }), { 1 } },
        { "favourites", "", with ([] (F& f) { f.state = F::State::favourites; }), { 3 } },
        { "instruments", "", with ([] (F& f) { f.kind = F::Kind::instruments; }), { 2 } },
        { "effects with a search", "zam", with ([] (F& f) { f.kind = F::Kind::effects; }), { 3 } },
        { "a search and a format that exclude each other", "tape", with ([] (F& f) { f.format = "LV2"; }), {} },
    };

    // The search and the filters must all pass: "zam" with effects drops ZamComp, which is now an
    // instrument, and leaves only ZamDelay.
    for (const auto& [label, query, filter, shown] : cases)
        EXPECT_EQ (filterRows (many, query, filter), shown) << label;

    // The failures: the search looks in the file, the outcome in words and the reason.
    const auto failure = [] (const char* file, ScanOutcome o, const char* detail)
    {
        FailureRow f;
        f.file = file;
        f.failure.outcome = o;
        f.failure.detail = detail;
        // The failure's search text is made from its file and its failure. "timed" matches no file
        // and no detail, so it can only match the outcome in words.
        f.searchText = searchTextOf (f.file, f.failure);
        return f;
    };
    const std::vector<FailureRow> failures { failure ("/p/Hang.vst3", ScanOutcome::timedOut, "waiting in poll"),
                                             failure ("/p/Crash.vst3", ScanOutcome::crashed, "SIGSEGV in Crash.so"),
                                             failure ("/p/Old.vst3", ScanOutcome::cannotLoad, "needs GLIBC_2.38") };
    const auto files = [] (const std::vector<FailureRow>& f) { std::vector<std::string> v; for (const auto& r : f) v.push_back (r.file); return v; };
    EXPECT_EQ (files (filterFailures (failures, "", {})).size(), 3u);
    EXPECT_EQ (files (filterFailures (failures, "timed", {})), (std::vector<std::string> { "/p/Hang.vst3" }));
    EXPECT_EQ (files (filterFailures (failures, "glibc", {})), (std::vector<std::string> { "/p/Old.vst3" }));
    EXPECT_EQ (files (filterFailures (failures, "", with ([] (F& f) { f.outcome = ScanOutcome::crashed; }))), (std::vector<std::string> { "/p/Crash.vst3" }));
    // "crash" matches the crashed bundle, but the outcome filter asks for time-outs, and both must
    // pass, so nothing is left.
    EXPECT_EQ (files (filterFailures (failures, "crash", with ([] (F& f) { f.outcome = ScanOutcome::timedOut; }))).size(), 0u);
}

TEST (PluginTable, TheButtonsThatCanActNowFollowFromWhatTheManagerDoesAndWhatIsSelected)
{
    using A = ManagerActivity;
    const auto with = [] (auto set) { A a; set (a); return a; };
    // The arguments follow the order of the assignments: scan, rescan selected, rescan failed,
    // rescan everything, cancel, copy details, and rescan selected failures.
    const auto buttons = [] (bool scan, bool selected, bool failed, bool everything, bool cancel, bool copy, bool selectedFailures)
    {
        ButtonStates b;
        b.scan = scan, b.rescanSelected = selected, b.rescanFailed = failed, b.rescanEverything = everything, b.cancel = cancel;
        b.copyDetails = copy, b.rescanSelectedFailures = selectedFailures;
        return b;
    };
    // While a scan runs, only cancel and copy stay on. Once it is being cancelled, the scan
    // buttons come back and what they ask for waits for the end. A failure selected on the
    // Plug-ins tab enables rescan selected only when failures are shown.
    const std::vector<std::tuple<const char*, A, ButtonStates>> cases {
        { "idle, nothing selected or failed", A(), buttons (true, false, false, true, false, false, false) },
        { "idle, a plug-in selected", with ([] (A& a) { a.pluginsSelected = true; }), buttons (true, true, false, true, false, true, false) },
        { "idle, a failure selected on the Plug-ins tab", with ([] (A& a) { a.failuresListed = a.failuresSelected = true; }),
          buttons (true, false, true, true, false, false, true) },
        { "idle, a failure selected and shown", with ([] (A& a) { a.failuresListed = a.failuresSelected = a.failuresShown = true; }),
          buttons (true, true, true, true, false, false, true) },
        { "scanning", with ([] (A& a) { a.scanning = a.pluginsSelected = a.failuresListed = a.failuresSelected = true; }),
          buttons (false, false, false, false, true, true, false) },
        { "cancelling: what is asked for waits for the end", with ([] (A& a) { a.scanning = a.cancelling = a.pluginsSelected = a.failuresListed = true; }),
          buttons (true, true, true, true, true, true, false) },
        { "waiting for another program's scan", with ([] (A& a) { a.waitingForLock = true; }), buttons (true, false, false, true, true, false, false) },
    };

    for (const auto& [label, activity, expected] : cases)
        EXPECT_TRUE (buttonStatesFor (activity) == expected) << label;
}

TEST (FormatScans, ARequestRunsEachFormatOverItsFoldersThatAreThereAndTheRunsAreSummed)
{
    const Sandbox sandbox;
    const auto& root = sandbox.path();
    fs::create_directories (root / "a");
    fs::create_directories (root / "b");
    const auto a = (root / "a").string(), b = (root / "b").string(), gone = (root / "gone").string();
    const std::vector<std::string> formats { "VST3", "LV2", "LADSPA" };
    const std::map<std::string, juce::File> caches { { "VST3", juce::File ("/c/scan.xml") }, { "LV2", juce::File ("/c/scan-LV2.xml") },
                                                     { "LADSPA", juce::File ("/c/scan-LADSPA.xml") } };
    // Describes each run as "format:folder names=first file@cache file name", so one string states
    // its folders, its files and its cache.
    const auto formatsOf = [] (const PlannedRuns& p)
    {
        std::vector<std::string> f;
        for (const auto& r : p.runs)
            f.push_back (r.format + ":" + juce::StringArray ([&] { juce::StringArray s; for (const auto& x : r.paths) s.add (fs::path (x).filename().string()); return s; }())
                                              .joinIntoString (",").toStdString()
                         + (r.files.empty() ? "" : "=" + r.files.front()) + "@" + r.cacheFile.getFileName().toStdString());
        return f;
    };
    // A format with no folders gets no run. With the scope `these`, only formats that were given
    // files get a run. Formats held by another program are scanned alone.
    const struct { const char* name; AskedScan asked; FilesByFormat folders; std::vector<std::string> runs; const char* missing; const char* problem; } cases[] {
        { "each format over its folders; one not there named, a format without folders left out",
          { ScanScope::newOrChanged, {}, {} }, { { "VST3", { a, gone } }, { "LV2", { b } }, { "LADSPA", {} } },
          { "VST3:a@scan.xml", "LV2:b@scan-LV2.xml" }, "gone", "" },
        { "the files given, each to its format's run",
          { ScanScope::these, { { "LADSPA", { "/x/amp.so" } } }, {} }, { { "VST3", { a } }, { "LADSPA", { b } } },
          { "LADSPA:b=/x/amp.so@scan-LADSPA.xml" }, "", "" },
        { "the formats another program held, alone", { ScanScope::everything, {}, { "LV2" } }, { { "VST3", { a } }, { "LV2", { b } } },
          { "LV2:b@scan-LV2.xml" }, "", "" },
        { "no folder at all", { ScanScope::newOrChanged, {}, {} }, { { "VST3", {} } }, {}, "",
          "There is no folder to search: add one in Settings (Ctrl+3)." },
        { "no folder there", { ScanScope::newOrChanged, {}, {} }, { { "VST3", { gone } }, { "LV2", { gone } } }, {}, "gone",
          "None of the folders to search is there: " },
    };

    for (const auto& c : cases)
    {
        LibraryScanOptions common;
        common.jobs = 3;
        const auto planned = runsOf (c.asked, formats, c.folders, common, caches);
        EXPECT_EQ (formatsOf (planned), c.runs) << c.name;
        // The missing folders are joined and only the last name is kept. That gives "gone" for one
        // missing folder, and also for "…/gone,…/gone" when two formats miss the same folder.
        EXPECT_EQ (fs::path (planned.missing.joinIntoString (",").toStdString()).filename().string(), c.missing) << c.name;
        // An empty expected prefix matches any problem text, so the next line checks separately
        // that a problem appears exactly when one is expected.
        EXPECT_TRUE (planned.problem.startsWith (c.problem)) << c.name << ": " << planned.problem;
        EXPECT_EQ (planned.problem.isEmpty(), std::string (c.problem).empty()) << c.name;
        // Every planned run must carry the shared job count of 3 and the scope that was asked for.
        for (const auto& r : planned.runs)
            EXPECT_TRUE (r.jobs == 3 && r.scope == c.asked.scope) << c.name;
    }

    // The runs summed: a format whose scanner is missing is a note beside what the others did,
    // one whose cache another program held is waited for.
    BackgroundScan::Results results (3);
    results[0].first = "VST3", results[0].second.scanned = 2, results[0].second.listed = { a + "/X.vst3" };
    results[1].first = "LV2", results[1].second.stopReason = "no usable scanner";
    results[2].first = "LADSPA", results[2].second.lockedElsewhere = true, results[2].second.lockHolder = "brimvax-scan (pid 7)";
    // LV2's stop reason and LADSPA's lock do not hide what VST3 did. The scan counts as having
    // gone on, but not as all finished.
    const auto t = totalsOf (results);
    EXPECT_EQ (t.scanned, 2u);
    EXPECT_TRUE (t.anyWentOn);
    EXPECT_FALSE (t.allFinished);
    EXPECT_EQ (t.stopReasons, (std::vector<std::pair<std::string, std::string>> { { "LV2", "no usable scanner" } }));
    EXPECT_EQ (t.lockedFormats, std::vector<std::string> { "LADSPA" });
    EXPECT_EQ (t.lockHolder, "brimvax-scan (pid 7)");
    EXPECT_EQ (t.listed, std::vector<std::string> { a + "/X.vst3" });

    // A file dropped on the window: its format by its name, among those listed.
    for (const auto& [path, listed, format] : std::vector<std::tuple<const char*, std::vector<std::string>, const char*>> {
             { "/p/Echo.vst3", formats, "VST3" }, { "/p/amp-swh.lv2/", formats, "LV2" }, { "/p/amp.so", formats, "LADSPA" },
             { "/p/amp.so", { "VST3" }, "" }, { "/p/readme.txt", formats, "" }, { "/p/.so", formats, "" } })
        EXPECT_EQ (formatOfPluginFile (path, listed), format) << path;
}

TEST (FormatScans, TheProgressOfAScanOfSeveralFormatsNeverGoesBack)
{
    // Each step: a run plans its bundles, or one of its bundles ends; then how far the scan has got.
    const struct { const char* format; bool plans; size_t bundles; double fraction; } steps[] {
        { "VST3", true, 2, 0.0 }, { "VST3", false, 1, 1.0 / 6 }, { "VST3", false, 1, 1.0 / 3 },
        { "LV2", true, 100, 1.0 / 3 },                  // the sums alone would go from 2 of 2 back to 2 of 102
        { "LV2", false, 1, 1.0 / 3 + 1.0 / 300 },
        { "LADSPA", true, 0, 2.0 / 3 + 1.0 / 300 },     // a run with nothing to scan is done at once
        { "LV2", false, 99, 1.0 },
    };
    // Each of the 3 formats weighs a third of the whole, and within a format the ended bundles
    // count against its planned ones. VST3 with 1 of 2 ended gives 1/2 × 1/3 = 1/6. A format that
    // plans nothing counts as complete at once.
    ScanProgress progress (3);
    // Before any run has planned, the fraction is -1, meaning nothing is known yet.
    EXPECT_EQ (progress.fraction(), -1.0) << "nothing planned yet";
    double before = 0;

    for (const auto& s : steps)
    {
        if (s.plans)
            progress.planned (s.format, s.bundles);
        else
            for (size_t i = 0; i < s.bundles; ++i)
                progress.ended (s.format);

        EXPECT_NEAR (progress.fraction(), s.fraction, 1e-9) << s.format;
        // The fraction must never fall from one step to the next. `before` starts at 0, so the
        // first step's 0.0 passes.
        EXPECT_GE (progress.fraction(), before) << s.format;
        before = progress.fraction();
    }
}
