#pragma once

// The manager's folders watched while it is open: what a FolderWatcher sees is gathered on the
// message thread, and once it has settled (ChangeSettling) one scan of the folders for what is
// new or changed is started, through the manager's own scans; a change seen while any scan runs
// gets one more scan after it. What such a scan found is told as WatchNews. Nothing runs while
// nothing changes: no timer but the one to a pending change's settling time.

#include "brimvax_ChangeSettling.h"
#include "brimvax_FolderWatcher.h"
#include "brimvax_WatchNews.h"

#include <juce_events/juce_events.h>

#include <functional>
#include <map>
#include <mutex>

namespace brimvax
{

class WatchedScans : private FolderWatcher::Listener,
                     private juce::AsyncUpdater,
                     private juce::Timer
{
public:
    WatchedScans() = default;
    ~WatchedScans() override;

    // Starts the scan of the folders for what is new or changed; false when it cannot start now
    // (another scan runs): it is asked again when that one has ended.
    std::function<bool()> startScan;

    // Why the folders are polled rather than watched, for the status line.
    std::function<void (const juce::String&)> showNote;

    // Watches these folders (of each format) from now on (nothing, with none); the same folders
    // again change nothing.
    void watch (const FolderWatcher::FoldersByFormat&, FolderWatcher::Options = {});
    bool isWatching() const { return watcher != nullptr; }
    bool isPolling() const { return watcher != nullptr && watcher->isPolling(); }

    // From the manager's scans, any of them: a bundle scanned (before it is shown; `wasListed`:
    // the list held it before), and the end of a scan with the caches (one a format) it had
    // before and after (`after` null when that format's run stopped before loading it). The end
    // gives what a watched scan found (empty for other scans, for one cancelled, and when it
    // found nothing), and starts a pending scan soon.
    using CachesBeforeAndAfter = std::vector<std::pair<const ScanCache*, const ScanCache*>>;
    void scanStarted (const std::string& file);
    void scanFinished (const std::string& file, bool wasListed, const ScanResult&);
    juce::String scanEnded (const CachesBeforeAndAfter&, bool cancelled);

private:
    void folderChanged (const std::string&) override;
    void watchingByPoll (const std::string&) override;
    void handleAsyncUpdate() override;
    void timerCallback() override;
    void checkSoon (std::int64_t dueAt);
    bool isOwnChange (const std::string& what, std::int64_t when);
    static std::int64_t nowMs();

    // A plug-in may write into its own bundle as it is scanned: a change seen during its scan (or
    // just after) gets one more scan, not one after each scan, which would never end.
    struct OwnScan
    {
        bool running = true;
        std::int64_t until = 0;   // once ended: its changes are its own until then
        int rescans = 0;          // scans since that its own changes asked for
    };

    static constexpr std::int64_t ownChangeMs = 2000;
    std::map<std::string, OwnScan> ownScans;   // bundles as the scans spell them

    std::unique_ptr<FolderWatcher> watcher;
    FolderWatcher::FoldersByFormat watched;   // as given to it
    ChangeSettling settling;
    std::optional<WatchNews> news;   // while a watched scan runs

    std::mutex mutex;   // guards the two below, written by the watcher's thread
    std::map<std::string, std::int64_t> incoming;   // changes not yet handed to `settling`, each with when it was last seen
    std::string pollReason;
};

} // namespace brimvax
