/*
 * Keeps one PluginStates per format, read from beside each format's cache file, and routes each
 * plug-in's queries and changes to its format's states by pluginFormatName. load, stampOf and
 * apply are static and work straight from the cache-file map; apply groups the changes by format
 * and writes each group to that format's file.
 */
namespace brimvax
{

FormatStates FormatStates::load (const std::map<std::string, juce::File>& cacheFiles, std::string& warning)
{
    FormatStates states;

    for (const auto& [format, cacheFile] : cacheFiles)
    {
        std::string w;
        // A format whose states fail to read still gets an entry; only the first warning is kept.
        states.byFormat.emplace (format, PluginStates::load (cacheFile, w));

        if (! w.empty() && warning.empty())
            warning = w;
    }

    return states;
}

juce::int64 FormatStates::stampOf (const std::map<std::string, juce::File>& cacheFiles)
{
    juce::uint64 stamp = 0;   // unsigned: the stamps mixed may wrap

    for (const auto& [format, cacheFile] : cacheFiles)
        stamp = stamp * 31 + (juce::uint64) PluginStates::stampOf (cacheFile);

    return (juce::int64) stamp;
}

const PluginStates& FormatStates::of (const std::string& format) const
{
    // Static, so the reference returned for an unknown format stays valid.
    static const PluginStates none;
    const auto s = byFormat.find (format);
    return s == byFormat.end() ? none : s->second;
}

bool FormatStates::isEnabled (const juce::PluginDescription& d) const
{
    const auto s = byFormat.find (d.pluginFormatName.toStdString());
    // A format with no states reads as enabled, but not as a favourite.
    return s == byFormat.end() || s->second.isEnabled (d);
}

bool FormatStates::isFavourite (const juce::PluginDescription& d) const
{
    const auto s = byFormat.find (d.pluginFormatName.toStdString());
    return s != byFormat.end() && s->second.isFavourite (d);
}

void FormatStates::show (const juce::PluginDescription& d, bool enabled)
{
    // operator[] creates the format's entry on its first change.
    byFormat[d.pluginFormatName.toStdString()].show (d, enabled);
}

void FormatStates::showFavourite (const juce::PluginDescription& d, bool favourite)
{
    byFormat[d.pluginFormatName.toStdString()].showFavourite (d, favourite);
}

bool FormatStates::apply (const std::map<std::string, juce::File>& cacheFiles, const std::vector<PluginStates::Change>& changes, std::string& error)
{
    std::map<std::string, std::vector<PluginStates::Change>> byFormat;

    for (const auto& c : changes)
        byFormat[c.plugin.pluginFormatName.toStdString()].push_back (c);

    bool all = true;

    for (const auto& [format, formatChanges] : byFormat)
    {
        const auto cacheFile = cacheFiles.find (format);
        std::string e;

        // A format without a known cache fails, while the other formats' changes are still
        // written; `error` keeps the first failure.
        if (cacheFile == cacheFiles.end())
            e = "no cache of " + format + " plug-ins is known here";
        else if (PluginStates::apply (cacheFile->second, formatChanges, e))
            continue;

        all = false;

        if (error.empty())
            error = e;
    }

    return all;
}

} // namespace brimvax
