#include "FormatRuns.h"

#include <algorithm>
#include <map>
#include <set>

namespace brimvax::cli
{

FormatRuns runFormats (const std::vector<LibraryScanOptions>& scans,
                       const std::function<LibraryScan::Result (const LibraryScanOptions&)>& run,
                       const std::atomic<bool>& stop, const std::function<bool (const std::string&)>& isThere)
{
    std::map<std::string, bool> missing;   // each PATH that is not there, and whether a format kept it

    for (const auto& scan : scans)
        for (const auto& path : scan.paths)
            if (! isThere (path))
                missing.emplace (path, false);

    const auto givesMissing = [&] (const LibraryScanOptions& scan)
    {
        return std::any_of (scan.paths.begin(), scan.paths.end(), [&] (const std::string& p) { return missing.count (p) > 0; });
    };

    FormatRuns runs;
    std::vector<std::pair<size_t, FormatOutcome>> done;
    std::vector<size_t> refused;
    std::string firstRefusal;

    for (size_t i = 0; i < scans.size() && ! stop; ++i)
    {
        auto result = run (scans[i]);

        if (! result.usageError.empty() && ! givesMissing (scans[i]))
        {
            runs.usageError = result.usageError;
            break;
        }

        if (! result.usageError.empty())
        {
            refused.push_back (i);

            if (firstRefusal.empty())
                firstRefusal = result.usageError;

            continue;
        }

        for (const auto& path : scans[i].paths)
            if (auto m = missing.find (path); m != missing.end())
                m->second = true;

        done.push_back ({ i, { scans[i], std::move (result) } });
    }

    const bool allKept = std::all_of (missing.begin(), missing.end(), [] (const auto& m) { return m.second; });

    if (runs.usageError.empty() && ! refused.empty() && ! allKept)
        runs.usageError = firstRefusal;

    // The formats that refused, without what is not there: another format keeps it.
    for (size_t k = 0; k < refused.size() && runs.usageError.empty() && ! stop; ++k)
    {
        auto scan = scans[refused[k]];
        scan.paths.erase (std::remove_if (scan.paths.begin(), scan.paths.end(), [&] (const std::string& p) { return missing.count (p) > 0; }),
                          scan.paths.end());

        if (scan.paths.empty())
            continue;   // it would search its standard folders

        auto result = run (scan);

        if (! result.usageError.empty())
            runs.usageError = result.usageError;
        else
            done.push_back ({ refused[k], { std::move (scan), std::move (result) } });
    }

    std::sort (done.begin(), done.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });

    for (auto& [_, outcome] : done)
        runs.outcomes.push_back (std::move (outcome));

    return runs;
}

} // namespace brimvax::cli
