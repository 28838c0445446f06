#include "brimvax_ScanProcess.h"

#include "brimvax_ReportReader.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brimvax
{

namespace
{

constexpr std::pair<ScanOutcome, const char*> outcomeNames[] {
    { ScanOutcome::found, "found" },
    { ScanOutcome::nothingFound, "nothingFound" },
    { ScanOutcome::crashed, "crashed" },
    { ScanOutcome::usageError, "usageError" },
    { ScanOutcome::formatNotFound, "formatNotFound" },
    { ScanOutcome::timedOut, "timedOut" },
    { ScanOutcome::badReport, "badReport" },
    { ScanOutcome::couldNotStart, "couldNotStart" },
    { ScanOutcome::cancelled, "cancelled" },
};

const std::string usageLine = "Usage: Brimvax_Scanner <format_name> <plugin_path>";

struct Pipe
{
    int readEnd = -1, writeEnd = -1;

    Pipe()
    {
        int fds[2];

        // Close-on-exec, so that no other scan's child inherits them (pipe2 is not on macOS).
        if (pipe (fds) == 0)
        {
            readEnd = fds[0];
            writeEnd = fds[1];
            fcntl (readEnd, F_SETFD, FD_CLOEXEC);
            fcntl (writeEnd, F_SETFD, FD_CLOEXEC);
        }
    }

    ~Pipe()
    {
        closeRead();
        closeWrite();
    }

    void closeRead()  { if (readEnd >= 0)  close (readEnd);  readEnd = -1; }
    void closeWrite() { if (writeEnd >= 0) close (writeEnd); writeEnd = -1; }
};

// Spawns the scanner; returns its pid, or -1 with errno-style `error` set.
pid_t spawn (const ScanRequest& request, Pipe& out, Pipe& err, int& error)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2 (&actions, out.writeEnd, 1);
    posix_spawn_file_actions_adddup2 (&actions, err.writeEnd, 2);
   #if defined (__linux__)
    posix_spawn_file_actions_addclosefrom_np (&actions, 3);
   #endif

    posix_spawnattr_t attributes;
    posix_spawnattr_init (&attributes);
    sigset_t none, defaults;
    sigemptyset (&none);
    sigemptyset (&defaults);
    for (const int s : { SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD })
        sigaddset (&defaults, s);
    posix_spawnattr_setsigmask (&attributes, &none);
    posix_spawnattr_setsigdefault (&attributes, &defaults);
    posix_spawnattr_setpgroup (&attributes, 0);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
   #if defined (__APPLE__)
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
   #endif
    posix_spawnattr_setflags (&attributes, flags);

    std::vector<std::string> args { request.scanner, request.format, request.fileOrIdentifier };
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back (a.data());
    argv.push_back (nullptr);

    pid_t pid = -1;
    error = posix_spawn (&pid, request.scanner.c_str(), &actions, &attributes, argv.data(), environ);

    posix_spawnattr_destroy (&attributes);
    posix_spawn_file_actions_destroy (&actions);
    return error == 0 ? pid : -1;
}

} // namespace

const char* nameOf (ScanOutcome outcome)
{
    for (const auto& [o, name] : outcomeNames)
        if (o == outcome)
            return name;

    return "unknown";
}

std::optional<ScanOutcome> outcomeNamed (const std::string& name)
{
    for (const auto& [o, n] : outcomeNames)
        if (name == n)
            return o;

    return std::nullopt;
}

ScanResult runScan (const ScanRequest& request, const std::atomic<bool>* cancel)
{
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    const auto deadline = started + std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (request.timeoutSeconds));

    ScanResult result;
    Pipe out, err;
    int error = 0;
    const pid_t pid = out.readEnd >= 0 && err.readEnd >= 0 ? spawn (request, out, err, error) : -1;
    out.closeWrite();
    err.closeWrite();

    if (pid < 0)
    {
        result.outcome = ScanOutcome::couldNotStart;
        result.detail = std::string ("cannot start ") + request.scanner + ": " + std::strerror (error != 0 ? error : errno);
        return result;
    }

    ReportReader reader;
    BoundedCapture errors;
    bool timedOut = false, cancelled = false, killed = false, exited = false;
    int status = 0;
    auto lingerUntil = Clock::time_point::max();

    pollfd fds[] { { out.readEnd, POLLIN, 0 }, { err.readEnd, POLLIN, 0 } };

    // Both streams are read until they close and the scanner has exited or been killed at the
    // limit. Then what is left of its process group (processes that plug-ins started) is killed,
    // and the streams get a moment to drain. Streams that close early leave the scanner its limit.
    for (;;)
    {
        const auto now = Clock::now();
        const bool open = fds[0].fd >= 0 || fds[1].fd >= 0;

        if (! exited && ! killed && waitpid (pid, &status, WNOHANG) == pid)
        {
            exited = true;
            kill (-pid, SIGKILL);
            lingerUntil = now + std::chrono::seconds (1);
        }

        if (! exited && ! killed)
        {
            timedOut = now >= deadline;
            cancelled = cancel != nullptr && cancel->load();

            if (timedOut || cancelled)
            {
                kill (-pid, SIGKILL);
                killed = true;
                lingerUntil = now + std::chrono::seconds (2);
            }
        }

        if (((exited || killed) && ! open) || now >= lingerUntil)
            break;

        // With both streams closed this only waits a moment for the scanner to exit. A failed
        // poll reads nothing this time round; the limit still holds.
        if (poll (fds, 2, open ? 50 : 1) < 0)
            for (auto& fd : fds)
                fd.revents = 0;

        for (auto& fd : fds)
        {
            if (fd.fd < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
                continue;

            char buffer[65536];
            const auto n = read (fd.fd, buffer, sizeof (buffer));

            if (n > 0)
            {
                const std::string_view bytes (buffer, (size_t) n);

                if (&fd == &fds[0])
                    reader.feed (bytes);
                else
                    errors.append (bytes);
            }
            else if (n == 0 || errno != EINTR)
            {
                fd.fd = -1;
            }
        }
    }

    if (! exited)
        waitpid (pid, &status, 0);

    kill (-pid, SIGKILL);

    result.seconds = std::chrono::duration<double> (Clock::now() - started).count();
    result.stdoutText = reader.diagnostics().text();
    result.stderrText = errors.text();

    if (WIFEXITED (status))
        result.exitStatus = WEXITSTATUS (status);
    else if (WIFSIGNALED (status))
        result.signal = WTERMSIG (status);

    if (killed && cancelled)
    {
        result.outcome = ScanOutcome::cancelled;
        result.detail = "stopped";
    }
    else if (killed && timedOut)
    {
        result.outcome = ScanOutcome::timedOut;
        result.detail = "no answer within " + juce::String (request.timeoutSeconds).toStdString() + " s";
    }
    else if (result.signal)
    {
        result.outcome = ScanOutcome::crashed;
        result.detail = std::string ("ended by signal ") + std::to_string (*result.signal) + " (" + strsignal (*result.signal) + ")";
    }
    else if (result.exitStatus == 0)
    {
        const auto report = reader.report();
        auto descriptions = report ? parseReport (*report) : std::nullopt;

        if (descriptions)
        {
            result.outcome = ScanOutcome::found;
            result.descriptions = std::move (*descriptions);
        }
        else
        {
            result.outcome = ScanOutcome::badReport;
            result.detail = report ? "the report does not parse" : "status 0 without a complete report";
        }
    }
    else if (result.exitStatus == 3)
    {
        result.outcome = ScanOutcome::nothingFound;
        result.detail = "no plug-in found";
    }
    else if (result.exitStatus == 2)
    {
        result.outcome = ScanOutcome::formatNotFound;
        result.detail = "the scanner has no format named " + request.format;
    }
    else if (result.exitStatus == 1 && result.stderrText.rfind (usageLine, 0) == 0)
    {
        result.outcome = ScanOutcome::usageError;
        result.detail = "the scanner rejected its command line";
    }
    else if (result.exitStatus == 1)
    {
        result.outcome = ScanOutcome::crashed;
        result.detail = "status 1";
    }
    else
    {
        result.outcome = ScanOutcome::badReport;
        result.detail = "unexpected status " + std::to_string (*result.exitStatus);
    }

    return result;
}

} // namespace brimvax
