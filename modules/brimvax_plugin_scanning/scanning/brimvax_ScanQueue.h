#pragma once

// Scans many plug-ins, at most N scanner processes at once.

#include "brimvax_ScanProcess.h"

#include <atomic>
#include <functional>
#include <string>
#include <vector>

namespace brimvax
{

struct QueueOptions
{
    std::string scanner;
    std::string format = "VST3";
    double timeoutSeconds = 30;
    juce::int64 memoryLimitBytes = defaultMemoryLimitBytes;   // resident memory of each scan, its processes summed; 0 = none
    int jobs = 1;
    std::string diagnosisHelper = {};   // brimvax-diagnose, run to say why a plug-in gave nothing; empty = no diagnosis
    bool scannerProven = false;         // the scanner passed probeScanner for the format: see ScanRequest
};

// Calls `started` as each scan begins and `finished` as it ends, from worker threads, one call
// at a time. Returns when every plug-in is done, or, once `stop` is true, when the running scans
// have been killed; plug-ins not begun by then get no call. With a diagnosis helper, a scan that
// found nothing is followed by its diagnosis, whose reason becomes the result's detail; one that
// crashed, timed out or ran out of memory, by the helper's run of its steps (brimvax_Diagnosis.h).
void scanAll (const std::vector<std::string>& filesOrIdentifiers, const QueueOptions&, const std::atomic<bool>& stop,
              const std::function<void (const std::string&)>& started,
              const std::function<void (const std::string&, ScanResult&&)>& finished);

} // namespace brimvax
