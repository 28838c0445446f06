#include "brimvax_ScanQueue.h"

#include "brimvax_ChildReaper.h"
#include "brimvax_Diagnosis.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace brimvax
{

void scanAll (const std::vector<std::string>& items, const QueueOptions& options, const std::atomic<bool>& stop,
              const std::function<void (const std::string&)>& started,
              const std::function<void (const std::string&, ScanResult&&)>& finished)
{
    std::mutex mutex;   // guards `next` and the callbacks
    size_t next = 0;

    const auto work = [&]
    {
        for (;;)
        {
            std::string item;

            {
                const std::lock_guard lock (mutex);

                if (stop.load() || next == items.size())
                    return;

                item = items[next++];

                if (started)
                    started (item);
            }

            const ScanRequest request { options.scanner, options.format, item, options.timeoutSeconds, options.memoryLimitBytes,
                                        options.scannerProven };
            auto result = runScan (request, &stop);

            if (result.outcome == ScanOutcome::nothingFound && request.format == "VST3" && ! options.diagnosisHelper.empty())
            {
                if (auto reason = diagnoseNothingFound (request, options.diagnosisHelper, &stop))
                    result.detail = std::move (*reason);
                else
                    result.outcome = ScanOutcome::cancelled;   // stopped: redone next run, not stored without its reason
            }
            else if (result.outcome == ScanOutcome::crashed && request.format == "VST3" && ! options.diagnosisHelper.empty()
                     && ! diagnoseCrash (request, options.diagnosisHelper, result, &stop))
            {
                result.outcome = ScanOutcome::cancelled;
            }
            else if ((result.outcome == ScanOutcome::timedOut || result.outcome == ScanOutcome::outOfMemory) && request.format == "VST3"
                     && ! options.diagnosisHelper.empty() && ! diagnoseLimit (request, options.diagnosisHelper, result, &stop))
            {
                result.outcome = ScanOutcome::cancelled;
            }

            const std::lock_guard lock (mutex);

            if (result.outcome != ScanOutcome::cancelled && finished)
                finished (item, std::move (result));
        }
    };

    const auto workers = (size_t) std::clamp (options.jobs, 1, (int) std::max<size_t> (items.size(), 1));
    std::vector<std::thread> threads;

    for (size_t i = 1; i < workers; ++i)
        threads.emplace_back (work);

    work();

    for (auto& t : threads)
        t.join();

    childReaper::endAdoptedProcesses();
}

} // namespace brimvax
