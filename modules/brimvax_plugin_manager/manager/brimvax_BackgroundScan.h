#pragma once

// A LibraryScan on a thread of its own, its news handed to the message thread: what the engine's
// workers report is queued and delivered in batches, so that a library of thousands of quick
// scans costs the message thread one wake-up per batch, not one per scan.

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>
#include <juce_events/juce_events.h>

#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

namespace brimvax
{

class BackgroundScan : private juce::AsyncUpdater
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

    // Stops a running scan and waits for it a little (the engine kills its scanners and keeps
    // what finished). A scan that has not ended by then (a scanner stuck in the kernel, an
    // escaped process holding its pipes) ends in the background, on its own thread, within the
    // engine's own bounded waits: nothing it does afterwards reaches the Events.
    ~BackgroundScan() override;

    // Starts a scan unless one runs; false when one does.
    bool start (LibraryScanOptions);

    bool isRunning() const { return running; }

    // Stops the whole scan, or ends one plug-in's scan; both return at once.
    void stop();
    void skip (const std::string& file);

    // How long the destructor waits for a stopped scan before leaving it to end in the background.
    static constexpr int endWaitMs = 700;

private:
    struct Planned  { size_t toScan, unchanged; };
    struct Started  { std::string file; };
    struct Finished { std::string file; ScanResult result; };
    struct Skipped  { std::string file; };
    struct Ended    { LibraryScan::Result result; };
    using Event = std::variant<Planned, Started, Finished, Skipped, Ended>;

    // One run: the engine, its thread's queue of news, and whether the thread has finished. Shared
    // by the thread and this object, so that a run left to end in the background keeps what it
    // uses alive, and finds no one to tell.
    struct Run : LibraryScan::Listener
    {
        void planned (size_t toScan, size_t unchanged) override;
        void scanStarted (const std::string&) override;
        void scanFinished (const std::string&, const ScanResult&) override;
        void scanSkipped (const std::string&) override;
        void post (Event&&);

        std::unique_ptr<LibraryScan> scan;
        std::mutex mutex;                 // guards the three below
        std::condition_variable endedChanged;
        BackgroundScan* owner = nullptr;  // null once the owner has gone
        std::vector<Event> queue;
        bool ended = false;
    };

    void handleAsyncUpdate() override;
    void join();

    Events& events;
    std::shared_ptr<Run> current;
    std::thread thread;
    bool running = false;   // message thread only: from start() until Ended is delivered
};

} // namespace brimvax
