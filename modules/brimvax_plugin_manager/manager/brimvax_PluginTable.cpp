namespace brimvax
{

namespace
{

// JUCE's toLowerCase is the C library's towlower, which in the "C" locale that programs start in
// leaves every letter beyond ASCII as it is ("É" stays "É"). The search folds case with a UTF-8
// locale of its own instead, leaving the program's locale alone.
locale_t utf8Locale()
{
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
        folded.push_back ((char32_t) (locale != (locale_t) 0 ? towlower_l ((wint_t) c, locale) : towlower ((wint_t) c)));
    }

    folded.push_back (0);
    return juce::String (juce::CharPointer_UTF32 (reinterpret_cast<const juce::CharPointer_UTF32::CharType*> (folded.data()))).toStdString();
}

juce::String textOf (const std::string& bytes) { return juce::String::fromUTF8 (bytes.c_str(), (int) bytes.size()); }

juce::String shownOf (const std::string& bytes, bool keepLineBreaks) { return textOf (visibleText (bytes, keepLineBreaks)); }

juce::String shortName (const std::string& file)
{
    return juce::File::createFileWithoutCheckingPath (shownOf (file)).getFileName();
}

std::string searchTextOf (const juce::PluginDescription& d)
{
    return foldCase (d.name + "\n" + d.manufacturerName + "\n" + d.category + "\n" + d.fileOrIdentifier);
}

std::vector<PluginRow> pluginRowsOf (const ScanCache& cache, const PluginStates& states)
{
    std::vector<PluginRow> rows;

    for (const auto& [file, descriptions] : cache.found)
        for (const auto& d : descriptions)
            rows.push_back ({ file, d, states.isEnabled (d), searchTextOf (d) });

    return rows;
}

std::vector<FailureRow> failureRowsOf (const ScanCache& cache)
{
    std::vector<FailureRow> rows;
    rows.reserve (cache.failures.size());

    for (const auto& [file, failure] : cache.failures)
        rows.push_back ({ file, failure });

    return rows;
}

std::vector<size_t> filterRows (const std::vector<PluginRow>& rows, const juce::String& query)
{
    std::vector<std::string> words;

    for (const auto& w : juce::StringArray::fromTokens (query, " \t\r\n", ""))
        if (w.isNotEmpty())
            words.push_back (foldCase (w));

    std::vector<size_t> shown;
    shown.reserve (rows.size());

    for (size_t i = 0; i < rows.size(); ++i)
        if (std::all_of (words.begin(), words.end(), [&] (const std::string& w) { return rows[i].searchText.find (w) != std::string::npos; }))
            shown.push_back (i);

    return shown;
}

namespace
{

const juce::String& sortKey (const PluginRow& row, PluginColumn column)
{
    const auto& d = row.description;

    switch (column)
    {
        case PluginColumn::manufacturer: return d.manufacturerName;
        case PluginColumn::category:     return d.category;
        case PluginColumn::format:       return d.pluginFormatName;
        case PluginColumn::version:      return d.version;
        case PluginColumn::file:         return d.fileOrIdentifier;
        case PluginColumn::enabled:
        case PluginColumn::name:         break;
    }

    return d.name;
}

int compareRows (const PluginRow& a, const PluginRow& b, PluginColumn column)
{
    if (column == PluginColumn::enabled && a.enabled != b.enabled)
        return a.enabled ? -1 : 1;

    if (const auto c = sortKey (a, column).compareNatural (sortKey (b, column)); c != 0)
        return c;

    if (const auto c = a.description.name.compareNatural (b.description.name); c != 0)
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
    std::stable_sort (shown.begin(), shown.end(), [&] (size_t a, size_t b) { return rowComesBefore (rows[a], rows[b], column, ascending); });
}

void sortFailures (std::vector<FailureRow>& rows, FailureColumn column, bool ascending)
{
    const auto compare = [column] (const FailureRow& a, const FailureRow& b)
    {
        int c = 0;

        switch (column)
        {
            case FailureColumn::outcome: c = juce::String (nameOf (a.failure.outcome)).compare (nameOf (b.failure.outcome)); break;
            case FailureColumn::reason:  c = juce::String::fromUTF8 (a.failure.detail.c_str()).compareNatural (juce::String::fromUTF8 (b.failure.detail.c_str())); break;
            case FailureColumn::when:    c = a.failure.scannedAt < b.failure.scannedAt ? -1 : (a.failure.scannedAt > b.failure.scannedAt ? 1 : 0); break;
            case FailureColumn::file:    break;
        }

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
        if (i > 0 && (digits.length() - i) % 3 == 0)
            out << ",";

        out << juce::String::charToString (digits[i]);
    }

    return out;
}

juce::String countText (size_t shown, size_t total)
{
    const juce::String noun = total == 1 ? " plug-in" : " plug-ins";
    return shown == total ? withThousands (total) + noun
                          : withThousands (shown) + " of " + withThousands (total) + noun;
}

juce::String cellText (const PluginRow& row, PluginColumn column)
{
    return column == PluginColumn::enabled ? juce::String() : juce::String::fromUTF8 (visibleText (sortKey (row, column).toStdString()).c_str());
}

juce::String cellText (const FailureRow& row, FailureColumn column)
{
    switch (column)
    {
        case FailureColumn::outcome: return nameOf (row.failure.outcome);
        case FailureColumn::reason:  return juce::String::fromUTF8 (visibleText (row.failure.detail).c_str());
        case FailureColumn::when:    return row.failure.scannedAt == 0 ? juce::String ("-")
                                                                       : juce::Time (row.failure.scannedAt).formatted ("%Y-%m-%d %H:%M");
        case FailureColumn::file:    break;
    }

    return juce::String::fromUTF8 (visibleText (row.file).c_str());
}

} // namespace brimvax
