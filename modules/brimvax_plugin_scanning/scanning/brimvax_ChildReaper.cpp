#include "brimvax_ChildReaper.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined (__linux__)
 #include <sys/prctl.h>
#endif

extern char** environ;

namespace brimvax::childReaper
{

namespace
{

constexpr char markerName[] = "BRIMVAX_SCAN=";
constexpr size_t markerNameLength = sizeof (markerName) - 1;

struct RunningScan
{
    pid_t pid;
    std::uint64_t startTicks;
};

std::mutex registry;
std::condition_variable noStartInFlight;
std::map<std::uint64_t, RunningScan> running;   // by scan; guarded by `registry`
int startsInFlight = 0;                         // guarded by `registry`
std::atomic<std::uint64_t> scansNumbered { 0 }; // scans 1 to this have been given a number
std::unordered_set<pid_t> leftChildren;         // given up on after SIGKILL, not yet reaped; guarded by `registry`
std::atomic<bool> subreaper { false };

#if defined (__linux__)
// Reads a small file of /proc, at most `limit` bytes; empty when it cannot be read.
std::string readProcFile (const std::string& file, size_t limit)
{
    std::string text;
    const int fd = open (file.c_str(), O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return text;

    char buffer[4096];

    while (text.size() < limit)
    {
        const auto n = read (fd, buffer, std::min (sizeof (buffer), limit - text.size()));

        if (n < 0 && errno == EINTR)
            continue;

        if (n <= 0)
            break;

        text.append (buffer, (size_t) n);
    }

    close (fd);
    return text;
}

struct ProcessStat
{
    char state;
    std::uint64_t startTicks;   // field 22: clock ticks since boot
};

// The state and start time of a process, from /proc/PID/stat. The name in parentheses may hold
// anything, blanks and parentheses too: the fields are counted from the last ')'.
std::optional<ProcessStat> statOf (pid_t pid)
{
    const auto text = readProcFile ("/proc/" + std::to_string (pid) + "/stat", 4096);
    const auto nameEnd = text.rfind (')');

    if (nameEnd == std::string::npos)
        return {};

    ProcessStat stat { 0, 0 };
    int field = 2;   // the name's

    for (size_t i = nameEnd + 1; i < text.size() && field < 22;)
    {
        while (i < text.size() && text[i] == ' ')
            ++i;

        const auto begin = i;

        while (i < text.size() && text[i] != ' ' && text[i] != '\n')
            ++i;

        if (i == begin)
            break;

        ++field;

        if (field == 3)
            stat.state = text[begin];

        if (field == 22)
        {
            std::uint64_t ticks = 0;

            for (auto c = begin; c < i; ++c)
            {
                if (text[c] < '0' || text[c] > '9' || ticks > (UINT64_MAX - 9) / 10)
                    return {};

                ticks = ticks * 10 + (std::uint64_t) (text[c] - '0');
            }

            stat.startTicks = ticks;
            return stat;
        }
    }

    return {};
}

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

        const auto text = readProcFile (std::string ("/proc/self/task/") + entry->d_name + "/children", 1 << 20);

        for (size_t i = 0; i < text.size();)
        {
            size_t end = i;
            long pid = 0;

            while (end < text.size() && text[end] >= '0' && text[end] <= '9' && pid < 1L << 40)
                pid = pid * 10 + (text[end++] - '0');

            if (end > i)
                children.push_back ((pid_t) pid);

            i = end + 1;
        }
    }

    closedir (tasks);
    return children;
}

// Whether an adopted process is ended in this pass. Guarded by `registry`.
bool isToBeEnded (pid_t pid, std::optional<std::uint64_t> earliestRunningScanTicks)
{
    const auto stat = statOf (pid);

    // One that has exited already is only reaped.
    if (stat && stat->state == 'Z')
        return true;

    const auto startTicks = stat ? std::optional<std::uint64_t> (stat->startTicks) : std::nullopt;

    if (endsNow (startTicks, false, earliestRunningScanTicks))
        return true;

    // Its marker is read only when it could end it sooner. The environment is the process's
    // own memory: bounded, and read as untrusted text.
    const auto scan = markedScan (readProcFile ("/proc/" + std::to_string (pid) + "/environ", 64 * 1024), getpid());
    const bool markedByEndedScan = scan && *scan >= 1 && *scan <= scansNumbered.load() && running.count (*scan) == 0;
    return endsNow (startTicks, markedByEndedScan, earliestRunningScanTicks);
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

bool endsNow (std::optional<std::uint64_t> startTicks, bool markedByEndedScan,
              std::optional<std::uint64_t> earliestRunningScanTicks)
{
    if (! earliestRunningScanTicks || markedByEndedScan)
        return true;

    // Every scan that was running when it started (within a tick) has ended; when its start is
    // unknown, any running scan may have started it.
    return startTicks && *startTicks + startTimeToleranceTicks < *earliestRunningScanTicks;
}

std::optional<std::uint64_t> markedScan (const std::string& environment, pid_t hostPid)
{
    const auto number = [] (const std::string& text, size_t& i) -> std::optional<std::uint64_t>
    {
        std::uint64_t value = 0;
        const auto begin = i;

        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        {
            if (value > (UINT64_MAX - 9) / 10)
                return {};

            value = value * 10 + (std::uint64_t) (text[i] - '0');
        }

        return i > begin ? std::optional<std::uint64_t> (value) : std::nullopt;
    };

    for (size_t entry = 0; entry < environment.size();)
    {
        const auto end = std::min (environment.find ('\0', entry), environment.size());

        if (environment.compare (entry, markerNameLength, markerName) == 0)
        {
            const auto value = environment.substr (entry + markerNameLength, end - entry - markerNameLength);
            size_t i = 0;
            const auto host = number (value, i);

            if (host && *host == (std::uint64_t) hostPid && i < value.size() && value[i] == '.')
                if (const auto scan = number (value, ++i); scan && i == value.size())
                    return scan;
        }

        entry = end + 1;
    }

    return {};
}

Scan::~Scan()
{
    if (registered)
    {
        const std::lock_guard lock (registry);
        running.erase (id);
    }
}

char* const* Scan::startBegins()
{
    id = ++scansNumbered;
    marker = markerName + std::to_string (getpid()) + "." + std::to_string (id);

    // This process's environment without a marker it may have inherited itself.
    environment.assign (1, marker.data());

    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        if (std::strncmp (*entry, markerName, markerNameLength) != 0)
            environment.push_back (*entry);

    environment.push_back (nullptr);

    const std::lock_guard lock (registry);
    ++startsInFlight;
    return environment.data();
}

void Scan::startEnded (pid_t pid)
{
    // The child's own start time, in the ticks that adopted processes are compared in. Unread,
    // the earliest there is: then any adopted process may have come from it, and none is ended
    // sooner for it.
    std::uint64_t startTicks = 0;

   #if defined (__linux__)
    if (pid > 0)
        if (const auto stat = statOf (pid))
            startTicks = stat->startTicks;
   #endif

    {
        const std::lock_guard lock (registry);
        --startsInFlight;

        if (pid > 0)
        {
            running[id] = { pid, startTicks };
            registered = true;
        }
    }

    noStartInFlight.notify_all();
}

void Scan::ended()
{
    if (registered)
    {
        const std::lock_guard lock (registry);
        running.erase (id);
        registered = false;
    }

    endAdoptedProcesses();
}

void Scan::leave()
{
    if (registered)
    {
        const std::lock_guard lock (registry);
        leftChildren.insert (running[id].pid);
        running.erase (id);
        registered = false;
    }

    endAdoptedProcesses();
}

void leftProcessReaped (pid_t pid)
{
    const std::lock_guard lock (registry);
    leftChildren.erase (pid);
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

    std::unordered_set<pid_t> scanners (leftChildren);
    std::optional<std::uint64_t> earliestRunningScanTicks;

    for (const auto& [id, scan] : running)
    {
        scanners.insert (scan.pid);
        earliestRunningScanTicks = std::min (earliestRunningScanTicks.value_or (scan.startTicks), scan.startTicks);
    }

    // A killed process is gone within moments; one that is not after a second is left for the
    // next pass rather than holding up every scan.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (1);
    int ended = 0;

    // A killed process's own children are adopted in turn; a few rounds end a chain of them.
    for (int round = 0; round < 8; ++round)
    {
        std::vector<pid_t> ending;

        for (const auto pid : childrenOfThisProcess())
            if (scanners.count (pid) == 0 && isToBeEnded (pid, earliestRunningScanTicks))
                ending.push_back (pid);

        if (ending.empty())
            break;

        for (const auto pid : ending)
            kill (pid, SIGKILL);

        const auto endedBefore = ended;

        for (const auto pid : ending)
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
