// brimvax-scan: scans a whole plug-in library with one Brimvax_Scanner process per plug-in, several
// at once, each with a time and a memory limit, and keeps what it learnt in a cache so that the
// next run scans only what is new or changed.

#include "Discovery.h"
#include "Options.h"
#include "Output.h"
#include "Progress.h"
#include "Reconcile.h"
#include "ScannerLocation.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include <unistd.h>

using namespace brimvax;
using namespace brimvax::cli;

namespace
{

// Set by SIGINT, SIGTERM and SIGHUP; `stopScans` also when the run cannot go on. The queue watches
// `stopScans`. Lock-free atomics, so the handler may set them.
std::atomic<bool> interrupted { false }, stopScans { false };

void requestStop (int)
{
    interrupted = true;
    stopScans = true;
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

juce::File fileFrom (const std::string& path)
{
    return juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (path.c_str()));
}

juce::File scannerFor (const Options& options)
{
    return options.scanner.empty() ? defaultScannerFor (thisExecutable())
                                   : fileFrom (options.scanner);
}

juce::File cacheFileFor (const Options& options)
{
    if (! options.cache.empty())
        return fileFrom (options.cache);

    const auto name = "brimvax/scan-" + options.format + ".xml";
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
   #if JUCE_MAC
    return home.getChildFile ("Library/Caches").getChildFile (name);
   #else
    const auto* xdg = std::getenv ("XDG_CACHE_HOME");
    return (xdg != nullptr && *xdg == '/' ? juce::File (xdg) : home.getChildFile (".cache")).getChildFile (name);
   #endif
}

// What the run is about: bundles (or Audio Unit identifiers), and names that cannot be opened.
Discovery discover (const Options& options)
{
    if (options.format != "AudioUnit")
        return findVst3Bundles (options.paths);

    Discovery found;
   #if JUCE_PLUGINHOST_AU && JUCE_MAC
    juce::AudioUnitPluginFormat audioUnits;
    for (const auto& id : audioUnits.searchPathsForPlugins ({}, true, false))
        found.bundles.push_back (id.toStdString());
   #else
    found.usageError = "this platform has no Audio Unit support";
   #endif
    return found;
}

QueueOptions queueOptionsFor (const Options& options, const juce::File& scanner)
{
    QueueOptions queue;
    queue.scanner = scanner.getFullPathName().toStdString();
    queue.format = options.format;
    queue.timeoutSeconds = options.timeoutSeconds;
    queue.memoryLimitBytes = options.memoryLimitBytes;
    queue.jobs = options.jobs;
    queue.diagnosisHelper = diagnosisHelperBeside (queue.scanner);
    return queue;
}

bool isHostSide (ScanOutcome outcome)
{
    return outcome == ScanOutcome::couldNotStart || outcome == ScanOutcome::usageError || outcome == ScanOutcome::formatNotFound;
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
    installSignalHandlers();

    // Every child of this program is a scanner or a diagnosis it runs: whatever else is adopted
    // came from a plug-in and is ended when a scan ends.
    childReaper::adoptOrphans();

    // The scanner and the cache first: a run that cannot work says so before it searches anything.
    const auto scanner = scannerFor (options);

    if (access (scanner.getFullPathName().toRawUTF8(), X_OK) != 0 || ! scanner.existsAsFile())
        return fail ("no usable scanner at " + scanner.getFullPathName().toStdString() + " (give one with --scanner)");

    const auto cacheFile = cacheFileFor (options);
    const CacheLock lock (cacheFile);

    if (! lock.isHeld())
        return fail (lock.error());

    std::string warning, cacheRefused;
    auto loaded = ScanCache::load (cacheFile, warning, cacheRefused);

    if (! warning.empty())
        fail ("warning: " + warning);

    if (! loaded)
        return fail (cacheRefused);

    auto& cache = *loaded;

    const auto found = discover (options);

    if (! found.usageError.empty())
        return fail (found.usageError + "\nTry 'brimvax-scan --help' for more information.", 1);

    for (const auto& w : found.warnings)
        fail ("warning: " + w);

    auto plan = planScans (cache, found, options.format, options.retryFailed, options.jobs);

    // Before the first scan, the scanner is shown to answer as Brimvax_Scanner does with no
    // plug-in in it: only then are a status 2 or the usage line from a scan known to come from
    // the plug-in's code, and kept as its failure. A scanner that fails says nothing about the
    // plug-ins: the run stops and nothing is scanned.
    auto queue = queueOptionsFor (options, scanner);
    std::string stopReason;

    if (! plan.toScan.empty())
    {
        const auto probe = probeScanner (queue.scanner, queue.format, { queue.timeoutSeconds, queue.memoryLimitBytes }, &stopScans);
        queue.scannerProven = probe.passed();

        if (probe.verdict == ProbeResult::Verdict::failed)
            stopReason = "cannot scan with " + scanner.getFullPathName().toStdString() + ": " + probe.finding;
    }

    const std::vector<std::string> none;
    const auto& toScan = queue.scannerProven ? plan.toScan : none;

    // The scans. Finished ones go to the cache and its journal on the writer's thread. Results of
    // host-side failures (a scanner that cannot start) say nothing about the plug-in: the run
    // stops and they are not kept.
    ProgressView progress (toScan.size());
    CacheWriter writer (cache, cacheFile, [] { stopScans = true; });
    std::mutex mutex;   // guards stopReason and scanned
    size_t scanned = 0;

    scanAll (toScan, queue, stopScans,
        [&] (const std::string& item) { progress.started (item); },
        [&] (const std::string& item, ScanResult&& result)
        {
            progress.finished (item, result.descriptions.size(), result.outcome != ScanOutcome::found);

            if (isHostSide (result.outcome))
            {
                const std::lock_guard l (mutex);
                if (stopReason.empty())
                    stopReason = "cannot scan with " + scanner.getFullPathName().toStdString() + ": " + result.detail;
                stopScans = true;
                return;
            }

            writer.record (item, plan.fingerprints.at (item), std::move (result));
            const std::lock_guard l (mutex);
            ++scanned;
        });

    progress.close();
    std::string cacheError;
    writer.finish (cacheError);

    // What this run is about (or, with --all, everything the cache knows), from the cache.
    auto listed = found.bundles;
    listed.insert (listed.end(), found.invalidNames.begin(), found.invalidNames.end());
    const auto report = reportOf (cache, options.all ? filesIn (cache) : listed, scanned, plan.unchanged);

    const auto* noColour = std::getenv ("NO_COLOR");
    std::fputs (summaryText (report, options.verbose, isatty (STDERR_FILENO) != 0 && noColour == nullptr).c_str(), stderr);

    int status = interrupted ? 130 : 0;

    if (! stopReason.empty())
        status = fail (stopReason);

    if (! cacheError.empty())
        status = fail (cacheError);

    if (std::string error; options.json && ! writeAll (stdout, jsonText (report), error))
        status = fail ("cannot write the output: " + error);

    return status;
}
