/*
 * Runs the brimvax-scan tool at SCAN_TOOL_PATH as a child process in the three ways the host-side
 * tests need: to its end through runProgram with JSON output, in the background with its standard
 * error sent to a file, and on a pseudo-terminal. Library keeps a sandbox with a plug-in folder
 * and a cache path. scan and argsFor both put the caller's extra arguments after the cache and
 * scanner options and the folder last. The JSON helpers read the tool's output strictly and key
 * failures and plug-ins by bundle file name, while the /proc helpers find the tool's child
 * processes as it runs.
 */
#include "LibraryRun.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/ptrace.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

const std::string tool = SCAN_TOOL_PATH;

fs::path Library::add (const std::string& fixture, const std::string& name)
{
    // An empty name keeps the fixture's own name, and ".vst3" is always appended, so add ("Hang",
    // "Echo") copies to plugins/Echo.vst3.
    return copyFixture (fixture, folder / ((name.empty() ? fixture : name) + ".vst3"));
}

ScannerOutcome Library::scan (std::vector<std::string> extra, const RunOptions& options) const
{
    std::vector<std::string> args { "--json", "--cache", cache.string(), "--scanner", SCANNER_PATH };
    args.insert (args.end(), extra.begin(), extra.end());
    args.push_back (folder.string());
    return runProgram (tool, args, options);
}

JsonValue resultOf (const ScannerOutcome& outcome)
{
    return parseStrictJson (outcome.out);
}

std::map<std::string, std::string> failureOutcomes (const JsonValue& result)
{
    std::map<std::string, std::string> outcomes;
    for (const auto& f : result["failures"].array)
        outcomes[fs::path (f["file"].string).filename().string()] = f["outcome"].string;
    return outcomes;
}

std::multiset<std::string> pluginNames (const JsonValue& result)
{
    // A multiset, because one bundle may hold several plug-ins and the same entry may occur twice.
    std::multiset<std::string> names;
    for (const auto& p : result["plugins"].array)
        names.insert (fs::path (p["file"].string).filename().string() + ": " + p["name"].string);
    return names;
}

std::string ptraceRefusal()
{
    // The child only waits in pause until it is killed. The parent tries PTRACE_SEIZE on it, which
    // does not stop it, and keeps the errno text on failure. Whenever fork succeeded, the child is
    // killed and reaped before returning.
    const pid_t child = fork();

    if (child == 0)
    {
        pause();
        _exit (0);
    }

    std::string why;

    if (child < 0)
        why = std::string ("fork: ") + std::strerror (errno);
    else if (ptrace (PTRACE_SEIZE, child, nullptr, nullptr) != 0)
        why = std::string ("PTRACE_SEIZE: ") + std::strerror (errno);

    if (child > 0)
    {
        kill (child, SIGKILL);
        waitpid (child, nullptr, 0);
    }

    return why;
}

std::string hangReason (const std::string& name, int seconds)
{
    // The C library's sleep waits in clock_nanosleep; the fixture's fault is inlined into its
    // Component::initialize, which makes the call. Its class is "Tape Écho".
    static const bool canTrace = ptraceRefusal().empty();
    const auto limit = "no answer within " + std::to_string (seconds) + " s";
    const std::string step = "while initialising \"Tape \xc3\x89" "cho\"";

    // With tracing allowed, the reason names the waiting function, its caller and NAME.so, then
    // the step, then the limit; without tracing, the limit comes first, then the step.
    return canTrace ? "waiting in clock_nanosleep (called from (anonymous namespace)::Component::initialize(Steinberg::FUnknown*) in "
                        + name + ".so) " + step + ", " + limit
                    : limit + " " + step;
}

std::string readFile (const fs::path& file)
{
    std::ifstream in (file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace
{

std::vector<std::string> argsFor (const Library& library, std::vector<std::string> extra)
{
    // The same order as Library::scan but without --json, so the tool writes its usual output.
    std::vector<std::string> args { "--cache", library.cache.string(), "--scanner", SCANNER_PATH };
    args.insert (args.end(), extra.begin(), extra.end());
    args.push_back (library.folder.string());
    return args;
}

} // namespace

Running::Running (const Library& library, std::vector<std::string> extra)
    : Running (argsFor (library, std::move (extra)), library.sandbox / "running.err")
{
}

Running::Running (std::vector<std::string> toolArgs, const fs::path& errFile)
{
    std::vector<std::string> args { tool };
    args.insert (args.end(), toolArgs.begin(), toolArgs.end());
    const auto err = errFile.string();

    child = fork();

    if (child == 0)
    {
        // Signals set to be ignored stay ignored across execv, so they are reset here so that
        // stop's signals act on the tool even when the test process ignores them.
        signal (SIGINT, SIG_DFL);
        signal (SIGTERM, SIG_DFL);
        signal (SIGHUP, SIG_DFL);
        // Standard input and output go to /dev/null, and only standard error is kept, in a file
        // truncated at each start. If execv fails, the child exits with 127.
        const int null = open ("/dev/null", O_RDWR);
        const int errFile = open (err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2 (null, 0);
        dup2 (null, 1);
        dup2 (errFile, 2);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back (a.data());
        argv.push_back (nullptr);
        execv (argv[0], argv.data());
        _exit (127);
    }
}

Running::~Running()
{
    // A tool still running when the object is destroyed is killed and reaped; stop sets child to
    // -1, so after it this does nothing.
    if (child > 0)
    {
        kill (child, SIGKILL);
        waitpid (child, nullptr, 0);
    }
}

std::optional<int> Running::stop (int signalNumber, std::chrono::seconds bound)
{
    kill (child, signalNumber);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + bound;
    pid_t ended = 0;

    // Polls every 10 ms without blocking until waitpid reports the child or the bound has passed.
    while ((ended = waitpid (child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));

    if (ended == 0)
    {
        kill (child, SIGKILL);
        waitpid (child, nullptr, 0);
        child = -1;
        return std::nullopt;
    }

    child = -1;
    // Only a normal exit gives a status; death by a signal returns nothing, just as a timeout
    // does.
    return WIFEXITED (status) ? std::optional<int> (WEXITSTATUS (status)) : std::nullopt;
}

std::vector<pid_t> childrenOf (pid_t parent)
{
    std::vector<pid_t> children;
    std::error_code error;

    // Each thread lists only the children it started in /proc/PID/task/TID/children, so every
    // thread is read. A process that has already gone sets the error code and yields no entries
    // instead of throwing.
    for (const auto& task : fs::directory_iterator ("/proc/" + std::to_string (parent) + "/task", error))
    {
        std::istringstream listed (readFile (task.path() / "children"));

        for (pid_t pid = 0; listed >> pid;)
            children.push_back (pid);
    }

    return children;
}

std::optional<pid_t> childRunning (pid_t parent, const std::string& commandLineText)
{
    // /proc/PID/cmdline separates the arguments with NUL bytes, so text spanning two arguments
    // must contain that NUL. The first matching child in childrenOf's order is returned.
    for (const auto child : childrenOf (parent))
        if (readFile ("/proc/" + std::to_string (child) + "/cmdline").find (commandLineText) != std::string::npos)
            return child;

    return std::nullopt;
}

TerminalRun runOnTerminal (const std::vector<std::string>& args, unsigned short columns,
                           const std::vector<std::pair<std::string, std::string>>& extraEnvironment)
{
    winsize size {};
    // The height is fixed at 24 rows; only the width the tool sees comes from the caller.
    size.ws_row = 24;
    size.ws_col = columns;
    int terminal = -1;
    const pid_t pid = forkpty (&terminal, nullptr, nullptr, &size);

    if (pid == 0)
    {
        // Runs in the child after forkpty, so the extra variables reach the tool without changing
        // the test process's environment.
        for (const auto& [name, value] : extraEnvironment)
            setenv (name.c_str(), value.c_str(), 1);

        std::vector<std::string> argv { tool };
        argv.insert (argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (auto& a : argv)
            pointers.push_back (a.data());
        pointers.push_back (nullptr);
        execv (tool.c_str(), pointers.data());
        _exit (127);
    }

    TerminalRun run;
    char buffer[4096];
    // Reads until read returns 0 or fails. On Linux, the master side fails with EIO once the child
    // has closed the terminal, which ends the loop before the child is reaped.
    for (ssize_t n; (n = read (terminal, buffer, sizeof (buffer))) > 0;)
        run.screen.append (buffer, (size_t) n);

    int status = 0;
    waitpid (pid, &status, 0);
    close (terminal);
    // A tool ended by a signal gives -1 rather than an exit status.
    run.status = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
    return run;
}
