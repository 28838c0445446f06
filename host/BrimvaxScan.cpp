// brimvax-scan: scans a whole plug-in library, format by format, in scanner processes (Brimvax_Scanner
// for VST3, brimvax-format-scanner for LV2 and LADSPA), several at once, each with a time and a
// memory limit, and keeps what it learnt in a cache per format so that the next run scans only what
// is new or changed.

#include "FormatPaths.h"
#include "FormatRuns.h"
#include "Options.h"
#include "Output.h"
#include "Progress.h"
#include "ScannerLocation.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>

#include <sys/stat.h>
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

// Each warning once: the formats of a run search the same folders, and one that cannot be read
// is named once.
class Warnings
{
public:
    void warn (const std::string& warning)
    {
        if (shown.insert (warning).second)
            fail ("warning: " + visibleText (warning));
    }

private:
    std::set<std::string> shown;
};

LibraryScanOptions scanOptionsFor (const Options& options, const FormatPaths& run)
{
    LibraryScanOptions scan;
    scan.format = run.format;
    scan.paths = run.paths;
    scan.scanner = scannerGiven (options.scanner);
    scan.formatScanner = formatScannerGiven (options.scanner);
    scan.cacheFile = cacheFileFor (run.format, options.cache.empty() ? juce::File() : fileGiven (options.cache));
    scan.jobs = options.jobs;
    scan.timeoutSeconds = options.timeoutSeconds;
    scan.memoryLimitBytes = options.memoryLimitBytes;
    scan.retryFailed = options.retryFailed;
    return scan;
}

// Why the scanner a format's run needs cannot be run, with a hint; empty when it can.
std::string scannerProblemFor (const LibraryScanOptions& scan, const Options& options)
{
    if (! usesFormatScanner (scan.format))
    {
        const auto problem = scannerProblem (scan.scanner);
        return problem.empty() ? problem : problem + " (give one with --scanner)";
    }

    const auto problem = scannerProblem (formatScannerGiven (options.scanner));
    return problem.empty() ? problem : problem + " (it scans " + scan.format + ", and is looked for beside Brimvax_Scanner)";
}

// Warnings as they arise, and the progress line once the run knows how many scans it starts.
class Watcher : public LibraryScan::Listener
{
public:
    Watcher (Warnings& w, const std::string& formatToShow) : warnings (w), format (formatToShow) {}

    void warned (const std::string& warning) override           { warnings.warn (warning); }
    void planned (size_t toScan, size_t) override                { progress.emplace (format, toScan); }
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
    Warnings& warnings;
    const std::string format;
    std::optional<ProgressView> progress;
};

// One format's run, from start to end, with its progress line.
LibraryScan::Result scanFormat (const LibraryScanOptions& scanOptions, Warnings& warnings)
{
    Watcher watcher (warnings, scanOptions.format);
    LibraryScan scan (scanOptions, &watcher);
    auto result = scan.run (&interrupted);
    watcher.close();
    return result;
}

// What each format's cache knows of the files its run is about (with --all, of every file it
// knows). A format stopped before its cache was loaded (the scanner, the lock or the cache itself)
// has nothing to show, only its reason.
std::vector<FormatSummary> summariesOf (const std::vector<FormatOutcome>& outcomes, bool all)
{
    std::vector<FormatSummary> summaries;

    for (const auto& [options, result] : outcomes)
    {
        if (! result.cache)
            continue;

        const auto files = all ? filesIn (*result.cache) : result.listed;
        summaries.push_back ({ options.format, reportOf (*result.cache, files, result.scanned, result.unchanged),
                               filesWithPlugins (*result.cache, files), ! result.stopReason.empty() || ! result.cacheError.empty() });
    }

    return summaries;
}

// The JSON's parts: the summaries' reports (taken), with the states kept beside each format's cache.
std::vector<FormatReport> reportsOf (const std::vector<FormatOutcome>& outcomes, std::vector<FormatSummary> summaries, Warnings& warnings)
{
    std::vector<FormatReport> reports;
    auto summary = summaries.begin();

    for (const auto& [options, result] : outcomes)
    {
        if (! result.cache)
            continue;

        std::string warning;
        auto states = PluginStates::load (options.cacheFile, warning);

        if (! warning.empty())
            warnings.warn (warning);

        reports.push_back ({ options.format, std::move ((summary++)->report), std::move (states) });
    }

    return reports;
}

bool isThere (const std::string& path)
{
    struct stat s {};
    return stat (path.c_str(), &s) == 0;
}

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
    const auto usage = [] (const std::string& error) { return fail (error + "\nTry 'brimvax-scan --help' for more information.", 1); };
    const auto pathsOfFormats = pathsByFormat (options.formats, options.paths);

    if (! pathsOfFormats.usageError.empty())
        return usage (pathsOfFormats.usageError);

    installSignalHandlers();

    // Every child of this program is a scanner or a diagnosis it runs: whatever else is adopted
    // came from a plug-in and is ended when a scan ends.
    childReaper::adoptOrphans();

    std::vector<LibraryScanOptions> scans;

    for (const auto& run : pathsOfFormats.runs)
        scans.push_back (scanOptionsFor (options, run));

    for (const auto& scan : scans)
        if (const auto problem = scannerProblemFor (scan, options); ! problem.empty())
            return fail (problem);

    // One format after the other, each with its own cache and lock, until the run is stopped.
    Warnings warnings;
    const auto runs = runFormats (scans, [&] (const LibraryScanOptions& scan) { return scanFormat (scan, warnings); }, interrupted, isThere);

    if (! runs.usageError.empty())
        return usage (runs.usageError);

    auto summaries = summariesOf (runs.outcomes, options.all);

    const auto* noColour = std::getenv ("NO_COLOR");
    std::fputs (summaryText (summaries, options.verbose, isatty (STDERR_FILENO) != 0 && noColour == nullptr).c_str(), stderr);

    int status = interrupted ? 130 : 0;

    for (const auto& outcome : runs.outcomes)
    {
        if (! outcome.result.stopReason.empty())
            status = fail (visibleText (outcome.result.stopReason));

        if (! outcome.result.cacheError.empty())
            status = fail (visibleText (outcome.result.cacheError));
    }

    if (options.json && ! summaries.empty())
        if (std::string error; ! writeAll (stdout, jsonText (reportsOf (runs.outcomes, std::move (summaries), warnings)), error))
            status = fail ("cannot write the output: " + error);

    return status;
}
