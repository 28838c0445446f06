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
    FormatRuns runs;

    // Each PATH that is not there, in the order given, checked alone by each format it goes to:
    // the formats that refused it, and the first refusal's words.
    std::vector<std::string> missing;
    std::map<std::string, std::pair<std::set<size_t>, std::string>> refusals;
    std::map<std::string, size_t> takers;   // how many formats each goes to

    for (size_t i = 0; i < scans.size() && ! stop; ++i)
    {
        for (const auto& path : scans[i].paths)
        {
            if (isThere (path))
                continue;

            if (takers[path]++ == 0)
                missing.push_back (path);

            auto check = scans[i];
            check.paths = { path };
            check.pathsOnly = true;
            const auto result = run (check);

            if (! result.usageError.empty())
            {
                auto& [by, words] = refusals[path];
                by.insert (i);

                if (words.empty())
                    words = result.usageError;
            }
        }
    }

    for (const auto& path : missing)
    {
        if (const auto r = refusals.find (path); r != refusals.end() && r->second.first.size() == takers[path])
        {
            runs.usageError = r->second.second;
            return runs;
        }
    }

    // Each format without what it refused: another format keeps it.
    for (size_t i = 0; i < scans.size() && ! stop; ++i)
    {
        auto scan = scans[i];
        const auto refused = [&] (const std::string& p)
        {
            const auto r = refusals.find (p);
            return r != refusals.end() && r->second.first.count (i) > 0;
        };

        scan.paths.erase (std::remove_if (scan.paths.begin(), scan.paths.end(), refused), scan.paths.end());

        if (scan.paths.empty() && ! scans[i].paths.empty())
            continue;   // it would search its standard folders

        auto result = run (scan);

        if (! result.usageError.empty())
        {
            runs.usageError = result.usageError;
            break;
        }

        runs.outcomes.push_back ({ std::move (scan), std::move (result) });
    }

    return runs;
}

} // namespace brimvax::cli
