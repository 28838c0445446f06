#include "brimvax_ScanPlan.h"

#include <algorithm>
#include <unordered_set>

#include <sys/stat.h>
#include <unistd.h>

namespace brimvax
{

namespace
{

bool picks (PlanRule rule, const std::optional<KnownEntry>& known, const Fingerprint& now)
{
    switch (rule)
    {
        case PlanRule::newOrChanged:       return decideScan (known, now, false) == ScanDecision::scan;
        case PlanRule::newChangedOrFailed: return decideScan (known, now, true) == ScanDecision::scan;
        case PlanRule::onlyFailed:         return known && known->failed;
        case PlanRule::all:                return true;
    }

    return true;
}

bool isWithinAny (const std::string& file, const std::vector<std::string>& folders)
{
    return std::any_of (folders.begin(), folders.end(), [&] (const auto& folder) { return isWithin (file, folder); });
}

// What the cache knows of bundles this run did not find, weighed: one that is gone from a folder
// that is there (or from a folder this run searched) is forgotten; one whose folder is gone too,
// or that lies in a path of this run that is not there (an unplugged drive, a share that is not
// mounted), is kept as it was, so that nothing is scanned again when it comes back unchanged.
// One known under another spelling of a bundle this run found (a path through a link, or with
// "..", kept by an older run) is forgotten: the bundle is one entry. Gives how many of those gone
// had been listed (found, or a failure).
size_t forgetWhatIsGone (ScanCache& cache, const Discovery& found, const std::string& format)
{
    size_t removed = 0;
    // Only what this run did not find is looked for on disk.
    std::unordered_set<std::string> known, discovered (found.bundles.begin(), found.bundles.end());
    discovered.insert (found.invalidNames.begin(), found.invalidNames.end());

    for (const auto& [file, _] : cache.fingerprints) known.insert (file);
    for (const auto& [file, _] : cache.found)        known.insert (file);
    for (const auto& [file, _] : cache.failures)     known.insert (file);

    std::vector<std::string> missing;

    for (const auto& m : found.missing)
        missing.push_back (m.path);

    const auto forgetRemoved = [&] (const std::string& file)
    {
        removed += cache.found.count (file) + cache.failures.count (file) > 0 ? 1 : 0;
        cache.forget (file);
    };

    for (const auto& file : known)
    {
        if (discovered.count (file) != 0)
            continue;

        if (access (file.c_str(), F_OK) == 0)
        {
            struct stat manifest {};

            if (! file.empty() && file[0] == '/' && discovered.count (bundleSpelling (format, file)) != 0)
            {
                cache.forget (file);
            }
            // An LV2 bundle is a folder with a manifest.ttl: one left without it, where this run
            // searched, holds no bundle any more (a package removed, the folder kept for a file
            // that was not the package's), and is forgotten as one removed.
            else if (format == "LV2" && isWithinAny (file, found.searched) && ! isWithinAny (file, missing)
                     && ! (stat ((file + "/manifest.ttl").c_str(), &manifest) == 0 && S_ISREG (manifest.st_mode)))
            {
                forgetRemoved (file);
            }

            continue;
        }

        struct stat s {};
        const bool folderIsThere = stat (folderOfPath (file).c_str(), &s) == 0 && S_ISDIR (s.st_mode);

        if (! isWithinAny (file, missing) && (folderIsThere || isWithinAny (file, found.searched)))
            forgetRemoved (file);
    }

    return removed;
}

} // namespace

ScanPlan planScans (ScanCache& cache, const Discovery& found, const std::string& format, PlanRule rule, int jobs, const std::atomic<bool>* stop)
{
    ScanPlan plan;

    if (format != "AudioUnit")
        plan.removed = forgetWhatIsGone (cache, found, format);

    LoadBasis::Stamps stamps;

    for (const auto& item : found.bundles)
    {
        if (stop != nullptr && stop->load (std::memory_order_relaxed))
        {
            plan.stopped = true;
            return plan;
        }

        auto now = fingerprintOf (format, item);

        if (! picks (rule, cache.entryFor (item, &stamps), now))
        {
            ++plan.unchanged;
        }
        else
        {
            plan.toScan.push_back (item);
            plan.fingerprints.emplace (item, std::move (now));
        }
    }

    // Known without a scan, and the same every run: recorded once, then unchanged.
    for (const auto& name : found.invalidNames)
    {
        auto now = fingerprintOf (format, name);

        if (decideScan (cache.entryFor (name), now, false) == ScanDecision::unchanged)
        {
            ++plan.unchanged;
            continue;
        }

        ScanResult result;
        result.outcome = ScanOutcome::nothingFound;
        result.detail = "its name is not valid UTF-8, so it cannot be opened; rename it";
        cache.record (name, now, std::move (result));
    }

    if ((format == "VST3" || format == "LADSPA") && jobs > 1)
        std::stable_sort (plan.toScan.begin(), plan.toScan.end(), [&] (const auto& a, const auto& b)
                          { return plan.fingerprints.at (a).binarySize() > plan.fingerprints.at (b).binarySize(); });

    return plan;
}

} // namespace brimvax
