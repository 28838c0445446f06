#pragma once

// Scans LV2 bundles many to a process: brimvax-format-scanner describes a batch of bundles in
// one run, a report for each bundle that holds plug-ins, in the order given. Describing a bundle
// reads its Turtle files and runs no plug-in code, but for a dynamic manifest's: a bundle whose
// manifest names one gets a process of its own. When a run ends early (a crash, the time limit,
// the memory limit), the bundles up to its last report were described, and the others are scanned
// again, half of them a process, down to one a process (after a hang, one a process at once, so
// that it costs one time limit more, not one a halving), so that the bad bundle alone is the
// failure, with its own reason. The time limit is one bundle's: a run is ended when no report that
// counts (BatchReports) has come within the limit of its start or of the last one, so that a
// batch of healthy bundles is never cut by it, and a hang costs one time limit.

#include "brimvax_ScanQueue.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brimvax
{

// The most bundles one process is given: the format looks up each bundle among all the plug-ins
// it has read, so a batch costs the square of its size.
constexpr size_t largestBatch = 200;

// The most bytes of paths one batch's command line holds: a small part of what the system allows
// under the smallest stack limit a host is likely to have.
constexpr size_t longestBatchArguments = 64 * 1024;

// The reports of one batch's run, taken as they arrive. A report counts only when its path is
// one of the bundles given that comes after the one of the report before it, and when it
// describes LV2 plug-ins alone: a dynamic manifest's code shares the program's standard output
// and can print anything there, but never a report for a bundle before its own. No process needed.
class BatchReports
{
public:
    // The reports of one process are bounded together as one report is (ReportReader): plug-in
    // code that prints a large report for each bundle after its own takes no more of the host's
    // memory than it could in a process of its own.
    static constexpr size_t largestTotal = 64 * 1024 * 1024;

    explicit BatchReports (std::vector<std::string> bundles, size_t totalBytes = largestTotal);

    // A complete report's text, `seconds` after the run began; true when it counts (is taken).
    // Once the reports' texts together pass the bound, none is taken. At most one a bundle given
    // counts, so a run's reports count at most that many times.
    bool add (const std::string& xml, double seconds);

    // The reports passed the bound: the run counts as ended early after the last one taken.
    bool overflowed() const noexcept { return overflow; }

    // How many of the bundles, from the first, the reports taken show to be described: up to
    // and including the last one reported.
    size_t described() const noexcept { return next; }

    struct Report
    {
        std::vector<juce::PluginDescription> descriptions;
        std::string error;    // where its Turtle does not parse, as the program says; empty when it parses
        double seconds = 0;   // since the report before it (or the run's start)
    };

    // True once a report taken holds a plug-in type: the program then exits with 0, else with 3.
    bool typesReported() const noexcept { return anyTypes; }

    // The report taken for the bundle at `index`; nothing when it had none.
    const std::optional<Report>& reportOf (size_t index) const { return reports.at (index); }

    const std::vector<std::string>& bundles() const noexcept { return given; }

private:
    std::vector<std::string> given;
    std::unordered_map<std::string, size_t> indexOf;
    std::vector<std::optional<Report>> reports;
    size_t next = 0;
    double lastSeconds = 0;
    size_t budget;
    bool overflow = false, anyTypes = false;
};

// The reason of an LV2 bundle whose Turtle does not parse, from where the program says it does not
// (at most a kilobyte of it, shown as text).
std::string turtleErrorReason (const std::string& error);

// True when the bundle's manifest.ttl names a dynamic manifest, or may (it spells something with
// escapes, which could hide the name), or cannot be read to tell (it is not there, not a regular
// file, too large, or unreadable). Read as text: no Turtle is parsed in the host.
bool mayHaveDynamicManifest (const std::string& bundle);

// The batches a list of bundles starts as, in order: each bundle that may have a dynamic
// manifest alone, the others in runs of at most largestBatch and longestBatchArguments bytes of
// paths, at least `jobs` of them when there are enough bundles, so that every job has work.
std::vector<std::vector<std::string>> firstBatches (const std::vector<std::string>& bundles, int jobs,
                                                     const std::function<bool (const std::string&)>& runsCode);

// As scanAll for LV2 bundles: each bundle gets `started`, then `finished` (or `cancelled`, when
// skipped on its own), from worker threads, one call at a time. `options.scanner` is
// brimvax-format-scanner. Each run has a temporary folder of its own as TMPDIR (the format writes
// one there, and leaves it when it is killed), removed once the run has ended. A skip of a bundle
// ends its batch's process at once: the bundle is not kept, those reported before it keep their
// results, and the others of the batch are scanned again in one process, without it.
void scanInBatches (const std::vector<std::string>& bundles, const QueueOptions&, ScanCancels&, const QueueCallbacks&);

} // namespace brimvax
