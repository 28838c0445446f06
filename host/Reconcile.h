#pragma once

// What a run has to scan: the bundles it found, weighed against what the cache knows of them.

#include "Discovery.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace brimvax::cli
{

struct ScanPlan
{
    std::vector<std::string> toScan;                             // in the order to start them
    std::unordered_map<std::string, Fingerprint> fingerprints;   // of each bundle to scan, taken before its scan
    size_t unchanged = 0;
};

// Forgets what the cache knows of VST3 bundles that are gone; records the bundles whose names
// cannot be opened as failures (they are never given to a scanner); and lists the bundles that
// are new, changed, or failed before and are to be retried. With several jobs the largest module
// binaries go first, so that a slow plug-in started last does not leave the other jobs idle.
ScanPlan planScans (ScanCache&, const Discovery&, const std::string& format, bool retryFailed, int jobs);

} // namespace brimvax::cli
