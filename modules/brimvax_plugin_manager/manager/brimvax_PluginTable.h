#pragma once

// The plug-in manager's tables as data: one row per plug-in type and one per failed bundle, the
// search that filters them and the column orders that sort them. No window needed, so the tests
// drive them with tables of cases, and a keystroke in the search field costs one pass over
// precomputed lower-case text.

#include "brimvax_Collation.h"
#include "brimvax_FormatStates.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <optional>
#include <string>
#include <vector>

#include <locale.h>
#include <wctype.h>

namespace brimvax
{

enum class PluginColumn { enabled = 1, name, manufacturer, category, format, version, file, favourite };
enum class FailureColumn { file = 1, outcome, reason, when, format };

// A row's sort keys (Collation::forUser()), made when first needed and kept with the row: the
// name's, and that of the column sorted by last.
struct RowSortKeys
{
    std::wstring name, column;
    bool haveName = false;
    std::optional<PluginColumn> columnOf;
};

struct PluginRow
{
    std::string file;         // the cache's key: the file as bytes, as discovery found it
    juce::PluginDescription description;
    bool enabled = true;
    std::string searchText;   // name, manufacturer, category and file, lower case, one per line
    bool favourite = false;
    mutable RowSortKeys sortKeys = {};
};

struct FailureRow
{
    std::string file;
    CachedFailure failure;
    std::string searchText;   // file, outcome in words and reason, lower case, one per line
    std::string format = "VST3";   // of the cache it is in
};


// The rows of every plug-in type and every failure a cache holds, in the cache's order (by file).
std::vector<PluginRow> pluginRowsOf (const ScanCache&, const FormatStates&);
std::vector<FailureRow> failureRowsOf (const ScanCache&);

// Text in lower case, beyond ASCII too, whatever the program's locale.
std::string foldCase (const juce::String&);

// The text a row is searched in; that of a failure.
std::string searchTextOf (const juce::PluginDescription&);
std::string searchTextOf (const std::string& file, const CachedFailure&);

// The rows a search shows: those whose text holds every word of `query`, ignoring case. An empty
// query shows every row.
std::vector<size_t> filterRows (const std::vector<PluginRow>&, const juce::String& query);

// What the filters beside the search let through, besides the search: a format, the enabled,
// disabled or favourite plug-ins, instruments or effects; and on the Failures page one outcome.
struct RowFilter
{
    enum class State { any, enabled, disabled, favourites };
    enum class Kind { any, instruments, effects };

    juce::String format;                 // empty: any
    State state = State::any;
    Kind kind = Kind::any;
    std::optional<ScanOutcome> outcome;  // failures of this outcome only

    bool lets (const PluginRow&) const;
    bool lets (const FailureRow&) const;
};

// The rows a search and the filters show; the failures they show, in their order: those whose
// file, outcome in words or reason hold every word of `query`, ignoring case.
std::vector<size_t> filterRows (const std::vector<PluginRow>&, const juce::String& query, const RowFilter&);
std::vector<FailureRow> filterFailures (const std::vector<FailureRow>&, const juce::String& query, const RowFilter&);

// Sorts `shown` (indices into `rows`) by a column, ties broken by name and then file, so that the
// order never depends on where the sort started. Text is ordered as the user's language orders
// it, numbers in it by value (Collation); each row's keys are made once.
void sortRows (std::vector<size_t>& shown, const std::vector<PluginRow>&, PluginColumn, bool ascending);

// Whether `a` comes before `b` in that order.
bool rowComesBefore (const PluginRow& a, const PluginRow& b, PluginColumn, bool ascending);
void sortFailures (std::vector<FailureRow>&, FailureColumn, bool ascending);

// "37 of 1,204 plug-ins", or "1,204 plug-ins" when all are shown.
juce::String countText (size_t shown, size_t total, const char* one = "plug-in", const char* many = "plug-ins");

// A whole number with a comma between thousands: "1,204".
juce::String withThousands (size_t);

// Bytes (a file's name as discovery found it) as text.
juce::String textOf (const std::string& bytes);

// Text a plug-in chose, with what would hide or reorder it shown as escapes.
juce::String shownOf (const std::string& bytes, bool keepLineBreaks = false);

// The last part of a path: a bundle's name.
juce::String shortName (const std::string& file);

// The contrast ratio of two colours as WCAG 2 defines it, from 1 (the same) to 21 (black on
// white), their alpha ignored.
double contrastRatio (juce::Colour, juce::Colour);

// `text` moved towards `background` as far as it can go while it keeps at least `ratio` against
// it (or `text` itself, when it has less already): a dimmed text that stays readable.
juce::Colour dimmedText (juce::Colour text, juce::Colour background, double ratio = 4.5);

// `colour`, lightened or darkened (its hue kept) until it has at least `ratio` against `background`.
juce::Colour readableOn (juce::Colour colour, juce::Colour background, double ratio = 4.5);

// The colours a table row is drawn in, on the background it has (the selection's when it is
// selected, a light stripe on every other row): its text, a disabled row's dimmed text, a
// failure's outcome and a favourite's star, each at least 4.5:1 against that background.
struct RowColours
{
    juce::Colour background, text, dimmed, outcome, star;
};

RowColours rowColoursFor (const juce::LookAndFeel&, bool striped, bool selected);

// What a scan did, after "Scanned N bundles": ": 4 plug-ins found, 2 failed (see Failures,
// Ctrl+2), 1 skipped (scanned again next time), 3 removed (no longer there)"; empty when it did
// none of these.
juce::String scanSummary (size_t typesFound, size_t failed, size_t skipped, size_t removed);

// How many bundles the cache holds a scan of from `sinceMs` on (milliseconds since 1970): a
// plug-in type updated then, or a failure recorded then.
size_t scannedSince (const ScanCache&, juce::int64 sinceMs);

// `text` cut in the middle ("/usr/lib/…/Vendor/Echo.vst3") to fit `width` in `font`, so that
// the end of a path, the bundle's name, stays in sight; whole when it fits.
juce::String cutInTheMiddle (const juce::String& text, const juce::Font& font, float width);

// How a scan ended, in words for people ("Crashed", "Timed out", "Cannot load here"), where the
// JSON and the cache have identifiers.
juce::String outcomeInWords (ScanOutcome);

// The text of one cell, as the tables show it.
juce::String cellText (const PluginRow&, PluginColumn);

// The rows shown as CSV (RFC 4180: a header line, CR LF line ends, fields quoted where they
// need it), for a spreadsheet: a field that a spreadsheet would take for a formula (it begins
// with =, +, -, @, a tab or a CR) gets a leading apostrophe, so that a plug-in's name cannot run
// as one.
std::string csvOf (const std::vector<const PluginRow*>&);
std::string csvOf (const std::vector<FailureRow>&);

// Everything known of a plug-in type, a fact a line, for the details box and to copy: its name,
// maker, category, version, format, kind, ids, buses, file, state, and when its bundle was
// scanned and how long that took (`timing`, null when the cache does not know).
juce::String pluginDetailsText (const PluginRow&, const ScanTiming* timing);
juce::String cellText (const FailureRow&, FailureColumn);

} // namespace brimvax
