#pragma once

// What a run has to scan: the plug-ins it found, weighed against what the cache knows of them.

#include "brimvax_Discovery.h"
#include "brimvax_Fingerprint.h"
#include "brimvax_ScanCache.h"

#include <atomic>
#include <string>
#include <unordered_map>
#include <vector>

namespace brimvax
{

struct ScanPlan
{
    std::vector<std::string> toScan;                             // in the order to start them
    std::unordered_map<std::string, Fingerprint> fingerprints;   // of each bundle to scan, taken before its scan
    size_t unchanged = 0;                                        // found and left alone
    size_t removed = 0;                                          // listed before, and gone from their folders: forgotten
    bool stopped = false;                                        // the stop flag was set: the plan is not whole
};

// Which of the plug-ins found are scanned, from what the cache knows of one and its fingerprint.
enum class PlanRule
{
    newOrChanged,             // not known, or known with another (or no) fingerprint
    newChangedOrFailed,       // those, and those known as failures
    onlyFailed,               // only those known as failures
    all                       // every one
};

// Forgets what the cache knows of bundles (VST3, LV2) or libraries (LADSPA) that are gone from
// where they were (one whose folder is gone too, such as an unplugged drive's, is kept as it was);
// records the bundles whose names cannot be opened as failures (they are never given to a
// scanner); and lists the plug-ins that the rule picks. With several jobs the largest module
// binaries (VST3, LADSPA) go first, so that a slow plug-in started last does not leave the other
// jobs idle. Looks at `stop` (when given) before each fingerprint, and ends early once it is set.
ScanPlan planScans (ScanCache&, const Discovery&, const std::string& format, PlanRule, int jobs, const std::atomic<bool>* stop = nullptr);

} // namespace brimvax
