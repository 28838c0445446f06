#pragma once

// The LibraryScans of one scan a user started (one per format, one after the other) on a thread of
// their own, their news handed to the message thread: what the engine's workers report is queued
// and delivered in batches, so that a library of thousands of quick scans costs the message
// thread one wake-up per batch, not one per scan.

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
    // What each format's run did, in the order they ran.
    using Results = std::vector<std::pair<std::string, LibraryScan::Result>>;

    // Called on the message thread, in the order the engine reported, each naming the format of
    // the run that reported it; the end once, after the last run.
    struct Events
    {
        virtual ~Events() = default;
        virtual void scanPlanned (const std::string& format, size_t toScan, size_t unchanged) = 0;
        virtual void scanStarted (const std::string& format, const std::string& file) = 0;
        virtual void scanFinished (const std::string& format, const std::string& file, const ScanResult&) = 0;
        virtual void scanSkipped (const std::string& format, const std::string& file) = 0;
        virtual void libraryScanEnded (const Results&) = 0;
    };

    explicit BackgroundScan (Events&);

    // Stops a running scan and waits for it a little (the engine kills its scanners and keeps
    // what finished). A scan that has not ended by then (a scanner stuck in the kernel, an
    // escaped process holding its pipes) ends in the background, on its own thread, within the
    // engine's own bounded waits: nothing it does afterwards reaches the Events.
    ~BackgroundScan() override;

    // Starts the runs (one per format) unless a scan runs; false when one does.
    bool start (std::vector<LibraryScanOptions>);

    bool isRunning() const { return running; }

    // Stops the whole scan (the run going on, and the runs after it do not start), or ends one
    // plug-in's scan; both return at once.
    void stop();
    void skip (const std::string& file);

    // How long the destructor waits for a stopped scan before leaving it to end in the background.
    static constexpr int endWaitMs = 700;

private:
    struct Planned  { std::string format; size_t toScan, unchanged; };
    struct Started  { std::string format, file; };
    struct Finished { std::string format, file; ScanResult result; };
    struct Skipped  { std::string format, file; };
    struct Ended    { Results results; };
    using Event = std::variant<Planned, Started, Finished, Skipped, Ended>;

    // The runs: the engine's, each in turn, their thread's queue of news, and whether the thread
    // has finished. Shared by the thread and this object, so that runs left to end in the
    // background keep what they use alive, and find no one to tell.
    struct Run : LibraryScan::Listener
    {
        void planned (size_t toScan, size_t unchanged) override;
        void scanStarted (const std::string&) override;
        void scanFinished (const std::string&, const ScanResult&) override;
        void scanSkipped (const std::string&) override;
        void post (Event&&);

        void runAll();
        void stop();
        void skip (const std::string& file);

        std::vector<LibraryScanOptions> options;
        std::string format;               // of the run going on: the worker thread's
        std::mutex mutex;                 // guards the five below
        std::shared_ptr<LibraryScan> scan;   // the run going on
        bool stopped = false;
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
