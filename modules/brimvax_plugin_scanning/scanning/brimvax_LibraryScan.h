#pragma once

// One scan of a plug-in library of one format, from start to end: takes the cache's lock, loads
// the cache, finds the plug-ins, decides which to scan, probes the scanner, scans them several at
// once (each finished scan journalled on the cache writer's thread), and saves the cache.
// brimvax-scan and the plug-in manager both scan through this class, one run per format. VST3
// bundles, Audio Units and LADSPA libraries get a process each; LV2 bundles are described many to
// a process (brimvax_BatchScan.h).

#include "brimvax_ChildProcess.h"
#include "brimvax_ScanCache.h"
#include "brimvax_ScanOutcome.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvax
{

// Which of the plug-ins found a run scans.
enum class ScanScope
{
    newOrChanged,   // those the cache does not know, or whose fingerprint changed (with retryFailed: and those that failed)
    these,          // exactly LibraryScanOptions::files, whatever the cache says
    failed,         // only those that the cache holds as failures, changed or not
    everything      // every plug-in found, whatever the cache says
};

struct LibraryScanOptions
{
    std::string format = "VST3";          // VST3, AudioUnit (macOS), LV2 or LADSPA
    std::vector<std::string> paths;       // bundles (or LADSPA libraries) or folders; empty: the format's standard folders
    juce::File scanner;                   // Brimvax_Scanner
    juce::File formatScanner;             // brimvax-format-scanner, for LV2 and LADSPA; juce::File(): the one beside `scanner`
    juce::File cacheFile;                 // a default file (defaultCacheFileFor (format)) when it is juce::File()
    int jobs = 1;
    double timeoutSeconds = 30;
    juce::int64 memoryLimitBytes = defaultMemoryLimitBytes;   // 0: none
    ScanScope scope = ScanScope::newOrChanged;
    std::vector<std::string> files;       // with `these`: the bundles (or identifiers) to rescan, in place of `paths`
    bool retryFailed = false;             // with newOrChanged: failed ones too (brimvax-scan --retry-failed)
    bool pathsOnly = false;               // run() checks the options, the cache and `paths` as a run does, then returns:
                                          // a usage error for a path it would refuse; nothing is scanned or saved
};

class LibraryScan
{
public:
    // Called from the thread that called run() (warned, planned) and from the engine's worker
    // threads (the scan calls), one call at a time. Keep them short: a scan's call holds up the
    // start of the next scans.
    struct Listener
    {
        virtual ~Listener() = default;

        // A warning as it arises (a folder that cannot be read, a cache moved aside, ...): the
        // same text as in Result::warnings, in the same order, all of them before planned().
        virtual void warned (const std::string& /*warning*/) {}

        // The plan: `toScan` scans will be started (unless the run is stopped), `unchanged`
        // plug-ins found are left as the cache has them.
        virtual void planned (size_t /*toScan*/, size_t /*unchanged*/) {}

        virtual void scanStarted (const std::string& /*file*/) {}

        // A scan ended with this result. Results that say nothing of the plug-in (the scanner
        // could not be started) come here too, and stop the run; they are not kept.
        virtual void scanFinished (const std::string& /*file*/, const ScanResult&) {}

        // A scan ended by skip(): it is not kept, and the next run scans the file again.
        virtual void scanSkipped (const std::string& /*file*/) {}

        // A scan ended by stop() (or by the run stopping for another reason) gets neither call.
    };

    // What the run did. What the cache holds after it is in `cache` (and in the cache file).
    struct Result
    {
        std::vector<std::string> warnings;   // folders that could not be read, cache moved aside, ...
        std::string usageError;              // a path that is neither bundle nor folder (or a format this platform lacks): nothing was scanned
        std::string stopReason;              // the run could not go on (no usable scanner, cache locked or refused, the scanner failed its probe or could not start)
        std::string cacheError;              // results could not be kept (the journal or the cache file could not be written)
        bool stopped = false;                // stop() was called
        bool lockedElsewhere = false;        // the stopReason is another process holding the cache's lock
        std::vector<std::string> listed;     // the files this run is about: the plug-ins found, then the names that cannot be opened
        size_t scanned = 0;                  // scans kept in the cache
        size_t unchanged = 0;                // plug-ins found and left alone (unchanged, or outside the scope)
        size_t removed = 0;                  // bundles the cache listed (found or failed) that are gone: forgotten
        std::string lockHolder;              // with lockedElsewhere: who holds it, "brimvax-scan (pid 1234)" or "another program"

        // The cache as the run left it; empty when the run stopped before loading it (no usable
        // scanner, cache locked or refused). With a usageError it is loaded but nothing was planned.
        std::optional<ScanCache> cache;
    };

    explicit LibraryScan (LibraryScanOptions, Listener* = nullptr);
    ~LibraryScan();
    LibraryScan (const LibraryScan&) = delete;
    LibraryScan& operator= (const LibraryScan&) = delete;

    // Blocks until the run is over. Holds the cache's lock (FILE.lock) from its start until it
    // returns; another process holding it gives a stopReason naming the cache. `alsoStopWhen`,
    // when given, is watched (a few times a second) as if stop() were called once it is true: a
    // signal handler can set it. One run per object.
    Result run (const std::atomic<bool>* alsoStopWhen = nullptr);

    // Thread-safe, from anywhere but a signal handler, before or during run(): ends the run within
    // a fraction of a second at any stage (the walk of the folders, the fingerprints, the probe,
    // the scans: running ones are ended at once, no more start); what finished is kept. A stop
    // while the cache is being saved ends the save, leaving the journal for the next run.
    void stop();

    // Thread-safe, from anywhere but a signal handler: ends the scan of `file` at once (or, when
    // it has not begun, makes it end as it begins) while the others go on. It is not kept in
    // the cache, neither as a failure nor otherwise (a file scanned before keeps its entry), and
    // is scanned again by the next run. Costs a lookup in the running scans, whatever the size
    // of the library.
    void skip (const std::string& file);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// The cache a format's runs use when given none: $XDG_CACHE_HOME/brimvax/scan-FORMAT.xml, else
// ~/.cache/brimvax/scan-FORMAT.xml (~/Library/Caches/brimvax/... on macOS).
juce::File defaultCacheFileFor (const std::string& format);

// Why `scanner` cannot be run ("no usable scanner at PATH"), empty when it can.
std::string scannerProblem (const juce::File& scanner);

} // namespace brimvax
