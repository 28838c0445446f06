namespace brimvax
{

std::string searchTextOf (const juce::PluginDescription& d)
{
    return (d.name + "\n" + d.manufacturerName + "\n" + d.category + "\n" + d.fileOrIdentifier).toLowerCase().toStdString();
}

std::vector<PluginRow> pluginRowsOf (const ScanCache& cache, const PluginStates& states)
{
    std::vector<PluginRow> rows;

    for (const auto& [file, descriptions] : cache.found)
        for (const auto& d : descriptions)
            rows.push_back ({ d, states.isEnabled (d), searchTextOf (d) });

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

    for (const auto& w : juce::StringArray::fromTokens (query.toLowerCase(), " \t\r\n", ""))
        if (w.isNotEmpty())
            words.push_back (w.toStdString());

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

    return a.description.fileOrIdentifier.compare (b.description.fileOrIdentifier);
}

} // namespace

void sortRows (std::vector<size_t>& shown, const std::vector<PluginRow>& rows, PluginColumn column, bool ascending)
{
    std::stable_sort (shown.begin(), shown.end(), [&] (size_t a, size_t b)
    {
        const auto c = compareRows (rows[a], rows[b], column);
        return ascending ? c < 0 : c > 0;
    });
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
    return column == PluginColumn::enabled ? juce::String() : sortKey (row, column);
}

juce::String cellText (const FailureRow& row, FailureColumn column)
{
    switch (column)
    {
        case FailureColumn::outcome: return nameOf (row.failure.outcome);
        case FailureColumn::reason:  return juce::String::fromUTF8 (row.failure.detail.c_str());
        case FailureColumn::when:    return row.failure.scannedAt == 0 ? juce::String ("-")
                                                                       : juce::Time (row.failure.scannedAt).formatted ("%Y-%m-%d %H:%M");
        case FailureColumn::file:    break;
    }

    return juce::String::fromUTF8 (row.file.c_str());
}

} // namespace brimvax
