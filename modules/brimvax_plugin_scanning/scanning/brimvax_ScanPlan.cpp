#include "brimvax_ScanPlan.h"

#include <algorithm>
#include <unordered_set>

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

} // namespace

ScanPlan planScans (ScanCache& cache, const Discovery& found, const std::string& format, PlanRule rule, int jobs)
{
    ScanPlan plan;

    if (format == "VST3")
    {
        // Only what this run did not find is looked for on disk.
        std::unordered_set<std::string> known, discovered (found.bundles.begin(), found.bundles.end());
        discovered.insert (found.invalidNames.begin(), found.invalidNames.end());

        for (const auto& [file, _] : cache.fingerprints) known.insert (file);
        for (const auto& [file, _] : cache.found)        known.insert (file);
        for (const auto& [file, _] : cache.failures)     known.insert (file);

        for (const auto& file : known)
            if (discovered.count (file) == 0 && access (file.c_str(), F_OK) != 0)
                cache.forget (file);
    }

    for (const auto& item : found.bundles)
    {
        auto now = fingerprintOf (format, item);

        if (! picks (rule, cache.entryFor (item), now))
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

    if (format == "VST3" && jobs > 1)
        std::stable_sort (plan.toScan.begin(), plan.toScan.end(), [&] (const auto& a, const auto& b)
                          { return plan.fingerprints.at (a).binarySize() > plan.fingerprints.at (b).binarySize(); });

    return plan;
}

} // namespace brimvax
