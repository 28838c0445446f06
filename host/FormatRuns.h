#pragma once

// The runs of a brimvax-scan over several formats: one LibraryScan per format, one after the
// other, until the run is stopped. A PATH that is not there is kept by a format whose cache knows
// something in it (an unplugged drive), and refused by one whose cache knows nothing there: such
// a format runs again without the PATHs that are not there, once each of them is known to some
// format; a PATH that no format knows is the command line's mistake.

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace brimvax::cli
{

struct FormatOutcome
{
    LibraryScanOptions options;   // as the format's run was given them
    LibraryScan::Result result;
};

struct FormatRuns
{
    std::vector<FormatOutcome> outcomes;   // in the order of the formats given
    std::string usageError;                // a run ended so: the formats after it were not run
};

// Runs `scans` with `run`, looking at `stop` before each; `isThere` says whether a PATH is there.
FormatRuns runFormats (const std::vector<LibraryScanOptions>& scans,
                       const std::function<LibraryScan::Result (const LibraryScanOptions&)>& run,
                       const std::atomic<bool>& stop, const std::function<bool (const std::string&)>& isThere);

} // namespace brimvax::cli
