/*
 * Turns scan caches into plug-in and failure rows and supplies what the tables around them need:
 * case-folded search text, word search with the RowFilter, sort comparisons, cell and CSV text,
 * detail text, counts, and colours that keep a contrast ratio. pluginRowsOf and failureRowsOf
 * build the rows; filterRows, filterFailures, sortRows, rowComesBefore and sortFailures are what
 * PluginManagerState calls to decide order and visibility. Each plug-in row caches its collation
 * keys, so sorting it again by the same column costs no new keys.
 */
namespace brimvax
{

namespace
{

// JUCE's toLowerCase is the C library's towlower, which in the "C" locale that programs start in
// leaves every letter beyond ASCII as it is ("É" stays "É"). The search folds case with a UTF-8
// locale of its own instead, leaving the program's locale alone.
locale_t utf8Locale()
{
    // Built once, on first use, by trying the names in turn. If none exists, a null locale is kept
    // and foldCase falls back to plain towlower.
    static const locale_t locale = []
    {
        for (const auto* name : { "C.UTF-8", "C.utf8", "en_US.UTF-8" })
            if (const auto l = newlocale (LC_CTYPE_MASK, name, (locale_t) 0))
                return l;

        return (locale_t) 0;
    }();

    return locale;
}

} // namespace

std::string foldCase (const juce::String& text)
{
    const auto locale = utf8Locale();
    std::u32string folded;
    folded.reserve ((size_t) text.length());

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();
        // Folds one code point at a time, so query words and row texts folded alike compare byte
        // for byte as UTF-8 later.
        folded.push_back ((char32_t) (locale != (locale_t) 0 ? towlower_l ((wint_t) c, locale) : towlower ((wint_t) c)));
    }

    // CharPointer_UTF32 reads up to a zero, so the buffer must end in one.
    folded.push_back (0);
    return juce::String (juce::CharPointer_UTF32 (reinterpret_cast<const juce::CharPointer_UTF32::CharType*> (folded.data()))).toStdString();
}

juce::String textOf (const std::string& bytes) { return juce::String::fromUTF8 (bytes.c_str(), (int) bytes.size()); }

juce::String shownOf (const std::string& bytes, bool keepLineBreaks) { return textOf (visibleText (bytes, keepLineBreaks)); }

// Each channel is linearised and weighted into a luminance from 0 to 1, and the ratio runs from 1
// to 21. Example: white against black gives (1 + 0.05) / (0 + 0.05) = 21.
double contrastRatio (juce::Colour a, juce::Colour b)
{
    const auto luminance = [] (juce::Colour c)
    {
        const auto linear = [] (juce::uint8 v)
        {
            const auto s = v / 255.0;
            return s <= 0.04045 ? s / 12.92 : std::pow ((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear (c.getRed()) + 0.7152 * linear (c.getGreen()) + 0.0722 * linear (c.getBlue());
    };
    const auto la = luminance (a), lb = luminance (b);
    return (std::max (la, lb) + 0.05) / (std::min (la, lb) + 0.05);
}

juce::Colour dimmedText (juce::Colour text, juce::Colour background, double ratio)
{
    // The contrast falls as the text nears the background: the farthest step that keeps it.
    float low = 0.0f, high = 1.0f;

    // Bisects the blend amount 20 times, narrowing it to under a millionth. `low` is always an
    // amount that still meets the ratio, so if even the plain text fails, the text comes back
    // unchanged.
    for (int i = 0; i < 20; ++i)
    {
        const auto middle = (low + high) / 2;
        (contrastRatio (text.interpolatedWith (background, middle), background) >= ratio ? low : high) = middle;
    }

    return text.interpolatedWith (background, low);
}

juce::Colour readableOn (juce::Colour colour, juce::Colour background, double ratio)
{
    // Moves toward whichever of white or black contrasts more with the background, in steps of
    // 0.05, and stops at the first blend that meets the ratio. A colour that already meets it is
    // returned as it is.
    const auto towards = contrastRatio (juce::Colours::white, background) >= contrastRatio (juce::Colours::black, background)
                             ? juce::Colours::white : juce::Colours::black;
    auto c = colour;

    for (float amount = 0.05f; contrastRatio (c, background) < ratio && amount <= 1.0f; amount += 0.05f)
        c = colour.interpolatedWith (towards, amount);

    return c;
}

RowColours rowColoursFor (const juce::LookAndFeel& lf, bool striped, bool selected)
{
    RowColours c;
    const auto plain = lf.findColour (juce::ListBox::backgroundColourId);
    // Striped rows are blended 6% toward grey so that alternate rows can be told apart.
    const auto row = plain.interpolatedWith (juce::Colours::grey, striped ? 0.06f : 0.0f);
    // The selection's colour is see-through in JUCE's schemes: the colour seen is it over the row's.
    c.background = selected ? row.overlaidWith (lf.findColour (juce::TextEditor::highlightColourId)) : row;
    c.text = readableOn (lf.findColour (juce::ListBox::textColourId), c.background);
    c.dimmed = dimmedText (c.text, c.background);
    c.outcome = readableOn (juce::Colours::orangered, c.background);
    c.star = readableOn (juce::Colour (0xffffc107), c.background);
    return c;
}

// Starts with ": " so it can follow a sentence, and is empty when every count is zero. Example:
// found 1, failed 2 gives ": 1 plug-in found, 2 failed (see Failures, Ctrl+2)".
juce::String scanSummary (size_t typesFound, size_t failed, size_t skipped, size_t removed)
{
    juce::StringArray parts;

    if (typesFound > 0)
        parts.add (withThousands (typesFound) + (typesFound == 1 ? " plug-in found" : " plug-ins found"));

    if (failed > 0)
        parts.add (withThousands (failed) + " failed (see Failures, Ctrl+2)");

    if (skipped > 0)
        parts.add (withThousands (skipped) + " skipped (scanned again next time)");

    if (removed > 0)
        parts.add (withThousands (removed) + " removed (no longer there)");

    return parts.isEmpty() ? juce::String() : ": " + parts.joinIntoString (", ");
}

namespace
{

std::string csvField (const juce::String& text)
{
    auto field = text.toStdString();

    // A leading apostrophe keeps a spreadsheet from reading the field as a formula. It is added
    // before quoting, so a field that gets it may still be quoted.
    if (! field.empty() && std::string_view ("=+-@\t\r").find (field.front()) != std::string_view::npos)
        field.insert (0, "'");

    // Fields are quoted only when they hold a comma, quote, CR or LF, and inner quotes are
    // doubled: He said "hi" becomes "He said ""hi""".
    if (field.find_first_of (",\"\r\n") == std::string::npos)
        return field;

    std::string quoted = "\"";

    for (const auto c : field)
        quoted += c == '"' ? std::string ("\"\"") : std::string (1, c);

    return quoted + "\"";
}

std::string csvLine (std::initializer_list<juce::String> fields)
{
    std::string line;

    for (const auto& f : fields)
        line += (line.empty() ? "" : ",") + csvField (f);

    // Lines end in CRLF, the usual CSV line ending.
    return line + "\r\n";
}

} // namespace

std::string csvOf (const std::vector<const PluginRow*>& rows)
{
    auto text = csvLine ({ "Name", "Manufacturer", "Category", "Format", "Version", "File", "Enabled", "Favourite", "Kind", "Inputs", "Outputs",
                           "Unique id" });

    for (const auto* r : rows)
    {
        const auto& d = r->description;
        text += csvLine ({ cellText (*r, PluginColumn::name), cellText (*r, PluginColumn::manufacturer), cellText (*r, PluginColumn::category),
                           cellText (*r, PluginColumn::format), cellText (*r, PluginColumn::version), cellText (*r, PluginColumn::file),
                           r->enabled ? "yes" : "no", r->favourite ? "yes" : "no", d.isInstrument ? "instrument" : "effect", juce::String (d.numInputChannels),
                           juce::String (d.numOutputChannels), juce::String::toHexString (d.uniqueId).paddedLeft ('0', 8).toUpperCase() });
    }

    return text;
}

std::string csvOf (const std::vector<FailureRow>& failures)
{
    auto text = csvLine ({ "Bundle", "Format", "Outcome", "Reason", "Scanned" });

    for (const auto& f : failures)
        text += csvLine ({ shownOf (f.file), cellText (f, FailureColumn::format), cellText (f, FailureColumn::outcome), cellText (f, FailureColumn::reason),
                           cellText (f, FailureColumn::when) });

    return text;
}

juce::String pluginDetailsText (const PluginRow& row, const ScanTiming* timing)
{
    const auto& d = row.description;
    const auto orUnknown = [] (const juce::String& text) { return text.isEmpty() ? juce::String ("(not given)") : shownOf (text.toStdString()); };
    juce::String text;
    text << shownOf (d.name.toStdString()) << "\n"
         << "Manufacturer: " << orUnknown (d.manufacturerName) << "\n"
         << "Category: " << orUnknown (d.category) << "\n"
         << "Version: " << orUnknown (d.version) << "\n"
         << "Format: " << orUnknown (d.pluginFormatName) << "\n"
         << "Kind: " << (d.isInstrument ? "instrument" : "effect") << "\n"
         << "Unique id: " << juce::String::toHexString (d.uniqueId).paddedLeft ('0', 8).toUpperCase()
         << " (identifier " << shownOf (d.createIdentifierString().toStdString()) << ")\n"
         << "Inputs: " << d.numInputChannels << ", outputs: " << d.numOutputChannels << "\n"
         << "File: " << shownOf (row.file) << "\n"
         << (d.fileOrIdentifier.toStdString() == row.file ? juce::String()
                                                          : (d.pluginFormatName == "LV2" ? "URI: " : "Identifier: ") + shownOf (d.fileOrIdentifier.toStdString()) + "\n")
         << "Enabled: " << (row.enabled ? "yes" : "no") << ", favourite: " << (row.favourite ? "yes" : "no") << "\n";

    if (timing != nullptr)
        text << "Scanned " << juce::Time (timing->scannedAt).formatted ("%Y-%m-%d %H:%M:%S")
             << ", took " << juce::String (timing->seconds, 2) << " s\n";
    else
        text << "Scanned: not known (kept by an older version)\n";

    return text;
}

size_t scannedSince (const ScanCache& cache, juce::int64 sinceMs)
{
    size_t n = 0;

    // Counts files, not types: a file counts once if any of its types was updated at or after
    // `sinceMs`, and each failure counts by its scan time.
    for (const auto& [file, types] : cache.found)
        n += std::any_of (types.begin(), types.end(), [&] (const auto& d) { return d.lastInfoUpdateTime.toMilliseconds() >= sinceMs; }) ? 1 : 0;

    for (const auto& [file, failure] : cache.failures)
        n += failure.scannedAt >= sinceMs ? 1 : 0;

    return n;
}

juce::String cutInTheMiddle (const juce::String& text, const juce::Font& font, float width)
{
    if (juce::GlyphArrangement::getStringWidth (font, text) <= width)
        return text;

    // The most characters that fit, a third of them from the start and the rest from the end.
    const auto cut = [&] (int kept)
    {
        // A third of the kept characters come from the start and the rest from the end. Example:
        // kept 9 gives head 3 and tail 6; kept 0 leaves the marker alone.
        const auto head = kept / 3;
        return text.substring (0, head) + juce::String::fromUTF8 ("\xe2\x80\xa6") + text.substring (text.length() - (kept - head));
    };
    int low = 0, high = text.length();

    while (low < high)
    {
        // Rounding the midpoint up makes `low = middle` always move, so the loop ends; low is the
        // largest count whose cut fits.
        const auto middle = (low + high + 1) / 2;

        if (juce::GlyphArrangement::getStringWidth (font, cut (middle)) <= width)
            low = middle;
        else
            high = middle - 1;
    }

    return cut (low);
}

juce::String outcomeInWords (ScanOutcome outcome)
{
    switch (outcome)
    {
        case ScanOutcome::found:          return "Found";
        case ScanOutcome::nothingFound:   return "No plug-in found";
        case ScanOutcome::crashed:        return "Crashed";
        case ScanOutcome::usageError:     return "Scanner refused the command";
        case ScanOutcome::formatNotFound: return "Scanner lacks the format";
        case ScanOutcome::timedOut:       return "Timed out";
        case ScanOutcome::badReport:      return "Unreadable answer";
        case ScanOutcome::couldNotStart:  return "Scanner did not start";
        case ScanOutcome::cancelled:      return "Cancelled";
        case ScanOutcome::outOfMemory:    return "Out of memory";
        case ScanOutcome::cannotLoad:     return "Cannot load here";
    }

    // Reached only for a value outside the listed enumerators.
    return nameOf (outcome);
}

juce::String shortName (const std::string& file)
{
    // Takes only the last path component, without touching the file system.
    return juce::File::createFileWithoutCheckingPath (shownOf (file)).getFileName();
}

std::string searchTextOf (const juce::PluginDescription& d)
{
    // Lines separate the fields, so a query word cannot match across two of them unless it holds a
    // line break, and wordsOf splits those out.
    return foldCase (d.name + "\n" + d.manufacturerName + "\n" + d.category + "\n" + d.fileOrIdentifier);
}

std::string searchTextOf (const std::string& file, const CachedFailure& failure)
{
    return foldCase (textOf (file) + "\n" + outcomeInWords (failure.outcome) + "\n" + textOf (failure.detail));
}

std::vector<PluginRow> pluginRowsOf (const ScanCache& cache, const FormatStates& states)
{
    std::vector<PluginRow> rows;

    for (const auto& [file, descriptions] : cache.found)
        for (const auto& d : descriptions)
            rows.push_back ({ file, d, states.isEnabled (d), searchTextOf (d), states.isFavourite (d) });

    return rows;
}

// Format is left empty, and the caller fills it in.
std::vector<FailureRow> failureRowsOf (const ScanCache& cache)
{
    std::vector<FailureRow> rows;
    rows.reserve (cache.failures.size());

    for (const auto& [file, failure] : cache.failures)
        rows.push_back ({ file, failure, searchTextOf (file, failure) });

    return rows;
}

namespace
{

std::vector<std::string> wordsOf (const juce::String& query)
{
    std::vector<std::string> words;

    // Splits on whitespace only, with no quoting. An empty query gives no words, and holdsEvery of
    // no words is true, so every row passes.
    for (const auto& w : juce::StringArray::fromTokens (query, " \t\r\n", ""))
        if (w.isNotEmpty())
            words.push_back (foldCase (w));

    return words;
}

bool holdsEvery (const std::string& text, const std::vector<std::string>& words)
{
    return std::all_of (words.begin(), words.end(), [&] (const std::string& w) { return text.find (w) != std::string::npos; });
}

} // namespace

bool RowFilter::lets (const PluginRow& row) const
{
    const auto& d = row.description;

    // An empty format means any format.
    if (format.isNotEmpty() && d.pluginFormatName != format)
        return false;

    switch (state)
    {
        case State::enabled:    if (! row.enabled) return false; break;
        case State::disabled:   if (row.enabled) return false; break;
        case State::favourites: if (! row.favourite) return false; break;
        case State::any:        break;
    }

    // With a kind chosen, the row passes only when isInstrument matches: true for instruments,
    // false otherwise.
    return kind == Kind::any || d.isInstrument == (kind == Kind::instruments);
}

bool RowFilter::lets (const FailureRow& row) const
{
    return ! outcome || row.failure.outcome == *outcome;
}

std::vector<size_t> filterRows (const std::vector<PluginRow>& rows, const juce::String& query)
{
    // A default RowFilter, so only the query narrows the rows.
    return filterRows (rows, query, {});
}

std::vector<size_t> filterRows (const std::vector<PluginRow>& rows, const juce::String& query, const RowFilter& filter)
{
    const auto words = wordsOf (query);
    std::vector<size_t> shown;
    shown.reserve (rows.size());

    for (size_t i = 0; i < rows.size(); ++i)
        if (holdsEvery (rows[i].searchText, words) && filter.lets (rows[i]))
            shown.push_back (i);

    return shown;
}

std::vector<FailureRow> filterFailures (const std::vector<FailureRow>& failures, const juce::String& query, const RowFilter& filter)
{
    const auto words = wordsOf (query);
    std::vector<FailureRow> shown;

    for (const auto& f : failures)
        if (filter.lets (f) && holdsEvery (f.searchText, words))
            shown.push_back (f);

    return shown;
}

namespace
{

// The text of a column; the File column's is the row's file, the cache's key (an LV2 plug-in's
// identifier is its URI, its file the bundle it came from).
juce::String columnText (const PluginRow& row, PluginColumn column)
{
    const auto& d = row.description;

    switch (column)
    {
        case PluginColumn::manufacturer: return d.manufacturerName;
        case PluginColumn::category:     return d.category;
        case PluginColumn::format:       return d.pluginFormatName;
        case PluginColumn::version:      return d.version;
        case PluginColumn::file:         return textOf (row.file);
        case PluginColumn::enabled:
        case PluginColumn::favourite:
        case PluginColumn::name:         break;
    }

    return d.name;
}

const std::wstring& nameKeyOf (const PluginRow& row)
{
    auto& keys = row.sortKeys;

    // Computed on first use and cached in the row, so repeated comparisons during a sort build it
    // once.
    if (! keys.haveName)
        keys.name = Collation::forUser().keyOf (row.description.name), keys.haveName = true;

    return keys.name;
}

const std::wstring& columnKeyOf (const PluginRow& row, PluginColumn column)
{
    auto& keys = row.sortKeys;

    // Only one column's key is cached at a time, so sorting by another column replaces it.
    if (keys.columnOf != column)
        keys.column = Collation::forUser().keyOf (columnText (row, column)), keys.columnOf = column;

    return keys.column;
}

int compareRows (const PluginRow& a, const PluginRow& b, PluginColumn column)
{
    // Enabled and favourite rows come before the others when ascending; ties fall through to the
    // name.
    if (column == PluginColumn::enabled && a.enabled != b.enabled)
        return a.enabled ? -1 : 1;

    if (column == PluginColumn::favourite && a.favourite != b.favourite)
        return a.favourite ? -1 : 1;

    if (column != PluginColumn::name && column != PluginColumn::enabled && column != PluginColumn::favourite)
        if (const auto c = columnKeyOf (a, column).compare (columnKeyOf (b, column)); c != 0)
            return c;

    // Name, then file, then unique id break ties, giving a total order. That keeps merges in
    // applyScans and stable sorts repeatable.
    if (const auto c = nameKeyOf (a).compare (nameKeyOf (b)); c != 0)
        return c;

    if (const auto c = a.file.compare (b.file); c != 0)
        return c;

    return a.description.uniqueId < b.description.uniqueId ? -1 : (a.description.uniqueId > b.description.uniqueId ? 1 : 0);
}

} // namespace

bool rowComesBefore (const PluginRow& a, const PluginRow& b, PluginColumn column, bool ascending)
{
    const auto c = compareRows (a, b, column);
    return ascending ? c < 0 : c > 0;
}

void sortRows (std::vector<size_t>& shown, const std::vector<PluginRow>& rows, PluginColumn column, bool ascending)
{
    // Sorts indices, leaving the rows where they are, so `order` and `shown` can refer to them by
    // position.
    std::stable_sort (shown.begin(), shown.end(), [&] (size_t a, size_t b) { return rowComesBefore (rows[a], rows[b], column, ascending); });
}

void sortFailures (std::vector<FailureRow>& rows, FailureColumn column, bool ascending)
{
    const auto compare = [column] (const FailureRow& a, const FailureRow& b)
    {
        int c = 0;

        switch (column)
        {
            case FailureColumn::outcome: c = outcomeInWords (a.failure.outcome).compareNatural (outcomeInWords (b.failure.outcome)); break;
            case FailureColumn::reason:  c = juce::String::fromUTF8 (a.failure.detail.c_str()).compareNatural (juce::String::fromUTF8 (b.failure.detail.c_str())); break;
            case FailureColumn::when:    c = a.failure.scannedAt < b.failure.scannedAt ? -1 : (a.failure.scannedAt > b.failure.scannedAt ? 1 : 0); break;
            case FailureColumn::format:  c = a.format.compare (b.format); break;
            case FailureColumn::file:    break;
        }

        // Every column, and the file column itself, ends on the file, so rows with equal fields
        // keep a fixed order.
        return c != 0 ? c : a.file.compare (b.file);
    };

    std::stable_sort (rows.begin(), rows.end(), [&] (const FailureRow& a, const FailureRow& b)
    {
        const auto c = compare (a, b);
        return ascending ? c < 0 : c > 0;
    });
}

juce::String withThousands (size_t n)
{
    auto digits = juce::String (juce::uint64 (n));
    juce::String out;

    for (int i = 0; i < digits.length(); ++i)
    {
        // A comma goes before each digit whose count of remaining digits is a multiple of three.
        // Example: 1234567 gets commas before the indices 1 and 4, giving 1,234,567.
        if (i > 0 && (digits.length() - i) % 3 == 0)
            out << ",";

        out << juce::String::charToString (digits[i]);
    }

    return out;
}

juce::String countText (size_t shown, size_t total, const char* one, const char* many)
{
    const juce::String noun = juce::String (" ") + (total == 1 ? one : many);
    // The noun follows the total, so 1 of 1 reads "1 failure" and 3 of 10 reads "3 of 10
    // failures".
    return shown == total ? withThousands (total) + noun
                          : withThousands (shown) + " of " + withThousands (total) + noun;
}

juce::String cellText (const PluginRow& row, PluginColumn column)
{
    // The state columns give no text.
    if (column == PluginColumn::enabled || column == PluginColumn::favourite)
        return {};

    return juce::String::fromUTF8 (visibleText (columnText (row, column).toStdString()).c_str());
}

juce::String cellText (const FailureRow& row, FailureColumn column)
{
    switch (column)
    {
        case FailureColumn::outcome: return outcomeInWords (row.failure.outcome);
        case FailureColumn::reason:  return juce::String::fromUTF8 (visibleText (row.failure.detail).c_str());
        case FailureColumn::format:  return textOf (row.format);
        // A zero time is shown as "-".
        case FailureColumn::when:    return row.failure.scannedAt == 0 ? juce::String ("-")
                                                                       : juce::Time (row.failure.scannedAt).formatted ("%Y-%m-%d %H:%M");
        case FailureColumn::file:    break;
    }

    // The file column, and any column not handled above, shows the file.
    return juce::String::fromUTF8 (visibleText (row.file).c_str());
}

} // namespace brimvax
