/*
 * Runs a list of plug-in scans on a pool of threads and decides, for each scan, which callback its
 * result reaches. Both scanAll overloads feed runQueue; they differ only in where each scan's
 * cancel flag comes from (cancelFor) and whether its end was a cancel of its own (over).
 * ScanCancels keeps one Flag per item under its mutex: cancel or stopAll set it, begin hands it to
 * the scan, and end removes it and reports whether cancel set it first. Each worker takes the next
 * item, runs the scan, applies the format's load checks and diagnosis, then reports under the
 * queue's mutex.
 */
#include "brimvax_ScanQueue.h"
#include "brimvax_ValidUtf8.h"

#include "brimvax_ChildReaper.h"
#include "brimvax_Diagnosis.h"
#include "brimvax_LoadGate.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace brimvax
{

const std::atomic<bool>* ScanCancels::begin (const std::string& item, std::atomic<bool>* shared)
{
    const std::lock_guard lock (mutex);
    // operator[] creates the entry when cancel has not made one already; an entry made by cancel
    // keeps its set flag, so a scan cancelled before it began starts out cancelled.
    auto& flag = flags[item];

    if (flag == nullptr)
        flag = std::make_unique<Flag>();

    flag->shared = shared;

    // Read under the same mutex that stopAll sets `stopping` under: either this sees it, or
    // stopAll's walk reaches this flag, so no scan begun across that call escapes it.
    if (stopping.load())
        setFlag (*flag);

    return &flag->set;
}

void ScanCancels::setFlag (Flag& flag)
{
    // Must run with `mutex` held; `shared` is written too, so a process running several scans ends
    // for any one of them.
    flag.set = true;

    if (flag.shared != nullptr)
        *flag.shared = true;
}

bool ScanCancels::end (const std::string& item)
{
    const std::lock_guard lock (mutex);
    const auto f = flags.find (item);

    // An item that was never begun nor cancelled counts as not cancelled alone.
    if (f == flags.end())
        return false;

    const bool alone = f->second->alone;
    flags.erase (f);
    return alone;
}

void ScanCancels::cancel (const std::string& item)
{
    const std::lock_guard lock (mutex);
    // A cancel for an item not begun yet leaves an entry that begin picks up and end later
    // removes.
    auto& flag = flags[item];

    if (flag == nullptr)
        flag = std::make_unique<Flag>();

    // Only the first setter decides: a flag already set by stopAll stays not alone, so that scan
    // gets no `cancelled` call.
    if (! flag->set.load())
        flag->alone = true;

    setFlag (*flag);
}

void ScanCancels::stopAll()
{
    const std::lock_guard lock (mutex);
    stopping = true;

    for (auto& [_, flag] : flags)
        setFlag (*flag);
}

namespace
{

// The queue itself: `cancelFor` gives each scan the flag that ends it, `over` that it is over.
void runQueue (const std::vector<std::string>& items, const QueueOptions& options, const std::atomic<bool>& stop,
               const std::function<const std::atomic<bool>* (const std::string&)>& cancelFor,
               const std::function<bool (const std::string&)>& over,
               const QueueCallbacks& callbacks)
{
    std::mutex mutex;   // guards `next` and the callbacks
    size_t next = 0;

    const auto work = [&]
    {
        for (;;)
        {
            std::string item;
            const std::atomic<bool>* cancel = nullptr;

            {
                const std::lock_guard lock (mutex);

                // Checked before each item, so once stopped, the items not yet taken get no call
                // at all.
                if (stop.load() || next == items.size())
                    return;

                item = items[next++];
                // cancelFor and `started` run under the lock, so `started` calls never overlap and
                // come in the queue's order.
                cancel = cancelFor (item);

                if (callbacks.started)
                    callbacks.started (item);
            }

            ScanResult result;
            // Stays cancelled when the flag was already set, in which case the scan never runs.
            result.outcome = ScanOutcome::cancelled;
            const ScanRequest request { options.scanner, options.format, item, options.timeoutSeconds, options.memoryLimitBytes,
                                        options.scannerProven, options.environment };

            if (! cancel->load())
                result = runScan (request, cancel);

            const bool checksLoading = options.loadCheck != nullptr && request.format == "VST3";

            // A VST3 bundle that found nothing has its binary checked before diagnosis; a bundle
            // that the check ends as cannotLoad skips the diagnosis.
            if (checksLoading && result.outcome == ScanOutcome::nothingFound)
                applyLoadCheck (result, item, *options.loadCheck);

            // LADSPA's library check runs whatever the outcome, before the diagnosis below.
            if (options.loadCheck != nullptr && request.format == "LADSPA")
                applyLibraryLoadCheck (result, item, *options.loadCheck);

            // The formats whose steps the diagnosis helper takes again, to say why one gave nothing,
            // or where it crashed or hung.
            const bool takesStepsAgain = request.format == "VST3" || request.format == "LADSPA";

            // A LADSPA library's loading is checked first: one that cannot load is cannotLoad by now.
            if (result.outcome == ScanOutcome::nothingFound && takesStepsAgain && ! options.diagnosisHelper.empty())
            {
                if (auto reason = diagnoseNothingFound (request, options.diagnosisHelper, cancel))
                    result.detail = std::move (*reason);
                else
                    result.outcome = ScanOutcome::cancelled;   // stopped: redone next run, not stored without its reason
            }
            else if (result.outcome == ScanOutcome::crashed && takesStepsAgain && ! options.diagnosisHelper.empty()
                     && ! diagnoseCrash (request, options.diagnosisHelper, result, cancel))
            {
                result.outcome = ScanOutcome::cancelled;
            }
            else if ((result.outcome == ScanOutcome::timedOut || result.outcome == ScanOutcome::outOfMemory) && takesStepsAgain
                     && ! options.diagnosisHelper.empty() && ! diagnoseLimit (request, options.diagnosisHelper, result, cancel))
            {
                result.outcome = ScanOutcome::cancelled;
            }

            // Found and crashed VST3 results are checked here, after any crash diagnosis has
            // filled in its detail.
            if (checksLoading && (result.outcome == ScanOutcome::found || result.outcome == ScanOutcome::crashed))
                applyLoadCheck (result, item, *options.loadCheck);

            // The reason is built from names and messages the plug-in chose: shown, it hides nothing.
            result.detail = visibleText (result.detail);

            // Called outside the lock; with ScanCancels this erases the item's flag, so `cancel`
            // is not used after it.
            const bool alone = over (item);
            const std::lock_guard lock (mutex);

            // A cancelled result reaches `cancelled` only when cancel (item) ended it alone; one
            // ended by a stop gets no call.
            if (result.outcome != ScanOutcome::cancelled)
            {
                if (callbacks.finished)
                    callbacks.finished (item, std::move (result));
            }
            else if (alone && callbacks.cancelled)
            {
                callbacks.cancelled (item);
            }
        }
    };

    // At least one worker and at most one per item: jobs 8 with 3 items gives 3, jobs 0 gives 1,
    // and no items still gives 1, which returns at once.
    const auto workers = (size_t) std::clamp (options.jobs, 1, (int) std::max<size_t> (items.size(), 1));
    std::vector<std::thread> threads;

    for (size_t i = 1; i < workers; ++i)
        threads.emplace_back (work);

    // The calling thread is one of the workers, so only workers - 1 threads are spawned.
    work();

    for (auto& t : threads)
        t.join();

    // Runs only after every worker has joined.
    childReaper::endAdoptedProcesses();
}

} // namespace

void scanAll (const std::vector<std::string>& items, const QueueOptions& options, const std::atomic<bool>& stop,
              const std::function<void (const std::string&)>& started,
              const std::function<void (const std::string&, ScanResult&&)>& finished)
{
    // Every scan shares `stop` as its flag and none ends alone, so `cancelled` is never called.
    runQueue (items, options, stop, [&stop] (const std::string&) { return &stop; }, [] (const std::string&) { return false; },
              { started, finished, {} });
}

void scanAll (const std::vector<std::string>& items, const QueueOptions& options, ScanCancels& cancels, const QueueCallbacks& callbacks)
{
    // ScanCancels gives each scan its own flag, and through end reports whether the scan was
    // cancelled alone.
    runQueue (items, options, cancels.stopped(), [&cancels] (const std::string& item) { return cancels.begin (item); },
              [&cancels] (const std::string& item) { return cancels.end (item); }, callbacks);
}

} // namespace brimvax
