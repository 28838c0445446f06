#include "brimvax_StuckProcess.h"

#include "brimvax_ElfSymbols.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

#if defined (__linux__) && defined (__x86_64__)
 #include <fcntl.h>
 #include <sys/ptrace.h>
 #include <sys/uio.h>
 #include <sys/user.h>
 #include <sys/wait.h>
 #include <unistd.h>
#endif

namespace brimvax
{

namespace stuck
{

constexpr size_t maxMapsBytes = 16 * 1024 * 1024;
constexpr size_t maxMappings = 8192;
constexpr size_t maxPathBytes = 1024 * 1024;
// How long reading the symbols of the mapped files may take: with the stop's wait, the look
// takes about a second at most, whatever the files hold.
constexpr int symbolsMilliseconds = 800;
constexpr size_t stackBytesScanned = 8 * 1024;
constexpr size_t maxCallersChecked = 256;
constexpr size_t maxNameBytes = 300;

// x86_64 system calls by number: 0 to 334, then 424 on (from the kernel's unistd_64.h).
constexpr const char* firstCalls[] {
    "read", "write", "open", "close", "stat", "fstat", "lstat", "poll", "lseek", "mmap", "mprotect", "munmap",
    "brk", "rt_sigaction", "rt_sigprocmask", "rt_sigreturn", "ioctl", "pread64", "pwrite64", "readv", "writev",
    "access", "pipe", "select", "sched_yield", "mremap", "msync", "mincore", "madvise", "shmget", "shmat",
    "shmctl", "dup", "dup2", "pause", "nanosleep", "getitimer", "alarm", "setitimer", "getpid", "sendfile",
    "socket", "connect", "accept", "sendto", "recvfrom", "sendmsg", "recvmsg", "shutdown", "bind", "listen",
    "getsockname", "getpeername", "socketpair", "setsockopt", "getsockopt", "clone", "fork", "vfork", "execve",
    "exit", "wait4", "kill", "uname", "semget", "semop", "semctl", "shmdt", "msgget", "msgsnd", "msgrcv",
    "msgctl", "fcntl", "flock", "fsync", "fdatasync", "truncate", "ftruncate", "getdents", "getcwd", "chdir",
    "fchdir", "rename", "mkdir", "rmdir", "creat", "link", "unlink", "symlink", "readlink", "chmod", "fchmod",
    "chown", "fchown", "lchown", "umask", "gettimeofday", "getrlimit", "getrusage", "sysinfo", "times",
    "ptrace", "getuid", "syslog", "getgid", "setuid", "setgid", "geteuid", "getegid", "setpgid", "getppid",
    "getpgrp", "setsid", "setreuid", "setregid", "getgroups", "setgroups", "setresuid", "getresuid",
    "setresgid", "getresgid", "getpgid", "setfsuid", "setfsgid", "getsid", "capget", "capset", "rt_sigpending",
    "rt_sigtimedwait", "rt_sigqueueinfo", "rt_sigsuspend", "sigaltstack", "utime", "mknod", "uselib",
    "personality", "ustat", "statfs", "fstatfs", "sysfs", "getpriority", "setpriority", "sched_setparam",
    "sched_getparam", "sched_setscheduler", "sched_getscheduler", "sched_get_priority_max",
    "sched_get_priority_min", "sched_rr_get_interval", "mlock", "munlock", "mlockall", "munlockall", "vhangup",
    "modify_ldt", "pivot_root", "_sysctl", "prctl", "arch_prctl", "adjtimex", "setrlimit", "chroot", "sync",
    "acct", "settimeofday", "mount", "umount2", "swapon", "swapoff", "reboot", "sethostname", "setdomainname",
    "iopl", "ioperm", "create_module", "init_module", "delete_module", "get_kernel_syms", "query_module",
    "quotactl", "nfsservctl", "getpmsg", "putpmsg", "afs_syscall", "tuxcall", "security", "gettid",
    "readahead", "setxattr", "lsetxattr", "fsetxattr", "getxattr", "lgetxattr", "fgetxattr", "listxattr",
    "llistxattr", "flistxattr", "removexattr", "lremovexattr", "fremovexattr", "tkill", "time", "futex",
    "sched_setaffinity", "sched_getaffinity", "set_thread_area", "io_setup", "io_destroy", "io_getevents",
    "io_submit", "io_cancel", "get_thread_area", "lookup_dcookie", "epoll_create", "epoll_ctl_old",
    "epoll_wait_old", "remap_file_pages", "getdents64", "set_tid_address", "restart_syscall", "semtimedop",
    "fadvise64", "timer_create", "timer_settime", "timer_gettime", "timer_getoverrun", "timer_delete",
    "clock_settime", "clock_gettime", "clock_getres", "clock_nanosleep", "exit_group", "epoll_wait",
    "epoll_ctl", "tgkill", "utimes", "vserver", "mbind", "set_mempolicy", "get_mempolicy", "mq_open",
    "mq_unlink", "mq_timedsend", "mq_timedreceive", "mq_notify", "mq_getsetattr", "kexec_load", "waitid",
    "add_key", "request_key", "keyctl", "ioprio_set", "ioprio_get", "inotify_init", "inotify_add_watch",
    "inotify_rm_watch", "migrate_pages", "openat", "mkdirat", "mknodat", "fchownat", "futimesat", "newfstatat",
    "unlinkat", "renameat", "linkat", "symlinkat", "readlinkat", "fchmodat", "faccessat", "pselect6", "ppoll",
    "unshare", "set_robust_list", "get_robust_list", "splice", "tee", "sync_file_range", "vmsplice",
    "move_pages", "utimensat", "epoll_pwait", "signalfd", "timerfd_create", "eventfd", "fallocate",
    "timerfd_settime", "timerfd_gettime", "accept4", "signalfd4", "eventfd2", "epoll_create1", "dup3", "pipe2",
    "inotify_init1", "preadv", "pwritev", "rt_tgsigqueueinfo", "perf_event_open", "recvmmsg", "fanotify_init",
    "fanotify_mark", "prlimit64", "name_to_handle_at", "open_by_handle_at", "clock_adjtime", "syncfs",
    "sendmmsg", "setns", "getcpu", "process_vm_readv", "process_vm_writev", "kcmp", "finit_module",
    "sched_setattr", "sched_getattr", "renameat2", "seccomp", "getrandom", "memfd_create", "kexec_file_load",
    "bpf", "execveat", "userfaultfd", "membarrier", "mlock2", "copy_file_range", "preadv2", "pwritev2",
    "pkey_mprotect", "pkey_alloc", "pkey_free", "statx", "io_pgetevents", "rseq",};

constexpr long laterCallsFrom = 424;
constexpr const char* laterCalls[] {
    "pidfd_send_signal", "io_uring_setup", "io_uring_enter", "io_uring_register", "open_tree", "move_mount",
    "fsopen", "fsconfig", "fsmount", "fspick", "pidfd_open", "clone3", "close_range", "openat2", "pidfd_getfd",
    "faccessat2", "process_madvise", "epoll_pwait2", "mount_setattr", "quotactl_fd", "landlock_create_ruleset",
    "landlock_add_rule", "landlock_restrict_self", "memfd_secret", "process_mrelease", "futex_waitv",
    "set_mempolicy_home_node",};

std::string_view fileNameOf (std::string_view path)
{
    const auto slash = path.rfind ('/');
    return slash == std::string_view::npos ? path : path.substr (slash + 1);
}

bool startsWith (std::string_view text, std::string_view start)
{
    return text.substr (0, start.size()) == start;
}

bool hexNumber (std::string_view text, std::uint64_t& value)
{
    if (text.empty() || text.size() > 16)
        return false;

    value = 0;

    for (const char c : text)
    {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;

        if (digit < 0)
            return false;

        value = value * 16 + (std::uint64_t) digit;
    }

    return true;
}

// The next field of a maps line, separated by spaces.
std::string_view nextField (std::string_view& line)
{
    const auto start = line.find_first_not_of (' ');

    if (start == std::string_view::npos)
    {
        line = {};
        return {};
    }

    line.remove_prefix (start);
    const auto end = std::min (line.find (' '), line.size());
    const auto field = line.substr (0, end);
    line.remove_prefix (end);
    return field;
}

} // namespace stuck

std::vector<CodeMapping> executableMappingsIn (std::string_view text, size_t bound)
{
    using namespace stuck;
    std::vector<CodeMapping> mappings;

    // "start-end perms offset dev inode path", the path after blanks, possibly with blanks in it.
    for (size_t at = 0; at < text.size() && mappings.size() < bound;)
    {
        const auto end = std::min (text.find ('\n', at), text.size());
        auto line = text.substr (at, end - at);
        at = end + 1;

        const auto range = nextField (line), perms = nextField (line), offset = nextField (line);
        nextField (line);   // device
        nextField (line);   // inode
        const auto pathStart = line.find_first_not_of (' ');
        const auto dash = range.find ('-');
        CodeMapping m;

        if (perms.size() < 3 || perms[2] != 'x' || dash == std::string_view::npos
            || ! hexNumber (range.substr (0, dash), m.start) || ! hexNumber (range.substr (dash + 1), m.end)
            || ! hexNumber (offset, m.offset) || m.end <= m.start)
            continue;

        m.path = pathStart == std::string_view::npos ? std::string() : std::string (line.substr (pathStart));
        mappings.push_back (std::move (m));
    }

    return mappings;
}

const CodeMapping* mappingHolding (const std::vector<CodeMapping>& mappings, std::uint64_t address)
{
    const auto after = std::upper_bound (mappings.begin(), mappings.end(), address,
                                         [] (std::uint64_t a, const CodeMapping& m) { return a < m.start; });

    if (after == mappings.begin())
        return nullptr;

    const auto& m = *std::prev (after);
    return address < m.end ? &m : nullptr;
}

bool isSystemLibrary (std::string_view path)
{
    using namespace stuck;

    // Mappings without a file ("[vdso]", anonymous code) are not the plug-in's binary either.
    if (path.empty() || path.front() == '[')
        return true;

    const auto name = fileNameOf (path);

    for (const auto* library : { "libc.so", "libc-", "libpthread", "libstdc++.so", "libgcc_s.so", "libm.so", "libdl.so", "librt.so",
                                 "ld-linux", "ld64.so", "libc++.so", "libc++abi.so", "libunwind.so" })
        if (startsWith (name, library))
            return true;

    return false;
}

bool followsCall (const unsigned char (&before)[7])
{
    // before[7 - k] is the byte k before the return address.
    if (before[7 - 5] == 0xe8)
        return true;   // call rel32

    // call r/m64: 0xff, then a ModRM byte whose reg field is 2; 2 to 7 bytes long with its SIB
    // byte and displacement.
    for (const int k : { 2, 3, 4, 6, 7 })
        if (before[7 - k] == 0xff && ((before[7 - k + 1] >> 3) & 7) == 2)
            return true;

    return false;
}

std::string systemCallName (long number)
{
    using namespace stuck;
    const auto firstCount = (long) std::size (firstCalls), laterCount = (long) std::size (laterCalls);

    if (number >= 0 && number < firstCount)
        return firstCalls[number];

    if (number >= laterCallsFrom && number < laterCallsFrom + laterCount)
        return laterCalls[number - laterCallsFrom];

    return "system call " + std::to_string (number);
}

#if defined (__linux__) && defined (__x86_64__)

namespace stuck
{

// Waits, at most the bound, for the stop that PTRACE_INTERRUPT asked for, without reaping:
// the caller keeps the process a zombie until it reaps it itself.
bool waitForStop (pid_t pid)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds (stuckProcessStopWaitMilliseconds);

    for (;;)
    {
        siginfo_t info {};

        if (waitid (P_PID, (id_t) pid, &info, WSTOPPED | WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid)
            return info.si_code == CLD_TRAPPED || info.si_code == CLD_STOPPED;

        if (std::chrono::steady_clock::now() >= giveUp)
            return false;

        usleep (1000);
    }
}

// The executable mappings of the process, read from its maps a piece at a time, so that only
// those are kept: at most maxMapsBytes of the maps are read, and at most maxMappings mappings
// with maxPathBytes of paths in all are kept, however many the process made.
std::vector<CodeMapping> executableMappingsOf (pid_t pid)
{
    char path[48];
    std::snprintf (path, sizeof (path), "/proc/%d/maps", (int) pid);
    const int fd = open (path, O_RDONLY | O_CLOEXEC);
    std::vector<CodeMapping> mappings;

    if (fd < 0)
        return mappings;

    std::string pending;   // a line not read to its end yet: at most a path and its fields
    size_t read = 0, pathBytes = 0;
    char buffer[65536];

    while (read < maxMapsBytes && mappings.size() < maxMappings && pathBytes < maxPathBytes)
    {
        const auto n = ::read (fd, buffer, sizeof (buffer));

        if (n <= 0)
            break;

        read += (size_t) n;
        pending.append (buffer, (size_t) n);
        const auto lastLine = pending.rfind ('\n');

        if (lastLine == std::string::npos)
        {
            // No line is that long: the kernel's paths are at most PATH_MAX.
            if (pending.size() > sizeof (buffer))
                break;

            continue;
        }

        for (auto& m : executableMappingsIn (std::string_view (pending).substr (0, lastLine + 1), maxMappings - mappings.size()))
        {
            pathBytes += m.path.size();
            mappings.push_back (std::move (m));
        }

        pending.erase (0, lastLine + 1);
    }

    close (fd);
    return mappings;
}

// Bytes of the stopped process's memory; how many could be read.
size_t readMemory (pid_t pid, std::uint64_t address, void* into, size_t count)
{
    iovec local { into, count };
    iovec remote { reinterpret_cast<void*> (address), count };
    const auto n = process_vm_readv (pid, &local, 1, &remote, 1, 0);
    return n > 0 ? (size_t) n : 0;
}

// Names from the process and the files it mapped, which the plug-in controls, as they go into
// a reason: printable ASCII (what symbol and file names are), at most a few hundred bytes.
std::string printable (std::string_view text)
{
    std::string out (text.substr (0, maxNameBytes));

    for (auto& c : out)
        if ((unsigned char) c < 0x20 || (unsigned char) c >= 0x7f)
            c = '?';

    return out;
}

// File name and function of an address in one of the mappings.
void describe (const CodeMapping& mapping, std::uint64_t address, Deadline deadline, std::string& module, std::string& function)
{
    module = printable (fileNameOf (mapping.path));
    function = mapping.path.empty() || mapping.path.front() != '/'
                 ? std::string() : printable (functionAtFileOffset (mapping.path, address - mapping.start + mapping.offset, deadline));
}

// The innermost return address on the stack into code outside the system's libraries, and
// outside the program itself (`program`: the scanner's own binary) when there is one: the
// plug-in's code is what the reason should name. This is a heuristic: without unwinding
// information the frames are not walked, so the words above the stack pointer are taken in turn,
// and one counts when it points into such code just after a call instruction. A stale value left
// in a frame can pass for one.
std::optional<std::uint64_t> callerOutsideSystemLibraries (pid_t pid, const std::vector<CodeMapping>& mappings, std::uint64_t stackPointer,
                                                           const std::string& program)
{
    std::uint64_t words[stackBytesScanned / sizeof (std::uint64_t)] {};
    const auto count = readMemory (pid, stackPointer, words, sizeof (words)) / sizeof (std::uint64_t);
    size_t checked = 0;
    std::optional<std::uint64_t> inProgram;

    for (size_t i = 0; i < count && checked < maxCallersChecked; ++i)
    {
        const auto* mapping = mappingHolding (mappings, words[i]);

        if (mapping == nullptr || isSystemLibrary (mapping->path) || words[i] - mapping->start < 7)
            continue;

        ++checked;
        unsigned char before[7] {};

        if (readMemory (pid, words[i] - 7, before, sizeof (before)) != sizeof (before) || ! followsCall (before))
            continue;

        if (program.empty() || mapping->path != program)
            return words[i];

        if (! inProgram)
            inProgram = words[i];
    }

    return inProgram;
}

// The file the process runs, as /proc/PID/exe names it; empty when it cannot be read.
std::string programOf (pid_t pid)
{
    char path[4096];
    const auto n = readlink (("/proc/" + std::to_string (pid) + "/exe").c_str(), path, sizeof (path) - 1);
    return n > 0 ? std::string (path, (size_t) n) : std::string();
}

StuckPlace placeOf (pid_t pid, const user_regs_struct& registers)
{
    StuckPlace place;

    // orig_rax holds the number of the system call the thread was stopped in, -1 outside one.
    if ((long) registers.orig_rax >= 0)
        place.systemCall = systemCallName ((long) registers.orig_rax);

    const auto mappings = executableMappingsOf (pid);
    const auto* here = mappingHolding (mappings, registers.rip);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (symbolsMilliseconds);

    if (here != nullptr)
        describe (*here, registers.rip, deadline, place.module, place.function);

    if (here == nullptr || isSystemLibrary (here->path))
    {
        // A return address is looked up one byte back, in the call instruction.
        if (const auto caller = callerOutsideSystemLibraries (pid, mappings, registers.rsp, programOf (pid)))
            describe (*mappingHolding (mappings, *caller), *caller - 1, deadline, place.callerModule, place.callerFunction);
    }

    return place;
}

} // namespace stuck

std::optional<StuckPlace> placeOfStoppedTracee (pid_t pid)
{
    user_regs_struct registers {};

    if (ptrace (PTRACE_GETREGS, pid, nullptr, &registers) != 0)
        return std::nullopt;

    return stuck::placeOf (pid, registers);
}

std::optional<StuckPlace> lookAtTracedStuckProcess (pid_t pid)
{
    if (ptrace (PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0 || ! stuck::waitForStop (pid))
        return std::nullopt;

    return placeOfStoppedTracee (pid);
}

std::optional<StuckPlace> lookAtStuckProcess (pid_t pid)
{
    if (ptrace (PTRACE_SEIZE, pid, nullptr, nullptr) != 0)
        return std::nullopt;

    const auto place = lookAtTracedStuckProcess (pid);

    // Lets it go on (to be killed). A thread that never stopped cannot be detached: it stays
    // traced by this thread until it ends, which the kill that follows sees to.
    ptrace (PTRACE_DETACH, pid, nullptr, nullptr);
    return place;
}

#else

std::optional<StuckPlace> lookAtStuckProcess (pid_t)
{
    return std::nullopt;
}

std::optional<StuckPlace> lookAtTracedStuckProcess (pid_t)
{
    return std::nullopt;
}

std::optional<StuckPlace> placeOfStoppedTracee (pid_t)
{
    return std::nullopt;
}

#endif

} // namespace brimvax
