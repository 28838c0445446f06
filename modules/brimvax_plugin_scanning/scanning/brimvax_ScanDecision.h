#pragma once

// Whether a discovered plug-in needs a scan, from what the cache knows of it and how it is now.

#include "brimvax_Fingerprint.h"

#include <optional>

namespace brimvax
{

// What the cache holds for one plug-in.
struct KnownEntry
{
    std::optional<Fingerprint> fingerprint;   // empty for entries of a cache written before fingerprints
    bool failed = false;                      // it gave no description
    bool systemChanged = false;               // the load check judged it, and what that verdict was made from has changed
};

enum class ScanDecision { scan, unchanged };

// Scan when the cache does not know the plug-in, knows it without a fingerprint, knows a different
// fingerprint, knows it from a load check on a system that has changed since, or knows
// it as a failure and failures are to be retried; otherwise it is unchanged.
ScanDecision decideScan (const std::optional<KnownEntry>& known, const Fingerprint& now, bool retryFailed);

} // namespace brimvax
