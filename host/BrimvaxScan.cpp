// brimvax-scan: scans a whole plug-in library with one Brimvax_Scanner process per plug-in, several
// at once, each with a time and a memory limit, and keeps what it learnt in a cache so that the
// next run scans only what is new or changed.

#include "Discovery.h"
#include "Options.h"
#include "Output.h"
#include "Progress.h"
#include "ScannerLocation.h"

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <map>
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
    return options.scanner.empty() ? defaultScannerFor (juce::File::getSpecialLocation (juce::File::currentExecutableFile))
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
        return fail ("another brimvax-scan is using the cache " + cacheFile.getFullPathName().toStdString() + "; wait for it to finish");

    std::string warning;
    auto cache = ScanCache::load (cacheFile, warning);

    if (! warning.empty())
        fail ("warning: " + warning);

    const auto found = discover (options);

    if (! found.usageError.empty())
        return fail (found.usageError + "\nTry 'brimvax-scan --help' for more information.", 1);

    for (const auto& w : found.warnings)
        fail ("warning: " + w);

    // Plug-ins that are gone leave the cache; unchanged ones are not scanned again.
    std::vector<std::string> gone;
    for (const auto& [file, _] : cache.found)    gone.push_back (file);
    for (const auto& [file, _] : cache.failures) gone.push_back (file);
    for (const auto& file : gone)
        if (options.format == "VST3" && access (file.c_str(), F_OK) != 0)
            cache.forget (file);

    std::vector<std::string> toScan;
    size_t unchanged = 0;

    for (const auto& item : found.bundles)
    {
        const auto known = cache.modificationTimeOf (item);
        const bool failed = cache.failures.count (item) > 0;

        if (known && *known == brimvax::modificationTimeOf (item) && ! (failed && options.retryFailed))
            ++unchanged;
        else
            toScan.push_back (item);
    }

    // A name that is not valid UTF-8 cannot be opened through the framework: it is a failure of its
    // own, known without a scan.
    for (const auto& name : found.invalidNames)
        cache.failures[name] = { 0, ScanOutcome::nothingFound, "its name is not valid UTF-8, so it cannot be opened; rename it" };

    // The scans. Results of host-side failures (a scanner that cannot start or rejects its command
    // line) say nothing about the plug-in: the run stops and they are not kept.
    ProgressView progress (toScan.size());
    std::mutex mutex;
    std::map<std::string, ScanResult> failedNow;
    std::string stopReason, cacheError;
    size_t scanned = 0;

    QueueOptions queue;
    queue.scanner = scanner.getFullPathName().toStdString();
    queue.format = options.format;
    queue.timeoutSeconds = options.timeoutSeconds;
    queue.memoryLimitBytes = options.memoryLimitBytes;
    queue.jobs = options.jobs;
    queue.diagnosisHelper = diagnosisHelperBeside (queue.scanner);

    scanAll (toScan, queue, stopScans,
        [&] (const std::string& item) { progress.started (item); },
        [&] (const std::string& item, ScanResult&& result)
        {
            progress.finished (item, result.descriptions.size(), result.outcome != ScanOutcome::found);
            const std::lock_guard l (mutex);

            if (isHostSide (result.outcome))
            {
                if (stopReason.empty())
                    stopReason = "cannot scan with " + scanner.getFullPathName().toStdString() + ": " + result.detail;
                stopScans = true;
                return;
            }

            ++scanned;
            cache.forget (item);

            if (result.outcome == ScanOutcome::found)
                cache.found[item] = result.descriptions;
            else
                cache.failures[item] = { brimvax::modificationTimeOf (item), result.outcome, result.detail };

            if (! cache.save (cacheFile, cacheError))
                stopScans = true;

            if (result.outcome != ScanOutcome::found)
                failedNow[item] = std::move (result);
        });

    progress.close();

    if (cacheError.empty())
        cache.save (cacheFile, cacheError);

    // What this run is about (or, with --all, everything the cache knows), from the cache.
    RunReport report;
    report.scanned = scanned;
    report.unchanged = unchanged;
    std::vector<std::string> listed = found.bundles;
    listed.insert (listed.end(), found.invalidNames.begin(), found.invalidNames.end());

    if (options.all)
    {
        listed.clear();
        for (const auto& [file, _] : cache.found)    listed.push_back (file);
        for (const auto& [file, _] : cache.failures) listed.push_back (file);
    }

    std::sort (listed.begin(), listed.end());

    for (const auto& file : listed)
    {
        if (const auto f = cache.found.find (file); f != cache.found.end())
            report.plugins.insert (report.plugins.end(), f->second.begin(), f->second.end());

        if (const auto f = cache.failures.find (file); f != cache.failures.end())
        {
            FailureReport failure;
            failure.file = file;
            failure.outcome = f->second.outcome;
            failure.detail = f->second.detail;

            if (const auto now = failedNow.find (file); now != failedNow.end())
            {
                failure.exitStatus = now->second.exitStatus;
                failure.signal = now->second.signal;
                failure.seconds = now->second.seconds;
                failure.stdoutText = now->second.stdoutText;
                failure.stderrText = now->second.stderrText;
            }

            report.failures.push_back (failure);
        }
    }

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
