#pragma once

// A LibraryScan on a thread of its own, its news handed to the message thread: what the engine's
// workers report is queued and delivered in batches, so that a library of thousands of quick
// scans costs the message thread one wake-up per batch, not one per scan.

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>
#include <juce_events/juce_events.h>

#include <memory>
#include <mutex>
#include <thread>
#include <variant>

namespace brimvax
{

class BackgroundScan : private juce::AsyncUpdater,
                       private LibraryScan::Listener
{
public:
    // Called on the message thread, in the order the engine reported.
    struct Events
    {
        virtual ~Events() = default;
        virtual void scanPlanned (size_t toScan, size_t unchanged) = 0;
        virtual void scanStarted (const std::string& file) = 0;
        virtual void scanFinished (const std::string& file, const ScanResult&) = 0;
        virtual void scanSkipped (const std::string& file) = 0;
        virtual void libraryScanEnded (const LibraryScan::Result&) = 0;
    };

    explicit BackgroundScan (Events&);

    // Stops a running scan and waits for it: the engine kills its scanners and keeps what finished.
    ~BackgroundScan() override;

    // Starts a scan unless one runs; false when one does.
    bool start (LibraryScanOptions);

    bool isRunning() const { return running; }

    // Stops the whole scan, or ends one plug-in's scan; both return at once.
    void stop();
    void skip (const std::string& file);

private:
    struct Planned  { size_t toScan, unchanged; };
    struct Started  { std::string file; };
    struct Finished { std::string file; ScanResult result; };
    struct Skipped  { std::string file; };
    struct Ended    { LibraryScan::Result result; };
    using Event = std::variant<Planned, Started, Finished, Skipped, Ended>;

    void planned (size_t toScan, size_t unchanged) override;
    void scanStarted (const std::string&) override;
    void scanFinished (const std::string&, const ScanResult&) override;
    void scanSkipped (const std::string&) override;
    void post (Event&&);
    void handleAsyncUpdate() override;
    void join();

    Events& events;
    std::unique_ptr<LibraryScan> scan;
    std::thread thread;
    bool running = false;   // message thread only: from start() until Ended is delivered

    std::mutex mutex;       // guards queue
    std::vector<Event> queue;
};

} // namespace brimvax
