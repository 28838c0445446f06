#pragma once

// The runs of a brimvax-scan over several formats: one LibraryScan per format, one after the
// other, until the run is stopped. A PATH that is not there is kept by a format whose cache knows
// something in it (an unplugged drive), and refused by one whose cache knows nothing there. Each
// such PATH is checked first, before any format scans, by every format it goes to (a run with
// pathsOnly): one that no format keeps is the command line's mistake, and nothing is scanned;
// otherwise each format runs without the PATHs it refused, which another format keeps.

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

// Runs `scans` with `run` (the checks too), looking at `stop` before each; `isThere` says whether
// a PATH is there.
FormatRuns runFormats (const std::vector<LibraryScanOptions>& scans,
                       const std::function<LibraryScan::Result (const LibraryScanOptions&)>& run,
                       const std::atomic<bool>& stop, const std::function<bool (const std::string&)>& isThere);

} // namespace brimvax::cli
