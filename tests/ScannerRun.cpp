/*
 * Runs a program with fork and execve, using an explicit argument vector and /dev/null as its
 * input, and collects both output streams through pipes that poll drains until both close. Options
 * set the child's working folder, its address-space limit, a file for standard output, and a
 * deadline that sends SIGKILL and then allows five more seconds of reading. After that, wait4
 * gives the exit status or the ending signal and the peak resident memory.
 */
#include "ScannerRun.h"

#include <chrono>
#include <csignal>
#include <ostream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// Used by execve when no environment is given, so the child inherits the test's own.
extern char** environ;

std::int64_t millisecondsNow()
{
    using namespace std::chrono;
    return duration_cast<milliseconds> (system_clock::now().time_since_epoch()).count();
}

// The pointers aim into the strings' buffers, so the vector must stay alive and unchanged until
// execve; the trailing null ends the list as execve requires.
static std::vector<char*> pointersTo (std::vector<std::string>& strings)
{
    std::vector<char*> result;

    for (auto& s : strings)
        result.push_back (s.data());

    result.push_back (nullptr);
    return result;
}

ScannerOutcome runScanner (const std::vector<std::string>& args, const RunOptions& options)
{
    return runProgram (SCANNER_PATH, args, options);
}

ScannerOutcome runProgram (const std::string& program, const std::vector<std::string>& args, const RunOptions& options)
{
    // argv[0] is the program path itself, which execve uses as given, with no PATH search.
    std::vector<std::string> argv { program };
    argv.insert (argv.end(), args.begin(), args.end());
    auto argvPointers = pointersTo (argv);

    std::vector<std::string> env;
    if (options.environment)
        env = *options.environment;
    auto envPointers = pointersTo (env);

    int outPipe[2], errPipe[2];

    if (pipe (outPipe) != 0 || pipe (errPipe) != 0)
        throw std::runtime_error ("pipe failed");

    // Close-on-exec keeps the raw pipe ends out of the program; dup2 clears the flag on the copies
    // it makes, so only standard output and standard error reach it.
    for (const int fd : { outPipe[0], outPipe[1], errPipe[0], errPipe[1] })
        fcntl (fd, F_SETFD, FD_CLOEXEC);

    // Closing the only read end before fork makes the program's writes to standard output hit a
    // pipe that has no reader.
    if (options.stdoutReaderClosed)
        close (outPipe[0]);

    ScannerOutcome outcome;
    outcome.startMs = millisecondsNow();
    const auto started = std::chrono::steady_clock::now();

    const auto pid = fork();

    if (pid < 0)
        throw std::runtime_error ("fork failed");

    if (pid == 0)
    {
        // As a host that does not ignore SIGPIPE would start it.
        signal (SIGPIPE, SIG_DFL);

        const int nullInput = open ("/dev/null", O_RDONLY);
        dup2 (nullInput, 0);
        dup2 (options.stdoutFile.empty() ? outPipe[1] : open (options.stdoutFile.c_str(), O_WRONLY), 1);
        dup2 (errPipe[1], 2);

        // Status 126 marks a setup failure and 127 a failed exec, the codes a shell uses for
        // cannot-run and not-found.
        if (! options.workingDirectory.empty() && chdir (options.workingDirectory.c_str()) != 0)
            _exit (126);

        if (options.addressSpaceBytes > 0)
        {
            const rlimit space { (rlim_t) options.addressSpaceBytes, (rlim_t) options.addressSpaceBytes };

            if (setrlimit (RLIMIT_AS, &space) != 0)
                _exit (126);
        }

        execve (argvPointers[0], argvPointers.data(), options.environment ? envPointers.data() : environ);
        _exit (127);
    }

    // The parent must drop its write ends, or end-of-file would never arrive on the read ends.
    close (outPipe[1]);
    close (errPipe[1]);

    pollfd fds[] { { outPipe[0], POLLIN, 0 }, { errPipe[0], POLLIN, 0 } };
    std::string* sinks[] { &outcome.out, &outcome.err };
    int open = 2;

    if (options.stdoutReaderClosed)
    {
        fds[0].fd = -1;
        --open;
    }

    // Past the bound the program is killed, and its streams are read a few seconds more at most.
    using Clock = std::chrono::steady_clock;
    const auto bounded = options.killAfterSeconds > 0;
    // For example, with 1.5 s: SIGKILL at 1.5 s, reading until 6.5 s at most, then the loop gives
    // up on the streams.
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (options.killAfterSeconds));
    bool killed = false;

    while (open > 0)
    {
        int timeout = -1;

        if (bounded)
        {
            const auto now = Clock::now();

            if (now >= deadline)
            {
                if (killed)
                    break;

                kill (pid, SIGKILL);
                killed = true;
                deadline = now + std::chrono::seconds (5);
            }

            // Truncation to whole milliseconds could wake poll just short of the deadline; the
            // extra 1 ms stops it spinning with a zero timeout.
            timeout = (int) std::chrono::duration_cast<std::chrono::milliseconds> (deadline - now).count() + 1;
        }

        if (poll (fds, 2, timeout) < 0)
            continue;

        for (int i = 0; i < 2; ++i)
        {
            // A hang-up also sets revents; read then returns 0 and the stream is closed, as on an
            // error.
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;

            char buffer[65536];
            const auto n = read (fds[i].fd, buffer, sizeof (buffer));

            if (n > 0)
            {
                sinks[i]->append (buffer, (size_t) n);
            }
            else
            {
                close (fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }

    for (auto& fd : fds)
        if (fd.fd >= 0)
            close (fd.fd);

    int waitStatus = 0;
    rusage usage {};
    // wait4 reaps the program and reports its peak resident memory, in KiB on Linux.
    wait4 (pid, &waitStatus, 0, &usage);
    outcome.endMs = millisecondsNow();
    outcome.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - started).count();
    outcome.peakResidentKiB = usage.ru_maxrss;

    if (WIFEXITED (waitStatus))
        outcome.status = WEXITSTATUS (waitStatus);
    else if (WIFSIGNALED (waitStatus))
        outcome.signal = WTERMSIG (waitStatus);

    return outcome;
}

void PrintTo (const ScannerOutcome& o, std::ostream* os)
{
    *os << "{ status " << (o.status ? std::to_string (*o.status) : "none")
        << ", signal " << (o.signal ? std::to_string (*o.signal) : "none")
        << ", stdout \"" << o.out << "\", stderr \"" << o.err << "\" }";
}
