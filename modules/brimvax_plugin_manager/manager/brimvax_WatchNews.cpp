/*
 * Gathers what a watched scan saw into one status line: scanned and removed fill lists of plug-in
 * names and a failure count, and text turns each non-empty kind into a count with a shortened list
 * of names, joined by "; ".
 */
namespace brimvax
{

namespace
{

void addNames (std::vector<std::string>& to, const std::vector<juce::PluginDescription>& types)
{
    for (const auto& t : types)
        to.push_back (t.name.toStdString());
}

// "2 new plug-ins: A, B" or "3 plug-ins removed: A, B, …"
juce::String partOf (const std::vector<std::string>& names, const char* before, const char* one, const char* many, const char* after)
{
    juce::String list;

    for (const auto& n : names)
    {
        const auto name = shownOf (n);

        // The first name is always taken, however long; a later one is taken only while the list,
        // its ", " and the name stay within maxNamesLength. With 55 characters listed, a
        // 5-character name makes 62 > 60, so "…" ends the list.
        if (list.isNotEmpty() && list.length() + name.length() + 2 > WatchNews::maxNamesLength)
        {
            list << ", " << juce::String (juce::CharPointer_UTF8 ("\xe2\x80\xa6"));
            break;
        }

        list << (list.isEmpty() ? "" : ", ") << name;
    }

    // The count is of all names, shown or cut.
    return withThousands (names.size()) + before + (names.size() == 1 ? one : many) + after + ": " + list;
}

} // namespace

void WatchNews::scanned (bool wasListed, const ScanResult& result)
{
    if (result.outcome == ScanOutcome::found)
        addNames (wasListed ? updated : added, result.descriptions);
    else if (result.outcome != ScanOutcome::couldNotStart)
        ++failed;
}

void WatchNews::removed (const std::vector<juce::PluginDescription>& types)
{
    addNames (gone, types);
}

juce::String WatchNews::text() const
{
    juce::StringArray parts;

    if (! added.empty())
        parts.add (partOf (added, " new", " plug-in", " plug-ins", ""));

    if (! updated.empty())
        parts.add (partOf (updated, "", " plug-in", " plug-ins", " updated"));

    if (! gone.empty())
        parts.add (partOf (gone, "", " plug-in", " plug-ins", " removed"));

    if (failed > 0)
        parts.add (withThousands (failed) + (failed == 1 ? " bundle" : " bundles") + " failed (see Failures, Ctrl+2)");

    return parts.joinIntoString ("; ");
}

} // namespace brimvax
