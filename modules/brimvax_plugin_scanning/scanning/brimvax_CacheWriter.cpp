#include "brimvax_CacheWriter.h"

#include <chrono>

#include <sys/stat.h>
#include <unistd.h>

namespace brimvax
{

CacheWriter::CacheWriter (ScanCache& c, const juce::File& file, std::function<void()> errorCallback, const std::atomic<bool>* stopFlag)
    : cache (c), cacheFile (file), onError (std::move (errorCallback)), stop (stopFlag)
{
    thread = std::thread ([this] { run(); });
}

CacheWriter::~CacheWriter()
{
    std::string ignored;
    finish (ignored);
}

void CacheWriter::record (const std::string& file, const Fingerprint& before, ScanResult&& result)
{
    const std::lock_guard lock (mutex);
    pending.push_back ({ file, before, std::move (result) });
    wake.notify_one();
}

void CacheWriter::openJournal (std::string& error)
{
    // The journal holds what the cache holds: it gets the cache file's permission bits.
    struct stat s {};
    const auto mode = ::stat (cacheFile.getFullPathName().toRawUTF8(), &s) == 0 ? (mode_t) (s.st_mode & 07777) : (mode_t) 0644;

    if (createFolders (cacheFile.getParentDirectory().getFullPathName().toStdString(), error))
        journal.open (journalFileFor (cacheFile).getFullPathName().toStdString(), mode, error);
}

void CacheWriter::run()
{
    using Clock = std::chrono::steady_clock;

    // Each batch is written at once, so that a killed run keeps it; flushing it to the disk
    // (for a machine that loses power) is a costly call on a virtual disk and is done at most
    // this often, or when the writer stops.
    constexpr auto flushInterval = std::chrono::milliseconds (100);

    std::vector<Pending> batch;
    std::string bytes, error;
    auto lastFlush = Clock::time_point();
    bool unflushed = false;

    const auto failed = [this] (const std::string& why)
    {
        bool first = false;

        {
            const std::lock_guard lock (mutex);
            first = writeError.empty();

            if (first)
                writeError = why;
        }

        if (first && onError)
            onError();
    };

    const auto flush = [&]
    {
        if (unflushed && ! journal.flush (error))
            failed (error);

        unflushed = false;
        lastFlush = Clock::now();
    };

    for (;;)
    {
        {
            std::unique_lock lock (mutex);
            const auto ready = [this] { return stopping || ! pending.empty(); };

            if (unflushed)
                wake.wait_until (lock, lastFlush + flushInterval, ready);
            else
                wake.wait (lock, ready);

            if (pending.empty())
            {
                const bool stop = stopping;
                lock.unlock();
                flush();

                if (stop)
                    return;

                continue;
            }

            batch.swap (pending);
        }

        // What came while the last batch was being written goes to the journal with one write.
        bytes.clear();

        for (auto& p : batch)
        {
            cache.record (p.file, p.before, std::move (p.result));
            bytes += journalRecord (cache.entryText (p.file));
        }

        batch.clear();

        // Opened with the first record, so that a run that scans nothing touches no disk.
        if (! journal.isOpen() && ! triedOpening)
        {
            triedOpening = true;
            openJournal (error);
        }

        // Once the journal fails, results still reach the cache in memory and the final save.
        if (! journal.isOpen() || ! journal.append (bytes, error))
        {
            failed (error);
            continue;
        }

        unflushed = true;

        if (Clock::now() >= lastFlush + flushInterval)
            flush();
    }
}

bool CacheWriter::finish (std::string& error)
{
    if (! finished)
    {
        {
            const std::lock_guard lock (mutex);
            stopping = true;
            wake.notify_one();
        }

        thread.join();
        finished = true;

        // Saved even when the journal failed: the results reached the cache in memory, and then
        // not to be stopped either. A save stopped part way keeps the journal.
        const bool stoppedBefore = stop != nullptr && stop->load();
        std::string saveError;
        const bool saved = ! (cache.modified || ! cacheFile.existsAsFile())
                           || cache.save (cacheFile, saveError, stoppedBefore || ! writeError.empty() ? nullptr : stop);

        // A journal that outlives the save (were the run killed between the two) holds nothing
        // the cache does not, and folding it in again changes nothing.
        if (saved && triedOpening && unlink (journalFileFor (cacheFile).getFullPathName().toRawUTF8()) == 0)
            syncFolder (cacheFile.getParentDirectory().getFullPathName().toStdString());

        finishError = writeError;

        if (! saved)
            finishError += (finishError.empty() ? "" : "; ") + saveError;
    }

    error = finishError;
    return finishError.empty();
}

} // namespace brimvax
