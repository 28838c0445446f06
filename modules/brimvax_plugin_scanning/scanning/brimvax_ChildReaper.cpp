#include "brimvax_ChildReaper.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined (__linux__)
 #include <sys/prctl.h>
#endif

#include <atomic>

namespace brimvax::childReaper
{

namespace
{

std::mutex registry;
std::condition_variable noStartInFlight;
std::unordered_set<pid_t> scanners;   // guarded by `registry`
std::atomic<bool> subreaper { false };
int startsInFlight = 0;               // guarded by `registry`

#if defined (__linux__)
// This process's children, from the children list of each of its threads (an adopted process
// is listed under one of them).
std::vector<pid_t> childrenOfThisProcess()
{
    std::vector<pid_t> children;
    DIR* tasks = opendir ("/proc/self/task");

    if (tasks == nullptr)
        return children;

    while (const auto* entry = readdir (tasks))
    {
        if (entry->d_name[0] == '.')
            continue;

        const auto file = std::string ("/proc/self/task/") + entry->d_name + "/children";
        const int fd = open (file.c_str(), O_RDONLY | O_CLOEXEC);

        if (fd < 0)
            continue;

        std::string text;
        char buffer[4096];

        for (ssize_t n; (n = read (fd, buffer, sizeof (buffer))) > 0;)
            text.append (buffer, (size_t) n);

        close (fd);

        for (size_t i = 0; i < text.size();)
        {
            size_t end = i;
            long pid = 0;

            while (end < text.size() && text[end] >= '0' && text[end] <= '9')
                pid = pid * 10 + (text[end++] - '0');

            if (end > i)
                children.push_back ((pid_t) pid);

            i = end + 1;
        }
    }

    closedir (tasks);
    return children;
}
#endif

} // namespace

bool adoptOrphans()
{
   #if defined (__linux__)
    static const bool isSubreaper = prctl (PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
    subreaper = isSubreaper;
    return isSubreaper;
   #else
    return false;
   #endif
}

void startBegins()
{
    const std::lock_guard lock (registry);
    ++startsInFlight;
}

void startEnded (pid_t pid)
{
    {
        const std::lock_guard lock (registry);
        --startsInFlight;

        if (pid > 0)
            scanners.insert (pid);
    }

    noStartInFlight.notify_all();
}

void unregisterScanner (pid_t pid)
{
    const std::lock_guard lock (registry);
    scanners.erase (pid);
}

int endAdoptedProcesses()
{
   #if defined (__linux__)
    if (! subreaper)
        return 0;

    // The lock is held throughout, once no start is under way: no child can be started, and so
    // no pid that is about to be reaped here can be reused by one, until this pass is over.
    std::unique_lock lock (registry);
    noStartInFlight.wait (lock, [] { return startsInFlight == 0; });
    int ended = 0;

    // A killed process's own children are adopted in turn; a few rounds end a chain of them.
    for (int round = 0; round < 8; ++round)
    {
        std::vector<pid_t> adopted;

        for (const auto pid : childrenOfThisProcess())
            if (scanners.count (pid) == 0)
                adopted.push_back (pid);

        if (adopted.empty())
            break;

        for (const auto pid : adopted)
            kill (pid, SIGKILL);

        // A killed process is gone within moments; one that is not after a second is left for
        // the next pass rather than holding up every scan.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (1);
        const auto endedBefore = ended;

        for (const auto pid : adopted)
        {
            for (;;)
            {
                const auto reaped = waitpid (pid, nullptr, WNOHANG);

                if (reaped == pid || (reaped < 0 && errno != EINTR))
                {
                    ++ended;
                    break;
                }

                if (std::chrono::steady_clock::now() >= giveUp)
                    break;

                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        }

        if (ended == endedBefore)
            break;
    }

    return ended;
   #else
    return 0;
   #endif
}

} // namespace brimvax::childReaper
