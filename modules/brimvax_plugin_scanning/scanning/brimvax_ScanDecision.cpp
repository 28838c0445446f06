/*
 * Picks scan or unchanged for one plug-in from its cache entry.
 */
#include "brimvax_ScanDecision.h"

namespace brimvax
{

ScanDecision decideScan (const std::optional<KnownEntry>& known, const Fingerprint& now, bool retryFailed)
{
    // Short-circuiting keeps both optionals from being dereferenced while they are empty.
    if (! known || ! known->fingerprint || *known->fingerprint != now || known->systemChanged || (known->failed && retryFailed))
        return ScanDecision::scan;

    return ScanDecision::unchanged;
}

} // namespace brimvax
