#if JUCE_LINUX
 #include <dirent.h>
 #include <poll.h>
 #include <sys/eventfd.h>
 #include <sys/inotify.h>
 #include <sys/stat.h>
 #include <unistd.h>
#elif JUCE_MAC
 #include <CoreServices/CoreServices.h>
 #include <dispatch/dispatch.h>
#endif

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace brimvax
{

bool hasPluginFileName (const std::string& name)
{
    return hasBundleName ("VST3", name) || hasBundleName ("LV2", name) || hasBundleName ("LADSPA", name);
}

std::optional<std::string> bundleOfChange (const std::string& path, const std::vector<std::string>& folders)
{
    for (const auto& folder : folders)
    {
        if (! isWithin (path, folder))
            continue;

        if (path.size() == folder.size())
            return folder;

        // The first name below the folder with a bundle's name: the bundle that holds the path.
        for (auto start = folder.size() + (folder == "/" ? 0 : 1); start < path.size();)
        {
            const auto end = std::min (path.find ('/', start), path.size());

            if (hasPluginFileName (path.substr (start, end - start)))
                return path.substr (0, end);

            start = end + 1;
        }

        return std::nullopt;
    }

    return std::nullopt;
}

namespace
{

// The nearest folder at or above `path` that is there now.
std::string nearestExistingFolder (std::string path)
{
    while (! path.empty() && path != "/" && ! juce::File (juce::String::fromUTF8 (path.c_str())).isDirectory())
        path = folderOfPath (path);

    return path.empty() ? "/" : path;
}

// What a poll compares: each bundle's fingerprint, and whether each folder is there.
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshotOf (const FolderWatcher::FoldersByFormat& foldersByFormat, const std::atomic<bool>& stop)
{
    Snapshot s;

    for (const auto& [format, folders] : foldersByFormat)
        for (const auto& folder : folders)
        {
            s[folder] = juce::File (juce::String::fromUTF8 (folder.c_str())).isDirectory() ? "there" : "";

            for (const auto& item : discoverPlugins (format, { folder }, &stop).bundles)
            {
                if (stop)
                    break;

                s[item] = fingerprintOf (format, item).toText();
            }
        }

    return s;
}

// What differs between two snapshots, as news for the listener.
std::set<std::string> differences (const Snapshot& before, const Snapshot& after)
{
    std::set<std::string> news;
    auto a = before.begin(), b = after.begin();

    while (a != before.end() || b != after.end())
    {
        if (b == after.end() || (a != before.end() && a->first < b->first))
            news.insert ((a++)->first);
        else if (a == before.end() || b->first < a->first)
            news.insert ((b++)->first);
        else
        {
            if (a->second != b->second)
                news.insert (a->first);
            ++a, ++b;
        }
    }

    return news;
}

#if JUCE_LINUX
std::string procValue (const char* file)
{
    return juce::File (file).loadFileAsString().trim().toStdString();
}
#endif

} // namespace

//==============================================================================
struct FolderWatcher::Impl
{
    Impl (FoldersByFormat f, Listener& l, Options o) : byFormat (absoluteFolders (std::move (f))), roots (allOf (byFormat)), listener (l), options (o) {}

    // Events name paths below the folders as they were watched: each folder spelled one way.
    static FoldersByFormat absoluteFolders (FoldersByFormat byFormat)
    {
        for (auto& [format, folders] : byFormat)
            for (auto& f : folders)
            {
                if (f.empty() || f[0] != '/')
                    f = juce::File::getCurrentWorkingDirectory().getFullPathName().toStdString() + "/" + f;

                while (f.size() > 1 && f.back() == '/')
                    f.pop_back();
            }

        return byFormat;
    }

    // Each folder once, in the order of the formats and their folders.
    static std::vector<std::string> allOf (const FoldersByFormat& byFormat)
    {
        std::vector<std::string> all;

        for (const auto& [format, folders] : byFormat)
            for (const auto& f : folders)
                if (std::find (all.begin(), all.end(), f) == all.end())
                    all.push_back (f);

        return all;
    }

    ~Impl()
    {
        stopping = true;

       #if JUCE_MAC
        stopEvents();
       #endif

        {
            const std::lock_guard lock (wakeMutex);
            woken = true;
        }

        wake.notify_all();

       #if JUCE_LINUX
        if (wakeFd >= 0)
        {
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write (wakeFd, &one, sizeof one);
        }
       #endif

        if (thread.joinable())
            thread.join();

       #if JUCE_LINUX
        if (inotifyFd >= 0)
            ::close (inotifyFd);

        if (wakeFd >= 0)
            ::close (wakeFd);
       #endif
    }

    void start()
    {
        bool poll = options.pollOnly;

       #if JUCE_MAC
        if (! poll && startEvents())
            return;

        poll = true;
       #elif JUCE_LINUX
        wakeFd = eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK);

        if (wakeFd < 0 && ! poll)
        {
            poll = true;   // nothing to wake a blocking read with: a poll, woken by the condition variable
            pollReason = "inotify cannot be used: no eventfd (" + std::string (strerror (errno)) + ")";
        }
       #else
        poll = true;
       #endif

        tellPoll = poll && ! options.pollOnly;
        polling = poll;
        thread = std::thread ([this] { run(); });
    }

    void run()
    {
       #if JUCE_LINUX
        if (! polling)
            startInotify();
       #endif

        if (tellPoll)
            listener.watchingByPoll (pollReason);

        std::optional<Snapshot> last;

        while (! stopping)
        {
            if (polling && ! last)
                last = snapshotOf (byFormat, stopping);

           #if JUCE_LINUX
            if (! polling)
            {
                waitForInotify();
                continue;
            }
           #endif

            if (! sleepForPoll())
                break;

            auto now = snapshotOf (byFormat, stopping);

            if (stopping)
                break;

            for (const auto& news : differences (*last, now))
                listener.folderChanged (news);

            last = std::move (now);
        }
    }

    // Waits out one poll interval; false when told to stop meanwhile.
    bool sleepForPoll()
    {
       #if JUCE_LINUX
        if (wakeFd >= 0)
        {
            pollfd p { wakeFd, POLLIN, 0 };
            const auto r = ::poll (&p, 1, options.pollMs);
            return ! stopping && ! (r > 0 && (p.revents & POLLIN));
        }
       #endif

        std::unique_lock lock (wakeMutex);
        wake.wait_for (lock, std::chrono::milliseconds (options.pollMs), [this] { return woken; });
        return ! woken;
    }

    // From the events to a poll. Once the folders were watched, events may have been missed
    // meanwhile: each folder is news once then.
    void switchToPoll (const std::string& why)
    {
        if (polling)
            return;

        const bool lost = armed;

        polling = true;
        pollReason = why;

       #if JUCE_LINUX
        // The watches go with the instance, back to the system for other programs.
        if (inotifyFd >= 0)
            ::close (inotifyFd);

        inotifyFd = -1;
        watches.clear();
       #endif

        listener.watchingByPoll (why);

        if (lost)
            for (const auto& r : roots)
                listener.folderChanged (r);
    }

   #if JUCE_LINUX
    //==============================================================================
    // inotify: a watch on every folder of the watched trees (the folders, their vendor folders,
    // the bundles and, in a bundle, the folders that hold what a scan reads: Contents, the
    // architecture folder, Resources), and one on the nearest existing parent of each folder that
    // is not there yet. A bundle's deeper folders (presets, samples) change nothing a scan reads,
    // and are left alone, so that a bundle with thousands of them costs three watches.
    static constexpr auto treeMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MODIFY | IN_CLOSE_WRITE
                                   | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    static constexpr auto parentMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_MASK_ADD;
    static constexpr int maxDepth = 8;         // vendor folders in vendor folders, bounded
    static constexpr int maxBundleLevel = 2;   // the bundle, Contents, Contents/x86_64-linux

    struct Watched
    {
        std::string path;
        int depth = 0;          // below its watched folder
        bool inTree = true;     // false: only the parent of a folder not there yet
        int bundleLevel = -1;   // below the bundle that holds it (0: the bundle); -1: in none
    };

    // The bundle level of a folder called `name` in a folder of `parentLevel`.
    static int bundleLevelOf (int parentLevel, const std::string& name)
    {
        return parentLevel >= 0 ? parentLevel + 1 : hasPluginFileName (name) ? 0 : -1;
    }

    static std::string lastName (const std::string& path)
    {
        return path.substr (path.find_last_of ('/') + 1);
    }

    void startInotify()
    {
        inotifyFd = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);

        if (inotifyFd < 0)
        {
            const auto error = errno;
            switchToPoll (error == EMFILE ? "no inotify instance is left for this user (fs.inotify.max_user_instances is "
                                                + procValue ("/proc/sys/fs/inotify/max_user_instances") + ")"
                                          : "inotify cannot be used: " + std::string (strerror (error)));
            return;
        }

        if (options.maxWatches == 0)
            options.maxWatches = (size_t) std::max (1, std::atoi (procValue ("/proc/sys/fs/inotify/max_user_watches").c_str()) / 2);

        watchedRoots.assign (roots.size(), false);
        std::set<std::string> ignored;
        armFolders (ignored, false);
        armed = true;
    }

    void waitForInotify()
    {
        pollfd fds[] { { wakeFd, POLLIN, 0 }, { inotifyFd, POLLIN, 0 } };

        if (::poll (fds, 2, -1) < 0 || stopping || (fds[0].revents & POLLIN))
            return;

        if (fds[1].revents & POLLIN)
            readEvents();
    }

    void readEvents()
    {
        std::set<std::string> news;
        bool rearm = false;
        alignas (inotify_event) char buffer[65536];

        // A bounded number of reads per wake-up, so that a flood still lets a stop through.
        for (int reads = 0; reads < 64 && ! polling; ++reads)
        {
            const auto n = ::read (inotifyFd, buffer, sizeof buffer);

            if (n <= 0)
                break;

            for (auto* p = buffer; p < buffer + n;)
            {
                const auto& e = *reinterpret_cast<const inotify_event*> (p);
                p += sizeof (inotify_event) + e.len;
                rearm = handle (e, news) || rearm;
            }
        }

        if (rearm && ! polling)
            armFolders (news, true);

        if (! polling)
            for (const auto& n : news)
                listener.folderChanged (n);
    }

    // One event; true when the folders not there yet should be looked for again.
    bool handle (const inotify_event& e, std::set<std::string>& news)
    {
        if (e.mask & IN_Q_OVERFLOW)
        {
            // Events were lost, folders made meanwhile among them: each folder is news, and is
            // watched afresh.
            news.insert (roots.begin(), roots.end());

            for (size_t i = 0; i < roots.size(); ++i)
            {
                unwatchTree (roots[i]);
                watchedRoots[i] = false;
            }

            return true;
        }

        const auto found = watches.find (e.wd);

        if (found == watches.end())
            return false;

        if (e.mask & IN_IGNORED)
        {
            watches.erase (found);
            return false;
        }

        const auto w = found->second;
        const auto path = e.len > 0 ? w.path + "/" + std::string (e.name) : w.path;
        const bool arrived = (e.mask & (IN_CREATE | IN_MOVED_TO)) != 0;
        const bool someFolderMissing = std::find (watchedRoots.begin(), watchedRoots.end(), false) != watchedRoots.end();

        if (! w.inTree)
            return arrived || (e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;

        if (e.mask & IN_ISDIR)
        {
            if (e.mask & IN_MOVED_FROM)
                unwatchTree (path);
            else if (arrived)
                watchTree (path, w.depth + 1, bundleLevelOf (w.bundleLevel, lastName (path)), &news);
        }

        if ((e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && w.depth == 0)
        {
            // A watched folder went (removed, renamed away): its parent is watched until it is back.
            for (size_t i = 0; i < roots.size(); ++i)
                if (roots[i] == w.path)
                    watchedRoots[i] = false;

            unwatchTree (w.path);
            news.insert (w.path);
            return true;
        }

        if (auto bundle = bundleOfChange (path, roots))
            news.insert (*bundle);

        return arrived && someFolderMissing;
    }

    // Watches each folder that is there now and is not watched yet (its bundles are news when
    // `report`), and the nearest existing parent of each that is not, and nothing more.
    void armFolders (std::set<std::string>& news, bool report)
    {
        // A folder made between the look for it and its parent's watch would be missed: once the
        // parents are watched, looked for again, until nothing moved (bounded by the depth).
        for (int round = 0; round < 32 && ! polling; ++round)
        {
            std::set<std::string> parents;

            for (size_t i = 0; i < roots.size() && ! polling; ++i)
            {
                if (watchedRoots[i])
                    continue;

                if (juce::File (juce::String::fromUTF8 (roots[i].c_str())).isDirectory())
                {
                    watchedRoots[i] = true;
                    watchTree (roots[i], 0, bundleLevelOf (-1, lastName (roots[i])), report ? &news : nullptr);

                    if (report)
                        news.insert (roots[i]);
                }
                else
                {
                    parents.insert (nearestExistingFolder (roots[i]));
                }
            }

            watchParents (parents);
            bool moved = false;

            for (size_t i = 0; i < roots.size(); ++i)
                moved = moved || (! watchedRoots[i] && parents.count (nearestExistingFolder (roots[i])) == 0);

            if (! moved)
                return;

            report = true;   // what was made meanwhile is news
        }
    }

    // Exactly these folders watched as parents of folders not there yet.
    void watchParents (const std::set<std::string>& parents)
    {
        for (auto it = watches.begin(); it != watches.end();)
        {
            if (! it->second.inTree && parents.count (it->second.path) == 0)
            {
                inotify_rm_watch (inotifyFd, it->first);
                it = watches.erase (it);
            }
            else
            {
                ++it;
            }
        }

        for (const auto& parent : parents)
        {
            if (polling || ! roomForAWatch())
                return;

            const auto wd = inotify_add_watch (inotifyFd, parent.c_str(), parentMask);

            if (wd < 0)
                failedWatch (errno);
            else if (watches.count (wd) == 0)
                watches[wd] = { parent, -1, false };
        }
    }

    // Watches `path` and the folders below it; with `news`, each bundle met is news (a folder that
    // arrived with bundles in it, or a bundle whose files were written before its watch was made).
    void watchTree (const std::string& path, int depth, int bundleLevel, std::set<std::string>* news)
    {
        // A watcher being destroyed stops its first walk of a large library at once.
        if (depth > maxDepth || bundleLevel > maxBundleLevel || polling || stopping || ! roomForAWatch())
            return;

        const auto wd = inotify_add_watch (inotifyFd, path.c_str(), treeMask);

        if (wd < 0)
        {
            failedWatch (errno);
            return;
        }

        if (const auto known = watches.find (wd); known != watches.end() && known->second.inTree)
            return;   // this folder is watched already (reached again through a link)

        watches[wd] = { path, depth, true, bundleLevel };

        if (news != nullptr)
            if (auto bundle = bundleOfChange (path, roots))
                news->insert (*bundle);

        auto* dir = opendir (path.c_str());

        if (dir == nullptr)
            return;

        std::vector<std::string> folders;

        while (auto* entry = readdir (dir))
        {
            const std::string name (entry->d_name);

            if (name == "." || name == ".." || bundleLevelOf (bundleLevel, name) > maxBundleLevel)
                continue;

            const auto child = path + "/" + name;
            struct stat s {};

            if (entry->d_type == DT_DIR
                || ((entry->d_type == DT_LNK || entry->d_type == DT_UNKNOWN) && ::stat (child.c_str(), &s) == 0 && S_ISDIR (s.st_mode)))
                folders.push_back (name);
        }

        closedir (dir);

        for (const auto& name : folders)
            watchTree (path + "/" + name, depth + 1, bundleLevelOf (bundleLevel, name), news);
    }

    void unwatchTree (const std::string& path)
    {
        for (auto it = watches.begin(); it != watches.end();)
        {
            if (it->second.inTree && isWithin (it->second.path, path))
            {
                inotify_rm_watch (inotifyFd, it->first);
                it = watches.erase (it);
            }
            else
            {
                ++it;
            }
        }
    }

    bool roomForAWatch()
    {
        if (watches.size() < options.maxWatches)
            return true;

        switchToPoll ("the folders need more inotify watches than this program takes (half of fs.inotify.max_user_watches, "
                      + procValue ("/proc/sys/fs/inotify/max_user_watches") + ")");
        return false;
    }

    void failedWatch (int error)
    {
        // A folder that cannot be read, or that went meanwhile, is left unwatched; running out of
        // watches is a reason to poll.
        if (error == ENOSPC)
            switchToPoll ("inotify watches have run out (fs.inotify.max_user_watches is "
                          + procValue ("/proc/sys/fs/inotify/max_user_watches") + ")");
    }

    int inotifyFd = -1, wakeFd = -1;
    std::map<int, Watched> watches;
    std::vector<bool> watchedRoots;
   #endif

   #if JUCE_MAC
    //==============================================================================
    // FSEvents: one stream over the folders (each that is not there yet through its nearest
    // existing parent), file by file, its callbacks on a serial queue of its own.
    bool startEvents()
    {
        std::set<std::string> paths;

        for (const auto& r : roots)
        {
            paths.insert (nearestExistingFolder (r));

            // FSEvents names paths as they really are (/private/var for /var): the folders are
            // matched that way too.
            if (char* real = realpath (r.c_str(), nullptr))
            {
                realRoots.push_back (real);
                free (real);
            }
        }

        auto* array = CFArrayCreateMutable (nullptr, 0, &kCFTypeArrayCallBacks);

        for (const auto& p : paths)
            if (auto* s = CFStringCreateWithCString (nullptr, p.c_str(), kCFStringEncodingUTF8))
            {
                CFArrayAppendValue (array, s);
                CFRelease (s);
            }

        FSEventStreamContext context { 0, this, nullptr, nullptr, nullptr };
        stream = FSEventStreamCreate (nullptr, &Impl::eventsArrived, &context, array, kFSEventStreamEventIdSinceNow, 0.3,
                                      kFSEventStreamCreateFlagFileEvents | kFSEventStreamCreateFlagNoDefer);
        CFRelease (array);

        if (stream == nullptr)
        {
            pollReason = "FSEvents cannot watch the folders";
            options.pollOnly = true;
            return false;
        }

        queue = dispatch_queue_create ("brimvax.folder-watcher", DISPATCH_QUEUE_SERIAL);
        FSEventStreamSetDispatchQueue (stream, queue);

        if (! FSEventStreamStart (stream))
        {
            stopEvents();
            pollReason = "FSEvents cannot watch the folders";
            options.pollOnly = true;
            return false;
        }

        return true;
    }

    // Stopped and invalidated before it is released: no callback runs after this returns.
    void stopEvents()
    {
        if (stream != nullptr)
        {
            FSEventStreamStop (stream);
            FSEventStreamInvalidate (stream);
            FSEventStreamRelease (stream);
            stream = nullptr;
        }

        if (queue != nullptr)
        {
            dispatch_sync_f (queue, nullptr, [] (void*) {});   // a callback already running has ended
            dispatch_release (queue);
            queue = nullptr;
        }
    }

    static void eventsArrived (ConstFSEventStreamRef, void* info, size_t count, void* paths,
                               const FSEventStreamEventFlags* flags, const FSEventStreamEventId*)
    {
        auto& self = *static_cast<Impl*> (info);
        std::set<std::string> news;

        for (size_t i = 0; i < count && ! self.stopping; ++i)
        {
            if (flags[i] & (kFSEventStreamEventFlagMustScanSubDirs | kFSEventStreamEventFlagRootChanged))
                news.insert (self.roots.begin(), self.roots.end());
            else if (auto bundle = bundleOfChange (static_cast<char**> (paths)[i], self.roots))
                news.insert (*bundle);
            else if (auto real = bundleOfChange (static_cast<char**> (paths)[i], self.realRoots))
                news.insert (*real);
        }

        for (const auto& n : news)
            self.listener.folderChanged (n);
    }

    std::vector<std::string> realRoots;
    FSEventStreamRef stream = nullptr;
    dispatch_queue_t queue = nullptr;
   #endif

    const FoldersByFormat byFormat;
    const std::vector<std::string> roots;
    Listener& listener;
    Options options;
    std::atomic<bool> stopping { false }, polling { false };
    bool tellPoll = false;   // set before the thread starts
    bool armed = false;      // the watcher's thread only: the folders were watched once
    std::string pollReason = "the system has no folder events here";   // written by the watcher's thread before it tells
    std::mutex wakeMutex;
    std::condition_variable wake;
    bool woken = false;
    std::thread thread;
};

//==============================================================================
FolderWatcher::FolderWatcher (FoldersByFormat folders, Listener& l, Options o)
    : impl (std::make_unique<Impl> (std::move (folders), l, o))
{
    impl->start();
}

FolderWatcher::~FolderWatcher() = default;

bool FolderWatcher::isPolling() const                          { return impl->polling; }
int FolderWatcher::pollMs() const                              { return impl->options.pollMs; }
const std::vector<std::string>& FolderWatcher::folders() const { return impl->roots; }
const FolderWatcher::FoldersByFormat& FolderWatcher::foldersByFormat() const { return impl->byFormat; }

} // namespace brimvax
