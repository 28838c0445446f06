#pragma once

// When the changes seen in watched folders are worth a scan: each changed bundle is noted, and a
// pass (one scan of the folders for what is new or changed) is due once every bundle noted has
// been quiet for a while, so that an installer writing a bundle file by file has it scanned once, when it has
// finished, rather than half-written. A bundle that never stops changing does not hold the
// others back for ever: a pass is due at the latest some time after the first change noted.
// Times are given, never read from a clock, so that a table of events and times tests it.

#include <cstdint>
#include <set>
#include <optional>
#include <string>
#include <vector>

namespace brimvax
{

class ChangeSettling
{
public:
    // A pass is due `quietMs` after the last change of every noted bundle, and at the latest
    // `longestMs` after the first one noted.
    explicit ChangeSettling (std::int64_t quietMs = 2000, std::int64_t longestMs = 60000);

    // `what` changed at `nowMs`: a bundle, or a folder whose content as a whole may have (an
    // empty string: anything may have).
    void changed (const std::string& what, std::int64_t nowMs);

    bool isPending() const { return ! pending.empty(); }
    bool isDue (std::int64_t nowMs) const;

    // When isDue becomes true if nothing more changes; nothing when no change is pending.
    std::optional<std::int64_t> dueAt() const;

    // The changes noted, which are then no longer pending.
    std::vector<std::string> take();

    void setQuietMs (std::int64_t ms) { quiet = ms; }

private:
    std::int64_t quiet, longest;
    std::set<std::string> pending;
    std::int64_t first = 0, last = 0;   // when the first and the latest of the pending changes were seen
};

} // namespace brimvax
