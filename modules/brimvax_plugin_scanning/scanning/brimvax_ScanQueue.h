#pragma once

// Scans many plug-ins, at most N scanner processes at once.

#include "brimvax_LoadCheck.h"
#include "brimvax_ScanProcess.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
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
    std::vector<std::string> environment = {};   // entries ("NAME=value") every scanner gets in place of the host's
    LoadCheck* loadCheck = nullptr;     // VST3: proves that the binaries of bundles described without loading them, and of those
                                        // that failed to load, can load (brimvax_LoadGate.h); LADSPA: the libraries that gave
                                        // nothing; LV2: the plug-ins' binaries of each bundle found; null: no check
};

// Calls `started` as each scan begins and `finished` as it ends, from worker threads, one call
// at a time. Returns when every plug-in is done, or, once `stop` is true, when the running scans
// have been killed; plug-ins not begun by then get no call. With a diagnosis helper, a scan that
// found nothing is followed by its diagnosis, whose reason becomes the result's detail; one that
// crashed, timed out or ran out of memory, by the helper's run of its steps (brimvax_Diagnosis.h).
// With a load check, a bundle whose binary cannot load ends as cannotLoad; one that found nothing
// is checked before its diagnosis, which a binary that cannot load does not need.
void scanAll (const std::vector<std::string>& filesOrIdentifiers, const QueueOptions&, const std::atomic<bool>& stop,
              const std::function<void (const std::string&)>& started,
              const std::function<void (const std::string&, ScanResult&&)>& finished);

// The cancel flags of one queue's scans: each scan has one of its own, so that one scan can be
// ended alone (cancel) while stopAll ends them all, and every scan that would begin after it.
// Thread-safe; each call costs a lookup in the scans running or asked to end, never a walk of
// the queue.
class ScanCancels
{
public:
    // The flag for the scan of `item` that begins now, valid until end (item): already set when
    // the item was cancelled before it began, or everything was stopped. `shared`, when given, is
    // set too whenever this flag is set from now until end (item): the flag of a process that runs
    // several scans, so that it ends for any of them. It must outlive end (item).
    const std::atomic<bool>* begin (const std::string& item, std::atomic<bool>* shared = nullptr);

    // The scan of `item` is over; true when it was cancelled on its own (not by stopAll).
    bool end (const std::string& item);

    // Ends the scan of `item` now, or as soon as it begins.
    void cancel (const std::string& item);

    // Ends every scan, and every scan that begins after this call.
    void stopAll();

    // Set once stopAll was called: for waits that belong to no one scan (the probe).
    const std::atomic<bool>& stopped() const noexcept { return stopping; }

private:
    struct Flag
    {
        std::atomic<bool> set { false };
        bool alone = false;   // set by cancel (item)
        std::atomic<bool>* shared = nullptr;
    };

    static void setFlag (Flag&);   // with `mutex` held

    std::mutex mutex;   // guards `flags`
    std::atomic<bool> stopping { false };
    std::unordered_map<std::string, std::unique_ptr<Flag>> flags;
};

struct QueueCallbacks
{
    std::function<void (const std::string&)> started;
    std::function<void (const std::string&, ScanResult&&)> finished;
    std::function<void (const std::string&)> cancelled;   // a scan ended by ScanCancels::cancel: no result
};

// The same with a flag for each scan: a scan cancelled on its own gets the `cancelled` call and
// no result; the others go on. Once `cancels.stopAll()` is called, it returns as above. A scan
// cancelled before it begins is not started.
void scanAll (const std::vector<std::string>& filesOrIdentifiers, const QueueOptions&, ScanCancels& cancels,
              const QueueCallbacks&);

} // namespace brimvax
