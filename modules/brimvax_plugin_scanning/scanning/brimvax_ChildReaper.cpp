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

namespace brimvax::childReaper
{

namespace
{

struct RunningScan
{
    pid_t pid;
    AdoptedBounds limits;
};

std::mutex registry;
std::condition_variable noStartInFlight;
std::map<std::uint64_t, RunningScan> running;   // by scan; guarded by `registry`
int startsInFlight = 0;                         // guarded by `registry`
std::atomic<std::uint64_t> scansNumbered { 0 }; // scans 1 to this have been given a number
std::unordered_set<pid_t> leftChildren;         // given up on after SIGKILL, not yet reaped; guarded by `registry`
std::atomic<bool> subreaper { false };
std::atomic<std::int64_t> nextPassMilliseconds { 0 };   // of endAdoptedProcessesNowAndThen, on the steady clock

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
    char state = 0;
    pid_t group = 0;                    // field 5: the process group
    std::uint64_t processorTicks = 0;   // fields 14 and 15: user and system time, in clock ticks
    std::uint64_t residentPages = 0;    // field 24
};

// The state, processor time and resident size of a process, from /proc/PID/stat. The name in
// parentheses may hold anything, blanks and parentheses too: the fields are counted from the
// last ')'.
std::optional<ProcessStat> statOf (pid_t pid)
{
    const auto text = readProcFile ("/proc/" + std::to_string (pid) + "/stat", 4096);
    const auto nameEnd = text.rfind (')');

    if (nameEnd == std::string::npos)
        return {};

    ProcessStat stat;
    int field = 2;   // the name's

    for (size_t i = nameEnd + 1; i < text.size() && field < 24;)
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
        {
            stat.state = text[begin];
            continue;
        }

        if (field != 5 && field != 14 && field != 15 && field != 24)
            continue;

        std::uint64_t value = 0;

        for (auto c = begin; c < i; ++c)
        {
            if (text[c] < '0' || text[c] > '9' || value > (UINT64_MAX - 9) / 10)
                return {};

            value = value * 10 + (std::uint64_t) (text[c] - '0');
        }

        if (field == 5)
        {
            stat.group = (pid_t) std::min<std::uint64_t> (value, INT32_MAX);
            continue;
        }

        if (field == 24)
        {
            stat.residentPages = value;
            return stat;
        }

        stat.processorTicks = std::min (stat.processorTicks + value, UINT64_MAX / 2);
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

// Whether an adopted process is ended in this pass.
bool isToBeEnded (pid_t pid, const std::optional<AdoptedBounds>& whileScansRun)
{
    const auto stat = statOf (pid);

    // Every scan starts in a process group of its own, which what it starts inherits: one in this
    // process's group is this process's own (a file dialog, a helper the app started), left
    // alone, not even reaped, as whoever started it waits for it. Only one that moved there on
    // purpose (setpgid into this group) escapes that way. One whose group cannot be read is left
    // for the next pass.
    if (! stat || stat->group == getpgrp())
        return false;

    // One that has exited already is only reaped.
    if (stat->state == 'Z')
        return true;

    AdoptedUse use;
    static const auto ticksPerSecond = std::max (1L, sysconf (_SC_CLK_TCK));
    static const auto pageBytes = std::max (1L, sysconf (_SC_PAGESIZE));
    use.processorSeconds = (double) stat->processorTicks / (double) ticksPerSecond;
    use.residentBytes = (std::int64_t) std::min<std::uint64_t> (stat->residentPages, (std::uint64_t) INT64_MAX / (std::uint64_t) pageBytes)
                          * pageBytes;

    return endsNow (use, whileScansRun);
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

bool endsNow (const AdoptedUse& use, const std::optional<AdoptedBounds>& whileScansRun)
{
    if (! whileScansRun)
        return true;

    if (whileScansRun->memoryLimitBytes > 0 && use.residentBytes && *use.residentBytes > whileScansRun->memoryLimitBytes)
        return true;

    return use.processorSeconds && *use.processorSeconds > whileScansRun->processorSeconds;
}

Scan::~Scan()
{
    if (registered)
    {
        const std::lock_guard lock (registry);
        running.erase (id);
    }
}

void Scan::startBegins()
{
    id = ++scansNumbered;
    const std::lock_guard lock (registry);
    ++startsInFlight;
}

void Scan::startEnded (pid_t pid)
{
    {
        const std::lock_guard lock (registry);
        --startsInFlight;

        if (pid > 0)
        {
            running[id] = { pid, limits };
            registered = true;
        }
    }

    noStartInFlight.notify_all();
}

void Scan::ended()
{
    bool last = true;

    if (registered)
    {
        const std::lock_guard lock (registry);
        running.erase (id);
        registered = false;
        last = running.empty();
    }

    // The last scan to end ends what is left at once. While others run, a pass (which reads
    // /proc for every child and holds up every start) only applies their limits: at most one a
    // second then, not one per scan in a library of thousands described quickly.
    if (last)
        endAdoptedProcesses();
    else
        endAdoptedProcessesNowAndThen();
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
    std::optional<AdoptedBounds> whileScansRun;

    for (const auto& [id, scan] : running)
    {
        scanners.insert (scan.pid);

        // The largest of each limit; a scan without a memory limit lifts it.
        auto bounds = whileScansRun.value_or (scan.limits);
        bounds.memoryLimitBytes = bounds.memoryLimitBytes == 0 || scan.limits.memoryLimitBytes == 0
                                    ? 0 : std::max (bounds.memoryLimitBytes, scan.limits.memoryLimitBytes);
        bounds.processorSeconds = std::max (bounds.processorSeconds, scan.limits.processorSeconds);
        whileScansRun = bounds;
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
            if (scanners.count (pid) == 0 && isToBeEnded (pid, whileScansRun))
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

void endAdoptedProcessesNowAndThen()
{
    if (! subreaper)
        return;

    const auto now = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
    auto next = nextPassMilliseconds.load();

    if (now < next || ! nextPassMilliseconds.compare_exchange_strong (next, now + 1000))
        return;

    endAdoptedProcesses();
}

} // namespace brimvax::childReaper
