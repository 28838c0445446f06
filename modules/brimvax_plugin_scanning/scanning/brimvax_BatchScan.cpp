#include "brimvax_BatchScan.h"

#include "brimvax_ChildReaper.h"
#include "brimvax_LoadGate.h"
#include "brimvax_Lv2Manifest.h"
#include "brimvax_ReportReader.h"
#include "brimvax_RunFolder.h"
#include "brimvax_ValidUtf8.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimvax
{

BatchReports::BatchReports (std::vector<std::string> bundles, size_t totalBytes)
    : given (std::move (bundles)), reports (given.size()), budget (totalBytes)
{
    for (size_t i = 0; i < given.size(); ++i)
        indexOf.emplace (given[i], i);
}

bool BatchReports::add (const std::string& xml, double seconds)
{
    if (overflow || xml.size() > budget)
    {
        overflow = true;
        return false;
    }

    budget -= xml.size();
    auto report = parsePathReport (xml);

    if (! report)
        return false;

    const auto at = indexOf.find (report->path);

    if (at == indexOf.end() || at->second < next)
        return false;

    auto& descriptions = report->descriptions;

    if (std::any_of (descriptions.begin(), descriptions.end(), [] (const auto& d) { return d.pluginFormatName != "LV2"; }))
        return false;

    anyTypes = anyTypes || ! descriptions.empty();
    reports[at->second] = Report { std::move (descriptions), std::move (report->error), std::max (0.0, seconds - lastSeconds) };
    next = at->second + 1;
    lastSeconds = seconds;
    return true;
}

std::string turtleErrorReason (const std::string& error)
{
    constexpr size_t longest = 1024;
    // visibleText shows a character the cut went through as U+FFFD; the cut is said with an ellipsis.
    return "its Turtle does not parse: " + visibleText (error.substr (0, longest)) + (error.size() > longest ? "..." : "");
}

bool mayHaveDynamicManifest (const std::string& bundle)
{
    const auto text = readManifest (bundle);

    // Turtle may spell an IRI with escapes, which lilv reads as the characters they stand for: a
    // manifest with one may name the class without its letters.
    return ! text || text->find ("dynmanifest") != std::string::npos || text->find ("DynManifest") != std::string::npos
           || text->find ("\\u") != std::string::npos || text->find ("\\U") != std::string::npos;
}

std::vector<std::vector<std::string>> firstBatches (const std::vector<std::string>& bundles, int jobs,
                                                     const std::function<bool (const std::string&)>& runsCode)
{
    std::vector<std::vector<std::string>> batches;
    std::vector<std::string> quiet;

    for (const auto& bundle : bundles)
    {
        if (runsCode (bundle))
            batches.push_back ({ bundle });
        else
            quiet.push_back (bundle);
    }

    const auto parts = std::max<size_t> ((size_t) std::max (jobs, 1), (quiet.size() + largestBatch - 1) / largestBatch);
    const auto size = std::max<size_t> (1, (quiet.size() + parts - 1) / parts);

    // A batch also ends where its paths would pass longestBatchArguments, so that the command
    // line stays far below the system's limit whatever the paths' lengths.
    std::vector<std::string> batch;
    size_t bytes = 0;

    for (const auto& bundle : quiet)
    {
        if (! batch.empty() && (batch.size() >= size || bytes + bundle.size() + 1 > longestBatchArguments))
        {
            batches.push_back (std::move (batch));
            batch.clear();
            bytes = 0;
        }

        batch.push_back (bundle);
        bytes += bundle.size() + 1;
    }

    if (! batch.empty())
        batches.push_back (std::move (batch));

    return batches;
}

namespace
{

struct BatchRun
{
    ProcessObservation seen;
    BatchReports reports;
    std::optional<std::string> lastReport;
};

BatchRun runBatch (const std::vector<std::string>& bundles, const QueueOptions& options, const std::atomic<bool>* cancel)
{
    const RunFolder temporary;
    BatchRun run { {}, BatchReports (bundles), {} };
    ReportReader reader;
    const auto start = std::chrono::steady_clock::now();
    bool counted = false;   // a report counted since the time limit last began

    reader.onEachReport = [&] (const std::string& xml)
    {
        counted = run.reports.add (xml, std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count()) || counted;
    };

    std::vector<std::string> argv { options.scanner, "LV2" };
    argv.insert (argv.end(), bundles.begin(), bundles.end());

    ProcessLimits limits { options.timeoutSeconds, options.memoryLimitBytes };

    limits.environment = temporaryFolderEntry (temporary);
    limits.environment.insert (limits.environment.end(), options.environment.begin(), options.environment.end());

    // Each bundle has the time limit: it begins again with each report that counts.
    limits.restartsTimeLimit = [&] { return std::exchange (counted, false); };

    run.seen = runProcess (argv, limits, cancel, [&] (std::string_view bytes) { reader.feed (bytes); });
    run.lastReport = reader.report();
    return run;
}

struct Batch
{
    std::vector<std::string> bundles;
    bool begun = false;   // its bundles had their `started` call in an earlier batch
};

// What one batch's run says of each of its bundles: a result, or, for those to be scanned again,
// nothing and their place in `again`.
struct BatchOutcome
{
    std::vector<std::optional<ScanResult>> results;
    std::vector<std::vector<std::string>> again;
};

BatchOutcome judge (const BatchRun& run, const QueueOptions& options, bool stopped)
{
    const auto& bundles = run.reports.bundles();
    const auto& seen = run.seen;
    BatchOutcome outcome;
    outcome.results.resize (bundles.size());

    const auto failureOf = [&] (const std::string& bundle)
    {
        const ScanRequest request { options.scanner, "LV2", bundle, options.timeoutSeconds, options.memoryLimitBytes, options.scannerProven };
        auto result = classify (request, seen, run.lastReport);
        result.detail = visibleText (result.detail);
        return result;
    };

    // Not started: nothing is known of any bundle, and the run stops on the first of them.
    if (! seen.started)
    {
        for (size_t i = 0; i < bundles.size(); ++i)
            outcome.results[i] = failureOf (bundles[i]);

        return outcome;
    }

    // The program exits with 0 when it reported a plug-in type and 3 when it reported none: any
    // other ending, or a status that does not match what it wrote (plug-in code that exits for
    // it), is an end before the last bundle.
    const bool reported = run.reports.typesReported();
    const bool whole = seen.limitHit == LimitHit::none && ! seen.signal && ! run.reports.overflowed()
                       && ((seen.exitStatus == 0 && reported) || (seen.exitStatus == 3 && ! reported));
    const auto described = whole ? bundles.size() : run.reports.described();

    for (size_t i = 0; i < described; ++i)
    {
        ScanResult result;
        result.exitStatus = seen.exitStatus;

        const auto& report = run.reports.reportOf (i);

        // A bundle described with no plug-in type (presets alone, a plug-in's UI alone) holds
        // nothing to fail: it is kept as found with none, and scanned again only when it changes.
        if (report && (! report->descriptions.empty() || report->error.empty()))
        {
            result.outcome = ScanOutcome::found;
            result.descriptions = report->descriptions;
            result.seconds = report->seconds;
        }
        else if (report)
        {
            result.outcome = ScanOutcome::nothingFound;
            result.detail = turtleErrorReason (report->error);
            result.seconds = report->seconds;
        }
        else
        {
            result.outcome = ScanOutcome::nothingFound;
            result.detail = "no plug-in found";
        }

        outcome.results[i] = std::move (result);
    }

    const std::vector<std::string> rest (bundles.begin() + (std::ptrdiff_t) described, bundles.end());

    if (rest.empty() || stopped)
        return outcome;

    // A skip of one of them ended the run: nothing points at the others, which go again in one
    // process (the caller leaves out those skipped).
    if (seen.limitHit == LimitHit::cancelled)
    {
        outcome.again.push_back (rest);
        return outcome;
    }

    // A hang: each of the rest alone, so that it costs one time limit more, not one a halving.
    if (bundles.size() == 1)
        outcome.results[0] = failureOf (bundles[0]);
    else if (rest.size() == 1 || seen.limitHit == LimitHit::time)
        for (const auto& bundle : rest)
            outcome.again.push_back ({ bundle });
    else
        outcome.again = { { rest.begin(), rest.begin() + (std::ptrdiff_t) (rest.size() / 2) },
                          { rest.begin() + (std::ptrdiff_t) (rest.size() / 2), rest.end() } };

    return outcome;
}

} // namespace

void scanInBatches (const std::vector<std::string>& bundles, const QueueOptions& options, ScanCancels& cancels, const QueueCallbacks& callbacks)
{
    std::mutex mutex;   // guards `work`, `running` and the callbacks
    std::condition_variable changed;
    std::deque<Batch> work;
    size_t running = 0;

    for (auto& batch : firstBatches (bundles, options.jobs, mayHaveDynamicManifest))
        work.push_back ({ std::move (batch), false });

    const auto worker = [&]
    {
        std::unique_lock lock (mutex);

        for (;;)
        {
            // A stop is looked for a few times a second: nothing wakes this wait for it.
            while (work.empty() && running > 0 && ! cancels.stopped().load())
                changed.wait_for (lock, std::chrono::milliseconds (50));

            if (cancels.stopped().load() || work.empty())
                return;

            auto batch = std::move (work.front());
            work.pop_front();

            // Each bundle's own flag, tied to the run's, which a skip of any of them (or a stop)
            // sets, so that it ends the process; those skipped before their run are not given
            // to it. The run's flag outlives the end of every bundle's below.
            std::atomic<bool> runCancel { false };
            std::vector<std::string> toRun;

            for (const auto& bundle : batch.bundles)
            {
                if (! batch.begun && callbacks.started)
                    callbacks.started (bundle);

                const auto* flag = cancels.begin (bundle, &runCancel);

                if (flag->load())
                {
                    if (cancels.end (bundle) && callbacks.cancelled)
                        callbacks.cancelled (bundle);

                    continue;
                }

                toRun.push_back (bundle);
            }

            if (toRun.empty())
                continue;

            ++running;
            lock.unlock();

            const auto run = runBatch (toRun, options, &runCancel);
            auto outcome = judge (run, options, cancels.stopped().load());

            // Found means its binaries load here, checked before the lock: reading them takes a while.
            if (options.loadCheck != nullptr)
                for (size_t i = 0; i < toRun.size(); ++i)
                    if (outcome.results[i])
                        applyLv2LoadCheck (*outcome.results[i], toRun[i], *options.loadCheck);

            lock.lock();
            --running;

            // A bundle skipped on its own during the run is not kept, nor scanned again; those
            // reported before the skip keep their results.
            std::unordered_set<std::string> skipped;

            for (size_t i = 0; i < toRun.size(); ++i)
            {
                if (cancels.end (toRun[i]))
                {
                    skipped.insert (toRun[i]);

                    if (callbacks.cancelled)
                        callbacks.cancelled (toRun[i]);
                }
                else if (outcome.results[i] && outcome.results[i]->outcome != ScanOutcome::cancelled && callbacks.finished)
                {
                    callbacks.finished (toRun[i], std::move (*outcome.results[i]));
                }
            }

            for (auto again = outcome.again.rbegin(); again != outcome.again.rend(); ++again)
            {
                again->erase (std::remove_if (again->begin(), again->end(), [&] (const auto& b) { return skipped.count (b) != 0; }), again->end());

                if (! again->empty())
                    work.push_front ({ std::move (*again), true });
            }

            changed.notify_all();
        }
    };

    const auto workers = (size_t) std::clamp (options.jobs, 1, (int) std::max<size_t> (work.size(), 1));
    std::vector<std::thread> threads;

    for (size_t i = 1; i < workers; ++i)
        threads.emplace_back (worker);

    worker();

    for (auto& t : threads)
        t.join();

    childReaper::endAdoptedProcesses();
}

} // namespace brimvax
