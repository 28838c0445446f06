#pragma once

// Watches the folders a manager scans (of every format), and says which bundle or library in them
// was added, changed or removed, as the system tells it: inotify on Linux (JUCE has no watcher of its own), FSEvents on
// macOS. Where neither can be had (no inotify instance left, its watches used up, another
// system), a slow poll of the bundles' fingerprints, the same ones a scan compares, takes its
// place, and the listener is told why. A folder that is not there yet (~/.vst3 before anything
// was installed) is noticed when it is made: its nearest existing parent is watched meanwhile.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvax
{

// True for the name of a plug-in file of a format the manager lists: a VST3 bundle (".vst3"), an
// LV2 bundle (".lv2") or a LADSPA library (".so"), with something before the ending.
bool hasPluginFileName (const std::string& name);

// What a change of `path` is news of, for the folders watched: the bundle or library it is in or
// is (the first name below the folder that has such a name, so that vendor folders are seen
// through), or a watched folder itself; nothing for what is neither (a file beside the bundles, a
// vendor folder with no bundle in it yet, a path outside the folders). Plain text: nothing is
// looked up.
std::optional<std::string> bundleOfChange (const std::string& path, const std::vector<std::string>& folders);

class FolderWatcher
{
public:
    struct Listener
    {
        virtual ~Listener() = default;

        // On the watcher's thread: news of a bundle or folder, as bundleOfChange gives it (a
        // folder also when too much changed at once to tell what). Bursts come as one call per
        // bundle.
        virtual void folderChanged (const std::string& bundleOrFolder) = 0;

        // On the watcher's thread, at most once: the system's events cannot be had (or no longer
        // can), and the folders are polled from now on; `why` says why, in words.
        virtual void watchingByPoll (const std::string& why) = 0;
    };

    struct Options
    {
        int pollMs = 15000;       // how often a poll looks
        bool pollOnly = false;    // poll without trying the system's events
        size_t maxWatches = 0;    // inotify: at most this many watches (0: half of what the system lets a user have); past it, a poll
    };

    using FoldersByFormat = std::map<std::string, std::vector<std::string>>;

    // Watches each format's folders (the folders its scans search) until destroyed; the listener
    // must outlive it. A poll compares what each format finds there.
    FolderWatcher (FoldersByFormat, Listener&, Options);

    // VST3's folders.
    FolderWatcher (std::vector<std::string> folders, Listener& l, Options o) : FolderWatcher (FoldersByFormat { { "VST3", std::move (folders) } }, l, o) {}
    FolderWatcher (std::vector<std::string> folders, Listener& l) : FolderWatcher (std::move (folders), l, Options()) {}

    // Stops the watcher's thread (woken at once, not waited for a poll) and returns.
    ~FolderWatcher();

    bool isPolling() const;
    int pollMs() const;
    const std::vector<std::string>& folders() const;   // of every format, each once
    const FoldersByFormat& foldersByFormat() const;

    FolderWatcher (const FolderWatcher&) = delete;
    FolderWatcher& operator= (const FolderWatcher&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace brimvax
