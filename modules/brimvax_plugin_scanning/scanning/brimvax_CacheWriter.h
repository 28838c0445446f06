#pragma once

// Records finished scans in a ScanCache on a thread of its own, so that no scan waits for the
// disk: each result is applied to the cache and appended to the cache's journal as one record
// (several with one write when they come faster than they are written), flushed to the disk
// within a tenth of a second, and at the end the cache file is saved whole and the journal
// removed. A run killed at any moment loses no result whose record was written; the next run's
// ScanCache::load folds the journal in.

#include "brimvax_Fingerprint.h"
#include "brimvax_Journal.h"
#include "brimvax_ScanCache.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brimvax
{

class CacheWriter
{
public:
    // Journals to a file beside `cacheFile`, opened with the first record. `cache` belongs to the writer until finish() returns:
    // nobody else may touch it meanwhile. `onError` is called (from the writer's thread) once the
    // journal cannot be written, so that the run can stop instead of losing results.
    // `stop`, when given, is looked at by the save at the end: see finish().
    CacheWriter (ScanCache& cache, const juce::File& cacheFile, std::function<void()> onError = {}, const std::atomic<bool>* stop = nullptr);
    ~CacheWriter();
    CacheWriter (const CacheWriter&) = delete;
    CacheWriter& operator= (const CacheWriter&) = delete;

    // Hands a finished scan to the writer; takes constant time and does no I/O. `before` is the
    // file's fingerprint taken before its scan began.
    void record (const std::string& file, const Fingerprint& before, ScanResult&&);

    // Waits for every record to be written, then saves the cache (when anything changed or there
    // is no cache file yet) and removes the journal. False, with `error`, if a record could not be
    // journalled or the cache not saved; the journal is then kept for the next run. A stop that
    // comes while the cache is being saved ends the save, which leaves the cache file as it was
    // and keeps the journal, whole and flushed, for the next run to fold in (not an error); a
    // stop that came before it (during the scans) lets it save what finished.
    bool finish (std::string& error);

private:
    struct Pending
    {
        std::string file;
        Fingerprint before;
        ScanResult result;
    };

    void run();
    void openJournal (std::string& error);

    ScanCache& cache;
    const juce::File cacheFile;
    const std::function<void()> onError;
    const std::atomic<bool>* const stop;
    JournalFile journal;     // used by the writer's thread only
    bool triedOpening = false;

    std::mutex mutex;   // guards pending, stopping and writeError
    std::condition_variable wake;
    std::vector<Pending> pending;
    bool stopping = false, finished = false;
    std::string writeError, finishError;
    std::thread thread;
};

} // namespace brimvax
