// brimvax-scan: scans a whole plug-in library with one Brimvax_Scanner process per plug-in, several
// at once, each with a time and a memory limit, and keeps what it learnt in a cache so that the
// next run scans only what is new or changed.

#include "Options.h"
#include "Output.h"
#include "Progress.h"
#include "ScannerLocation.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include <unistd.h>

using namespace brimvax;
using namespace brimvax::cli;

namespace
{

// Set by SIGINT, SIGTERM and SIGHUP; the engine watches it. A lock-free atomic, so the handler
// may set it.
std::atomic<bool> interrupted { false };

void requestStop (int)
{
    interrupted = true;
}

void installSignalHandlers()
{
    struct sigaction stop {};
    stop.sa_handler = requestStop;
    sigemptyset (&stop.sa_mask);

    for (const int s : { SIGINT, SIGTERM, SIGHUP })
        sigaction (s, &stop, nullptr);

    // A closed output pipe is an error that the writes report, not a reason to die unannounced.
    std::signal (SIGPIPE, SIG_IGN);
}

int fail (const std::string& message, int status = 2)
{
    std::fprintf (stderr, "brimvax-scan: %s\n", message.c_str());
    return status;
}

LibraryScanOptions scanOptionsFor (const Options& options)
{
    LibraryScanOptions scan;
    scan.format = options.format;
    scan.paths = options.paths;
    scan.scanner = scannerGiven (options.scanner);
    scan.cacheFile = options.cache.empty() ? defaultCacheFileFor (options.format) : fileGiven (options.cache);
    scan.jobs = options.jobs;
    scan.timeoutSeconds = options.timeoutSeconds;
    scan.memoryLimitBytes = options.memoryLimitBytes;
    scan.retryFailed = options.retryFailed;
    return scan;
}

// Warnings as they arise, and the progress line once the run knows how many scans it starts.
class Watcher : public LibraryScan::Listener
{
public:
    void warned (const std::string& warning) override           { fail ("warning: " + visibleText (warning)); }
    void planned (size_t toScan, size_t) override                { progress.emplace (toScan); }
    void scanStarted (const std::string& file) override          { progress->started (file); }
    void scanFinished (const std::string& file, const ScanResult& result) override
    {
        const bool found = result.outcome == ScanOutcome::found;
        progress->finished (file, found ? result.descriptions.size() : 0, ! found);
    }

    void close()
    {
        if (progress)
            progress->close();
    }

private:
    std::optional<ProgressView> progress;
};

} // namespace

int main (int argc, char* argv[])
{
    const auto parsed = parseCommandLine ({ argv + 1, argv + argc }, (int) std::thread::hardware_concurrency());

    if (! parsed.options)
    {
        std::fputs (parsed.err.c_str(), stderr);
        std::string error;
        return writeAll (stdout, parsed.out, error) ? parsed.status : fail ("cannot write the output: " + error);
    }

    const auto& options = *parsed.options;
    installSignalHandlers();

    // Every child of this program is a scanner or a diagnosis it runs: whatever else is adopted
    // came from a plug-in and is ended when a scan ends.
    childReaper::adoptOrphans();

    const auto scanOptions = scanOptionsFor (options);

    if (const auto problem = scannerProblem (scanOptions.scanner); ! problem.empty())
        return fail (problem + " (give one with --scanner)");

    Watcher watcher;
    LibraryScan scan (scanOptions, &watcher);
    const auto result = scan.run (&interrupted);
    watcher.close();

    if (! result.usageError.empty())
        return fail (result.usageError + "\nTry 'brimvax-scan --help' for more information.", 1);

    // Stopped before the cache was loaded: the scanner, the lock or the cache itself.
    if (! result.cache)
        return fail (result.stopReason);

    // What this run is about (or, with --all, everything the cache knows), from the cache.
    const auto& cache = *result.cache;
    const auto report = reportOf (cache, options.all ? filesIn (cache) : result.listed, result.scanned, result.unchanged);

    const auto* noColour = std::getenv ("NO_COLOR");
    std::fputs (summaryText (report, options.verbose, isatty (STDERR_FILENO) != 0 && noColour == nullptr).c_str(), stderr);

    int status = interrupted ? 130 : 0;

    if (! result.stopReason.empty())
        status = fail (visibleText (result.stopReason));

    if (! result.cacheError.empty())
        status = fail (visibleText (result.cacheError));

    if (options.json)
    {
        std::string warning;
        const auto states = PluginStates::load (scanOptions.cacheFile, warning);

        if (! warning.empty())
            fail ("warning: " + warning);

        if (std::string error; ! writeAll (stdout, jsonText (report, states), error))
            status = fail ("cannot write the output: " + error);
    }

    return status;
}
