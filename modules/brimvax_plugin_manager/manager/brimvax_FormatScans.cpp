/*
 * Plans and sums one scan that covers several formats. runsOf turns a request into one
 * LibraryScanOptions per format, holding the folders that exist now and that format's cache.
 * totalsOf folds the per-format results back into one ScanTotals for the status line. ScanProgress
 * gives the bar its fraction as runs plan and end bundles. The two functions share no state;
 * ScanProgress keeps its own map of runs.
 */
namespace brimvax
{

// Trailing slashes are trimmed first, so a bundle given as "X.vst3/" still yields its name.
// AudioUnit is skipped because it is never matched by a file name here. The first format of
// `formats` whose bundle name matches wins.
std::string formatOfPluginFile (const std::string& path, const std::vector<std::string>& formats)
{
    const auto name = juce::File::createFileWithoutCheckingPath (juce::String::fromUTF8 (path.c_str()).trimCharactersAtEnd ("/"))
                          .getFileName().toStdString();

    for (const auto& format : formats)
        if (format != "AudioUnit" && hasBundleName (format, name))
            return format;

    return {};
}

// Each run starts as a copy of `common` with format, scope and cache set; a format without a cache
// file gets an empty juce::File. `searched` gathers every folder named, there or not, only for the
// problem text.
PlannedRuns runsOf (const AskedScan& request, const std::vector<std::string>& formats, const FilesByFormat& folders,
                    const LibraryScanOptions& common, const std::map<std::string, juce::File>& cacheFiles)
{
    PlannedRuns planned;
    juce::StringArray searched;

    for (const auto& format : formats)
    {
        const auto& only = request.onlyFormats;

        // For example, onlyFormats {"LV2"} with formats {"VST3", "LV2"} plans the LV2 run alone.
        if (! only.empty() && std::find (only.begin(), only.end(), format) == only.end())
            continue;

        auto o = common;
        o.format = format;
        o.scope = request.scope;
        o.cacheFile = cacheFiles.count (format) != 0 ? cacheFiles.at (format) : juce::File();

        if (request.scope == ScanScope::these)
        {
            // The files given take the folders' place, wherever they are.
            const auto files = request.files.find (format);

            // A format with no files asked for is skipped, not scanned whole; `paths` still
            // carries its folders as given, not checked for existence.
            if (files == request.files.end() || files->second.empty())
                continue;

            o.files = files->second;
            o.paths = folders.count (format) != 0 ? folders.at (format) : std::vector<std::string>();
            planned.runs.push_back (std::move (o));
            continue;
        }

        // Audio Units are found as the system lists them, in no folders.
        if (format == "AudioUnit")
        {
            planned.runs.push_back (std::move (o));
            continue;
        }

        const auto given = folders.find (format);

        if (given == folders.end() || given->second.empty())
            continue;

        // A folder that is not there now (an unplugged drive) is left out of this scan, not a
        // reason to scan nothing; it stays in the settings.
        const auto standard = standardFoldersFor (format);

        // A folder that is there is scanned. A missing one goes into `missing` only when it is not
        // a standard folder.
        for (const auto& f : given->second)
        {
            searched.addIfNotAlreadyThere (textOf (f));

            if (juce::File (textOf (f)).isDirectory())
                o.paths.push_back (f);
            else if (std::find (standard.begin(), standard.end(), f) == standard.end())
                planned.missing.addIfNotAlreadyThere (textOf (f));
        }

        // A format whose folders are all absent gets no run.
        if (! o.paths.empty())
            planned.runs.push_back (std::move (o));
    }

    // With `these`, no problem is set even when nothing runs. `searched` is empty when no planned
    // format reached a folder check, which gives the Settings hint; otherwise every folder named
    // is listed.
    if (planned.runs.empty() && request.scope != ScanScope::these)
        planned.problem = searched.isEmpty() ? juce::String ("There is no folder to search: add one in Settings (Ctrl+3).")
                                             : "None of the folders to search is there: " + searched.joinIntoString (", ");

    return planned;
}

ScanTotals totalsOf (const BackgroundScan::Results& results)
{
    ScanTotals t;

    for (const auto& [format, r] : results)
    {
        // A stopped run's lock flag is not reported as a lock. Each run falls in one of three
        // kinds (locked, with a stopReason, or went on), and only the last adds to `listed`, and
        // only when it was not stopped.
        const bool locked = r.lockedElsewhere && ! r.stopped;
        t.scanned += r.scanned;
        t.removed += r.removed;
        t.stopped = t.stopped || r.stopped;
        t.warnings.insert (t.warnings.end(), r.warnings.begin(), r.warnings.end());

        if (locked)
        {
            t.lockedFormats.push_back (format);

            if (t.lockHolder.empty())
                t.lockHolder = r.lockHolder;
        }
        else if (! r.stopReason.empty())
        {
            t.stopReasons.emplace_back (format, r.stopReason);
        }
        else
        {
            t.anyWentOn = true;

            if (! r.stopped)
                t.listed.insert (t.listed.end(), r.listed.begin(), r.listed.end());
        }

        // Only the first non-empty cacheError and usageError, in the results' iteration order, are
        // kept.
        if (t.cacheError.empty())
            t.cacheError = r.cacheError;

        if (t.usageError.empty())
            t.usageError = r.usageError;

        // allFinished starts true, so empty results give true, with every count zero.
        t.allFinished = t.allFinished && ! r.stopped && r.stopReason.empty();
    }

    return t;
}

// Each format adds at most 1, and the sum is divided by the run count given at construction, so a
// run that has not planned yet holds its share at 0. For example, with runs 2 and VST3 at 5 of 10
// done, the fraction is 0.5 / 2 = 0.25. A run planned with 0 bundles, or ended without planning,
// counts as full.
double ScanProgress::fraction() const
{
    if (of.empty())
        return -1.0;

    double sum = 0;

    for (const auto& [format, run] : of)
        sum += run.total == 0 ? 1.0 : std::min (1.0, (double) run.done / (double) run.total);

    // Clamped for when more formats report than runs were counted.
    return std::min (1.0, sum / (double) runs);
}

} // namespace brimvax
