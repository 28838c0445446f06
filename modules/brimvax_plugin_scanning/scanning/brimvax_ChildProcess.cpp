#include "brimvax_ChildProcess.h"

#include "brimvax_ChildReaper.h"
#include "brimvax_ReportReader.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined (__linux__)
 #include <sys/prctl.h>
 #include <sys/syscall.h>
#endif

#if defined (__linux__) && defined (__x86_64__)
 #include <sys/ptrace.h>
#endif

#if defined (__APPLE__)
 #include <libproc.h>
 #include <spawn.h>
 #include <sys/event.h>
#endif

extern char** environ;

namespace brimvax
{

namespace
{

// A descriptor at 3 or above, close-on-exec, so that no child inherits it and so that moving
// it onto 0, 1 or 2 in a child never finds it already there (a host may run with those closed).
int highDescriptor (int fd)
{
    if (fd < 0 || fd >= 3)
        return fd;

    const int moved = fcntl (fd, F_DUPFD_CLOEXEC, 3);
    close (fd);
    return moved;
}

struct Descriptor
{
    int fd = -1;

    Descriptor() = default;
    explicit Descriptor (int fdToOwn) : fd (fdToOwn) {}
    Descriptor (const Descriptor&) = delete;
    Descriptor& operator= (const Descriptor&) = delete;
    ~Descriptor() { reset(); }

    void reset() { if (fd >= 0) close (fd); fd = -1; }
};

struct Pipe
{
    Descriptor readEnd, writeEnd;

    Pipe()
    {
        int fds[2];

       #if defined (__linux__)
        const bool made = pipe2 (fds, O_CLOEXEC) == 0;
       #else
        // Close-on-exec, so that no other scan's child inherits them (pipe2 is not on macOS).
        const bool made = pipe (fds) == 0;

        if (made)
            for (const int fd : fds)
                fcntl (fd, F_SETFD, FD_CLOEXEC);
       #endif

        if (made)
        {
            readEnd.fd = highDescriptor (fds[0]);
            writeEnd.fd = highDescriptor (fds[1]);
        }
    }

    bool valid() const { return readEnd.fd >= 0 && writeEnd.fd >= 0; }
};

// Everything the child needs, prepared by the parent, so that the child itself only makes
// system calls.
struct StartPlan
{
    const char* path;
    char* const* argv;
    char* const* envp;
    int input, output, error;
    pid_t parent;
    int highestDescriptor;
    int failureReport;      // write end of a close-on-exec pipe: the child writes errno there when a step fails
};

#if defined (__linux__)

// The kernel's own sigaction layout, for rt_sigaction without the C library.
struct KernelSigaction
{
    void (*handler) (int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
};

const KernelSigaction defaultAction {};   // SIG_DFL, nothing masked
const unsigned long noSignals = 0;
constexpr unsigned closeRangeCloseOnExec = 1u << 2;   // CLOSE_RANGE_CLOEXEC, not in every libc's headers

// Runs in the child of vfork(), which shares this process's memory, stack included, while the
// starting thread is suspended, as posix_spawn does it: no page tables are copied however large
// the host is. So it only makes system calls through syscall() and never returns: no allocation,
// no locks, no calls of its own that a sanitizer instruments, and none of the C library's
// wrappers that a sanitizer intercepts, which would change this process's state from the child.
[[noreturn]] __attribute__ ((noinline, no_sanitize ("address", "undefined", "thread")))
void runChild (StartPlan* planToUse)
{
    auto& plan = *planToUse;

    // Every signal to its default (an ignored one would be inherited through exec).
    for (long s = 1; s < 65; ++s)
        if (s != SIGKILL && s != SIGSTOP)
            syscall (SYS_rt_sigaction, s, &defaultAction, nullptr, sizeof (noSignals));

    // Killed when the thread that started it ends: the host's scan runs synchronously in that
    // thread, so that is when the host dies (or that thread with it).
    bool ok = syscall (SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0L, 0L, 0L) == 0;

    // The host may have died before the line above: then the child belongs to another now.
    if (ok && syscall (SYS_getppid) != plan.parent)
    {
        errno = ESRCH;
        ok = false;
    }

    ok = ok && syscall (SYS_setpgid, 0L, 0L) == 0
            && syscall (SYS_dup3, plan.input, 0L, 0L) >= 0
            && syscall (SYS_dup3, plan.output, 1L, 0L) >= 0
            && syscall (SYS_dup3, plan.error, 2L, 0L) >= 0;

    if (ok)
    {
        // Every other descriptor closes at exec; the failure pipe stays open until then.
       #if defined (SYS_close_range)
        if (syscall (SYS_close_range, 3L, ~0UL >> 32, (long) closeRangeCloseOnExec) != 0)
       #endif
            for (long fd = 3; fd <= plan.highestDescriptor; ++fd)
                if (fd != plan.failureReport)
                    syscall (SYS_close, fd);

        // The starting thread had every signal blocked; the program starts with none blocked.
        syscall (SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, sizeof (noSignals));
        syscall (SYS_execve, plan.path, plan.argv, plan.envp);
    }

    const int failure = errno != 0 ? errno : ECHILD;
    syscall (SYS_write, plan.failureReport, &failure, sizeof (failure));

    for (;;)
        syscall (SYS_exit_group, 127L);
}

// Nothing here changes after vfork returns twice, so that nothing can be clobbered. Under
// ThreadSanitizer a plain fork: its fork handlers would run in a child that shares memory and
// corrupt the parent's view of its threads and locks. The failure pipe works for both.
pid_t forkWithSharedMemory (StartPlan* plan)
{
   #if defined (__SANITIZE_THREAD__)
    const pid_t pid = fork();
   #elif defined (__has_feature)
    #if __has_feature (thread_sanitizer)
     const pid_t pid = fork();
    #else
     const pid_t pid = vfork();
    #endif
   #else
    const pid_t pid = vfork();
   #endif

    if (pid == 0)
        runChild (plan);

    return pid;
}

// Starts the child; its pid, or -1 with `error` set.
pid_t start (StartPlan& plan, int& error)
{
    // All signals blocked while the child shares this thread's memory, so that no handler of the
    // host's runs in the child before its dispositions are reset.
    sigset_t all, previous;
    sigfillset (&all);
    pthread_sigmask (SIG_SETMASK, &all, &previous);

    Pipe failures;

    if (! failures.valid())
    {
        error = errno;
        pthread_sigmask (SIG_SETMASK, &previous, nullptr);
        return -1;
    }

    plan.failureReport = failures.writeEnd.fd;
    const pid_t pid = forkWithSharedMemory (&plan);
    error = pid < 0 ? errno : 0;
    failures.writeEnd.reset();

    pthread_sigmask (SIG_SETMASK, &previous, nullptr);

    // Nothing to read once the child has started the program: exec closed its end.
    int failure = 0;

    if (pid > 0)
    {
        ssize_t n;
        while ((n = read (failures.readEnd.fd, &failure, sizeof (failure))) < 0 && errno == EINTR) {}
        error = n == (ssize_t) sizeof (failure) ? failure : 0;
    }

    if (pid > 0 && error != 0)
    {
        // It is ending with status 127: reaped within moments. Were it stuck in the kernel on its
        // way out, it is left after a few seconds, unregistered, for the reaper of adopted processes.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (killedProcessWaitSeconds);
        pid_t r;

        while (((r = waitpid (pid, nullptr, WNOHANG)) == 0 || (r < 0 && errno == EINTR))
               && std::chrono::steady_clock::now() < giveUp)
            usleep (1000);

        return -1;
    }

    return pid < 0 ? -1 : pid;
}

#else

pid_t start (StartPlan& plan, int& error)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, plan.input, 0);
    posix_spawn_file_actions_adddup2 (&actions, plan.output, 1);
    posix_spawn_file_actions_adddup2 (&actions, plan.error, 2);

    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    sigset_t none, defaults;
    sigemptyset (&none);
    sigemptyset (&defaults);
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP)
            sigaddset (&defaults, s);
    posix_spawnattr_setsigmask (&attributes, &none);
    posix_spawnattr_setsigdefault (&attributes, &defaults);
    posix_spawnattr_setpgroup (&attributes, 0);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
   #if defined (__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
   #endif
    posix_spawnattr_setflags (&attributes, flags);

    pid_t pid = -1;
    error = posix_spawn (&pid, plan.path, &actions, &attributes, plan.argv, plan.envp);

    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);
    return error == 0 ? pid : -1;
}

#endif

#if defined (__linux__)

// What a memory sample needs of /proc/PID/stat: the parent, the process group, the start time
// (with the pid, it tells a process from a later one given the same pid) and the resident size.
struct ProcessStat
{
    pid_t parent = 0, group = 0;
    unsigned long long startTime = 0;
    juce::int64 residentPages = 0;
    bool zombie = false;
};

// Nothing when the process is gone.
std::optional<ProcessStat> readProcessStat (pid_t pid)
{
    char path[48];
    std::snprintf (path, sizeof (path), "/proc/%d/stat", (int) pid);
    const int fd = open (path, O_RDONLY | O_CLOEXEC);

    if (fd < 0)
        return std::nullopt;

    char text[1024];
    const auto n = read (fd, text, sizeof (text) - 1);
    close (fd);

    if (n <= 0)
        return std::nullopt;

    text[n] = 0;

    // The name, in parentheses, may hold anything: the fields are counted from its last ')'.
    const char* fields = std::strrchr (text, ')');
    ProcessStat stat;
    char state = 0;
    int parent = 0, group = 0;
    long long resident = 0;

    // Fields 3 (state), 4 (parent), 5 (group), 22 (start time) and 24 (resident pages).
    if (fields == nullptr || std::sscanf (fields + 1, " %c %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu %*s %lld",
                                          &state, &parent, &group, &stat.startTime, &resident) != 5)
        return std::nullopt;

    stat.parent = (pid_t) parent;
    stat.group = (pid_t) group;
    stat.residentPages = std::max<long long> (0, resident);
    stat.zombie = state == 'Z';
    return stat;
}

// Appends (child, pid) for each child of each thread of `pid` (from /proc/PID/task/TID/children)
// while `queue` holds fewer than `bound`.
void appendChildrenOf (pid_t pid, std::vector<std::pair<pid_t, pid_t>>& queue, size_t bound)
{
    char path[48];
    std::snprintf (path, sizeof (path), "/proc/%d/task", (int) pid);
    DIR* tasks = opendir (path);

    if (tasks == nullptr)
        return;

    while (queue.size() < bound)
    {
        const auto* entry = readdir (tasks);

        if (entry == nullptr)
            break;

        if (entry->d_name[0] == '.')
            continue;

        char file[300];
        std::snprintf (file, sizeof (file), "%s/children", entry->d_name);
        const int fd = openat (dirfd (tasks), file, O_RDONLY | O_CLOEXEC);

        if (fd < 0)
            continue;

        // Pids separated by blanks; one may straddle two reads.
        char text[4096];
        long child = 0;
        bool inPid = false;

        const auto add = [&]
        {
            if (inPid && queue.size() < bound)
                queue.emplace_back ((pid_t) child, pid);

            child = 0;
            inPid = false;
        };

        for (ssize_t n; (n = read (fd, text, sizeof (text))) > 0;)
        {
            for (ssize_t i = 0; i < n; ++i)
            {
                if (text[i] >= '0' && text[i] <= '9')
                {
                    child = child * 10 + (text[i] - '0');
                    inPid = true;
                }
                else
                {
                    add();
                }
            }
        }

        add();
        close (fd);
    }

    closedir (tasks);
}

#endif

// The resident memory of a whole scan: the scanner and the processes it started, summed.
//
// On Linux: the scanner, its descendants (the children of each of its threads, and theirs, down;
// one that left the scanner's process group still counts while it is a descendant), and the
// processes seen among them before that have lost their parent since but are still in the
// scanner's group. At most maxProcesses of them. Pages that processes share count once for each
// process that maps them, so the sum errs high, never low. A process started and orphaned between
// two samples, outside the group, is not seen.
//
// The cost of a sample: the scanner's statm (one read on a descriptor kept open), and for each
// process of the scan one read of its stat file (not the scanner's), one listing of its task
// folder and one small file per thread. A scanner of one thread with no children takes eight
// system calls, some 20 to 40 microseconds, every 10 to 100 ms; each thread adds three.
//
// On macOS, the scanner alone.
class ScanMemory
{
public:
    struct Sample
    {
        juce::int64 bytes = -1;   // -1 when nothing could be read
        int processes = 0;
    };

    explicit ScanMemory (pid_t scannerPid) : scanner (scannerPid)
    {
       #if defined (__linux__)
        statm.fd = open (("/proc/" + std::to_string (scanner) + "/statm").c_str(), O_RDONLY | O_CLOEXEC);
       #endif
    }

    Sample sample()
    {
        Sample sum;

        if (const auto own = scannerBytes(); own >= 0)
        {
            sum.bytes = own;
            sum.processes = 1;
        }

       #if defined (__linux__)
        seenBefore.swap (seen);
        seen.clear();
        walkFrom (scanner, sum);

        for (const auto& before : seenBefore)
        {
            if (seen.size() >= maxProcesses)
                break;

            if (wasSeen (before.pid))
                continue;

            const auto stat = readProcessStat (before.pid);

            if (stat && stat->startTime == before.startTime && stat->group == scanner)
            {
                count (before.pid, *stat, sum);
                walkFrom (before.pid, sum);
            }
        }
       #endif

        return sum;
    }

private:
    // Bytes, or -1 when they cannot be read.
    juce::int64 scannerBytes()
    {
       #if defined (__linux__)
        // One read of a small file: "size resident shared ..." in pages.
        char text[128];
        const auto n = statm.fd >= 0 ? pread (statm.fd, text, sizeof (text) - 1, 0) : -1;

        if (n <= 0)
            return -1;

        text[n] = 0;
        unsigned long long size = 0, resident = 0;

        if (std::sscanf (text, "%llu %llu", &size, &resident) != 2)
            return -1;

        return (juce::int64) resident * pageSize;
       #elif defined (__APPLE__)
        proc_taskinfo info {};

        if (proc_pidinfo (scanner, PROC_PIDTASKINFO, 0, &info, sizeof (info)) != (int) sizeof (info))
            return -1;

        return (juce::int64) info.pti_resident_size;
       #else
        return -1;
       #endif
    }

   #if defined (__linux__)
    struct Seen
    {
        pid_t pid;
        unsigned long long startTime;
    };

    static constexpr size_t maxProcesses = 256;

    // Counts the descendants of `root` that this sample has not counted yet.
    void walkFrom (pid_t root, Sample& sum)
    {
        queue.clear();
        appendChildrenOf (root, queue, 4 * maxProcesses);

        for (size_t i = 0; i < queue.size() && seen.size() < maxProcesses; ++i)
        {
            const auto [pid, parent] = queue[i];

            if (wasSeen (pid))
                continue;

            // Gone, or no longer the child of the one it was listed under: its pid may be another's now.
            const auto stat = readProcessStat (pid);

            if (! stat || stat->parent != parent)
                continue;

            count (pid, *stat, sum);
            appendChildrenOf (pid, queue, 4 * maxProcesses);
        }
    }

    void count (pid_t pid, const ProcessStat& stat, Sample& sum)
    {
        seen.push_back ({ pid, stat.startTime });

        if (stat.zombie)
            return;

        sum.bytes = std::max<juce::int64> (0, sum.bytes) + stat.residentPages * pageSize;
        ++sum.processes;
    }

    bool wasSeen (pid_t pid) const
    {
        return std::any_of (seen.begin(), seen.end(), [pid] (const Seen& s) { return s.pid == pid; });
    }

    std::vector<Seen> seen, seenBefore;            // the processes other than the scanner counted by this sample, and by the last
    std::vector<std::pair<pid_t, pid_t>> queue;    // (process, the parent it was listed under)
   #endif

    const pid_t scanner;
   #if defined (__linux__)
    Descriptor statm;
    const juce::int64 pageSize = (juce::int64) sysconf (_SC_PAGESIZE);
   #endif
};

// A descriptor that becomes readable when the process exits, so that waiting for it needs no
// loop of short sleeps: a pidfd on Linux, a kqueue watching for the exit on macOS; -1 where
// there is none (then the loop wakes every few milliseconds).
int exitDescriptor (pid_t pid)
{
   #if defined (__linux__) && defined (SYS_pidfd_open)
    return (int) syscall (SYS_pidfd_open, pid, 0);
   #elif defined (__APPLE__)
    const int queue = kqueue();

    if (queue < 0)
        return -1;

    struct kevent change;
    EV_SET (&change, (uintptr_t) pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);

    if (kevent (queue, &change, 1, nullptr, 0, nullptr) < 0)
    {
        close (queue);
        return -1;
    }

    fcntl (queue, F_SETFD, FD_CLOEXEC);
    return queue;
   #else
    (void) pid;
    return -1;
   #endif
}

// Scanners that did not end within killedProcessWaitSeconds of SIGKILL (stuck in the kernel, in
// an uninterruptible wait on a device or a network file system). Every later run reaps, without
// waiting, those that have ended since; until then they stay registered as scanners, so that the
// reaper of adopted processes leaves them alone.
class LeftProcesses
{
public:
    void add (pid_t pid)
    {
        const std::lock_guard lock (mutex);
        pids.push_back (pid);
    }

    void reapThoseThatEnded()
    {
        const std::lock_guard lock (mutex);

        const auto ended = [] (pid_t pid)
        {
            pid_t r;
            while ((r = waitpid (pid, nullptr, WNOHANG)) < 0 && errno == EINTR) {}

            if (r == 0)
                return false;

            // Reaped now, or not this process's to reap any more.
            childReaper::leftProcessReaped (pid);
            return true;
        };

        pids.erase (std::remove_if (pids.begin(), pids.end(), ended), pids.end());
    }

private:
    std::mutex mutex;
    std::vector<pid_t> pids;   // guarded by `mutex`
};

LeftProcesses& leftProcesses()
{
    static LeftProcesses left;
    return left;
}

// The started child, until it is reaped. It is kept a zombie (WNOWAIT) until then, so that its
// pid cannot be taken by another process: SIGKILL to that pid is always safe, and so is SIGKILL to
// the group it was started in, whose id is that pid, even after it has moved to another group of
// the session (which may be the host's own: that group is never signalled).
class WatchedChild
{
public:
    WatchedChild (pid_t pidToWatch, childReaper::Scan& scanOfChild)
        : pid (pidToWatch), scan (scanOfChild), exitFd (exitDescriptor (pidToWatch)) {}

    bool isReaped() const               { return reaped; }
    int waitStatus() const              { return status; }
    int exitDescriptorFd() const        { return reaped ? -1 : exitFd.fd; }
    void dropExitDescriptor()           { exitFd.reset(); }

    // Ends the group it was started in, and the process itself wherever it is now.
    void kill() const
    {
        ::kill (-pid, SIGKILL);
        ::kill (pid, SIGKILL);
    }

    // When it has exited: ends what is left of its group, reaps it, and ends the processes that
    // escaped the group and were adopted. Never waits. True when it was reaped by this call.
    bool reapIfExited()
    {
        if (reaped || ! hasExited())
            return false;

        ::kill (-pid, SIGKILL);

        pid_t r;
        while ((r = waitpid (pid, &status, WNOHANG)) < 0 && errno == EINTR) {}

        if (r != pid)
            return false;

        reaped = true;
        exitFd.reset();
        scan.ended();
        return true;
    }

    // Given up on after SIGKILL: reaped by a later run once it has ended. The adopted processes
    // are ended all the same.
    void leave()
    {
        leftProcesses().add (pid);
        scan.leave();
    }

private:
    bool hasExited() const
    {
        // Only an exit counts: a process this thread traced for a moment at the time limit may
        // also report a stop.
        siginfo_t info {};
        return waitid (P_PID, (id_t) pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid
            && (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
    }

    const pid_t pid;
    childReaper::Scan& scan;
    Descriptor exitFd;
    bool reaped = false;
    int status = 0;
};

// A child traced from its start, so that the host sees its fatal signal itself: every stop of
// its main thread is taken here and the thread let go on at once, with the signal it was
// stopped for passed on as it was. At the delivery of a fatal one the host reads where the
// thread is first (a bounded look, see brimvax_StuckProcess.h). What the process writes about
// its own crash can be plug-in code's; this is not.
class FatalSignalWatch
{
public:
    // True when `pid` is traced now: PTRACE_SEIZE, with the process killed if this thread ends.
    bool seize (pid_t pidToTrace)
    {
       #if defined (__linux__) && defined (__x86_64__)
        pid = pidToTrace;
        traced = ptrace (PTRACE_SEIZE, pid, nullptr, (void*) (long) PTRACE_O_EXITKILL) == 0;
       #else
        (void) pidToTrace;
       #endif
        return traced;
    }

    bool isTraced() const { return traced; }

    // Takes the stops that are waiting, a few at a time so that the caller's limits are checked
    // between them, and at most one look at a fatal signal per call. Never waits.
    void takeStops()
    {
       #if defined (__linux__) && defined (__x86_64__)
        for (int taken = 0; traced && taken < 16; ++taken)
        {
            siginfo_t stop {};

            if (waitid (P_PID, (id_t) pid, &stop, WSTOPPED | WNOHANG) != 0 || stop.si_pid != pid)
                return;

            // A stop without signal information is a group stop (SIGSTOP and the like): the
            // process goes on as if it had not been stopped.
            siginfo_t delivered {};
            const bool delivery = ptrace (PTRACE_GETSIGINFO, pid, nullptr, &delivered) == 0;
            const int passOn = delivery ? delivered.si_signo : 0;
            const bool looked = delivery && isFatal (passOn) && record (delivered);

            ptrace (PTRACE_CONT, pid, nullptr, (void*) (long) passOn);

            if (looked)
                return;
        }
       #endif
    }

    // What was seen of the signal the process ended by: the last delivery of it raised by a
    // fault, else the first one sent (a handler that ends the process raises it again).
    std::optional<FatalSignalSeen> seenFor (std::optional<int> endedBy) const
    {
        for (const auto* seen : { &lastFault, &firstSent })
            if (endedBy && *seen && (*seen)->signal == *endedBy)
                return *seen;

        return std::nullopt;
    }

private:
    static bool isFatal (int signalNumber)
    {
        for (const int s : { SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS })
            if (s == signalNumber)
                return true;

        return false;
    }

    bool record (const siginfo_t& delivered)
    {
        const bool byKernel = delivered.si_code > 0;

        if (! byKernel && firstSent)
            return false;

        FatalSignalSeen seen;
        seen.signal = delivered.si_signo;
        seen.sentByKernel = byKernel;
        seen.address = (std::uint64_t) reinterpret_cast<uintptr_t> (delivered.si_addr);

        if (const auto place = placeOfStoppedTracee (pid))
            seen.place = *place;

        (byKernel ? lastFault : firstSent) = std::move (seen);
        return true;
    }

    pid_t pid = 0;
    bool traced = false;
    std::optional<FatalSignalSeen> lastFault, firstSent;
};

} // namespace

std::string mebibytes (juce::int64 bytes)
{
    return std::to_string ((bytes + 512 * 1024) / (1024 * 1024)) + " MiB";
}

double secondsUntilNextSample (juce::int64 residentBytes, juce::int64 memoryLimitBytes)
{
    // A process that touches fresh memory as fast as the kernel can hand it out gains a few GiB
    // per second; sampling sooner than the headroom could be used up keeps the overshoot small.
    constexpr double fastestGrowthBytesPerSecond = 4.0 * 1024 * 1024 * 1024;
    constexpr double soonest = 0.01, latest = 0.1;

    if (memoryLimitBytes <= 0)
        return latest;

    const auto headroom = (double) std::max<juce::int64> (0, memoryLimitBytes - std::max<juce::int64> (0, residentBytes));
    return std::clamp (headroom / fastestGrowthBytesPerSecond, soonest, latest);
}

ProcessObservation runProcess (const std::vector<std::string>& arguments, const ProcessLimits& limits,
                               const std::atomic<bool>* cancel,
                               const std::function<void (std::string_view)>& onStandardOutput)
{
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const auto seconds = [] (double s) { return std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (s)); };
    auto deadline = started + seconds (limits.timeoutSeconds);   // later with each restartsTimeLimit

    ProcessObservation seen;

    if (arguments.empty())
    {
        seen.startError = EINVAL;
        return seen;
    }

    std::vector<std::string> args (arguments);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    // The environment is made here, not in the child, which may only make system calls.
    std::vector<std::string> environment;
    std::vector<char*> envp;

    if (! limits.environment.empty())
    {
        const auto nameOf = [] (std::string_view entry) { return entry.substr (0, entry.find ('=')); };

        for (char** e = environ; *e != nullptr; ++e)
            if (std::none_of (limits.environment.begin(), limits.environment.end(),
                              [&] (const std::string& o) { return nameOf (o) == nameOf (*e); }))
                environment.emplace_back (*e);

        environment.insert (environment.end(), limits.environment.begin(), limits.environment.end());

        for (auto& e : environment)
            envp.push_back (e.data());

        envp.push_back (nullptr);
    }

    Pipe out, err;
    Descriptor input (highDescriptor (open ("/dev/null", O_RDONLY | O_CLOEXEC)));

    rlimit files {};
    const int highest = getrlimit (RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                          ? (int) std::min<rlim_t> (files.rlim_cur, 1 << 20) : 65536;

    StartPlan plan { args[0].c_str(), argv.data(), envp.empty() ? environ : envp.data(), input.fd, out.writeEnd.fd, err.writeEnd.fd, getpid(), highest, -1 };
    pid_t pid = -1;
    childReaper::Scan scan ({ limits.memoryLimitBytes, limits.timeoutSeconds });

    if (! out.valid() || ! err.valid() || input.fd < 0)
    {
        seen.startError = errno != 0 ? errno : EMFILE;
    }
    else
    {
        // Registered before any pass of the reaper can see it, so it is never taken for adopted.
        scan.startBegins();
        pid = start (plan, seen.startError);
        scan.startEnded (pid);
    }

    out.writeEnd.reset();
    err.writeEnd.reset();
    input.reset();

    if (pid <= 0)
        return seen;

    seen.started = true;
    leftProcesses().reapThoseThatEnded();

    FatalSignalWatch fatalSignal;
    seen.traced = limits.traceFatalSignal && fatalSignal.seize (pid);

    ScanMemory memory (pid);
    WatchedChild child (pid, scan);
    BoundedCapture outText, errText;
    const auto killedProcessWait = std::chrono::seconds (killedProcessWaitSeconds);
    auto lingerUntil = Clock::time_point::max();   // once it has ended or been killed: streams are read until then at most
    auto giveUpAt = Clock::time_point::max();      // once it has been killed: it is waited for until then at most
    auto nextSample = started;

    pollfd fds[] { { out.readEnd.fd, POLLIN, 0 }, { err.readEnd.fd, POLLIN, 0 }, { -1, POLLIN, 0 } };

    // Both streams are read until they close and the process has exited or been killed at a
    // limit. Streams held open after that by a process out of reach get a moment to drain. A
    // process that SIGKILL does not end is not waited for past `giveUpAt`.
    for (;;)
    {
        const auto now = Clock::now();
        const bool open = fds[0].fd >= 0 || fds[1].fd >= 0;

        if (seen.limitHit == LimitHit::none)
            fatalSignal.takeStops();

        if (child.reapIfExited())
            lingerUntil = std::min (lingerUntil, now + std::chrono::seconds (1));

        // What plug-ins left that takes memory or processor time without bound is ended while
        // the scans run, not only as they end.
        childReaper::endAdoptedProcessesNowAndThen();

        if (! child.isReaped() && seen.limitHit == LimitHit::none)
        {
            if (cancel != nullptr && cancel->load())
                seen.limitHit = LimitHit::cancelled;
            else if (now >= deadline)
            {
                seen.limitHit = LimitHit::time;
                seen.stuckAt = fatalSignal.isTraced() ? lookAtTracedStuckProcess (pid) : lookAtStuckProcess (pid);
            }
            else if (limits.memoryLimitBytes > 0 && now >= nextSample)
            {
                const auto resident = memory.sample();

                if (resident.bytes > seen.peakResidentBytes)
                {
                    seen.peakResidentBytes = resident.bytes;
                    seen.peakProcesses = resident.processes;
                }

                if (resident.bytes > limits.memoryLimitBytes)
                    seen.limitHit = LimitHit::memory;

                nextSample = now + seconds (secondsUntilNextSample (resident.bytes, limits.memoryLimitBytes));
            }

            if (seen.limitHit != LimitHit::none)
            {
                child.kill();
                lingerUntil = now + std::chrono::seconds (2);
                giveUpAt = now + killedProcessWait;
            }
        }

        const auto endAt = child.isReaped() ? lingerUntil : giveUpAt;

        if ((child.isReaped() && ! open) || now >= endAt)
            break;

        // Wakes for output, for the exit, for the next memory sample, at the time limit, and
        // often enough to notice `cancel`. Without an exit descriptor, a process whose streams
        // are closed, or that has been killed, is checked on every few milliseconds.
        auto wake = std::min (endAt, now + std::chrono::milliseconds (100));
        const bool watchExit = ! child.isReaped() && child.exitDescriptorFd() >= 0;

        if (! child.isReaped() && seen.limitHit == LimitHit::none)
            wake = std::min ({ wake, deadline, limits.memoryLimitBytes > 0 ? nextSample : wake });

        // A traced process's stops wake no descriptor: they are looked for every few milliseconds.
        if (! child.isReaped() && (fatalSignal.isTraced() || (! watchExit && (! open || seen.limitHit != LimitHit::none))))
            wake = std::min (wake, now + std::chrono::milliseconds (5));

        fds[2].fd = child.exitDescriptorFd();
        const auto timeout = (int) std::chrono::duration_cast<std::chrono::milliseconds> (wake - now + std::chrono::microseconds (999)).count();

        // A failed poll reads nothing this time round; the limits still hold.
        if (poll (fds, 3, std::max (0, timeout)) < 0)
            for (auto& fd : fds)
                fd.revents = 0;

        // An exit descriptor that poll cannot watch is dropped for the short-step loop.
        if ((fds[2].revents & (POLLNVAL | POLLERR)) != 0)
            child.dropExitDescriptor();

        for (int i = 0; i < 2; ++i)
        {
            auto& fd = fds[i];

            if (fd.fd < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;

            char buffer[65536];
            const auto n = read (fd.fd, buffer, sizeof (buffer));

            if (n > 0)
            {
                const std::string_view bytes (buffer, (size_t) n);

                if (i == 0)
                {
                    outText.append (bytes);

                    if (onStandardOutput)
                        onStandardOutput (bytes);

                    if (limits.restartsTimeLimit && seen.limitHit == LimitHit::none && limits.restartsTimeLimit())
                        deadline = Clock::now() + seconds (limits.timeoutSeconds);
                }
                else
                {
                    errText.append (bytes);
                }
            }
            else if (n == 0 || errno != EINTR)
            {
                fd.fd = -1;
            }
        }
    }

    // Only a process killed at a limit can be left here: it did not end within the wait.
    if (! child.isReaped() && ! child.reapIfExited())
    {
        seen.unreaped = true;
        child.leave();
    }

    seen.seconds = std::chrono::duration<double> (Clock::now() - started).count();
    seen.stdoutText = outText.text();
    seen.stderrText = errText.text();

    if (child.isReaped() && WIFEXITED (child.waitStatus()))
        seen.exitStatus = WEXITSTATUS (child.waitStatus());
    else if (child.isReaped() && WIFSIGNALED (child.waitStatus()))
        seen.signal = WTERMSIG (child.waitStatus());

    seen.fatalSignal = fatalSignal.seenFor (seen.signal);

    return seen;
}

} // namespace brimvax
