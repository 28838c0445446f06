#include "brimvax_LibraryScan.h"

#include "brimvax_BatchScan.h"
#include "brimvax_CacheWriter.h"
#include "brimvax_ChildReaper.h"
#include "brimvax_Diagnosis.h"
#include "brimvax_Discovery.h"
#include "brimvax_Formats.h"
#include "brimvax_PluginStates.h"
#include "brimvax_RunFolder.h"
#include "brimvax_SafeFile.h"
#include "brimvax_ScanPlan.h"
#include "brimvax_ScanQueue.h"
#include "brimvax_ScannerProbe.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace brimvax
{

juce::File defaultCacheFileFor (const std::string& format)
{
    const auto name = "brimvax/scan-" + format + ".xml";
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory);
   #if JUCE_MAC
    return home.getChildFile ("Library/Caches").getChildFile (name);
   #else
    const auto* xdg = std::getenv ("XDG_CACHE_HOME");
    return (xdg != nullptr && *xdg == '/' ? juce::File (xdg) : home.getChildFile (".cache")).getChildFile (name);
   #endif
}

std::string scannerProblem (const juce::File& scanner)
{
    if (access (scanner.getFullPathName().toRawUTF8(), X_OK) != 0 || ! scanner.existsAsFile())
        return "no usable scanner at " + scanner.getFullPathName().toStdString();

    return {};
}

namespace
{

PlanRule ruleFor (const LibraryScanOptions& options)
{
    switch (options.scope)
    {
        case ScanScope::newOrChanged: return options.retryFailed ? PlanRule::newChangedOrFailed : PlanRule::newOrChanged;
        case ScanScope::failed:       return PlanRule::onlyFailed;
        case ScanScope::these:
        case ScanScope::everything:   return PlanRule::all;
    }

    return PlanRule::newOrChanged;
}

// What a run is about: what the paths hold, or, with `these`, the files given (bundles, or the
// identifiers of a format without bundles); none given, none scanned.
Discovery discoverFor (const LibraryScanOptions& options, const std::atomic<bool>& stop, const ScanCache& cache)
{
    const KnownFile known = [&cache] (const std::string& file) { return cache.fingerprints.count (file) != 0; };

    if (options.scope != ScanScope::these)
        return discoverPlugins (options.format, options.paths, &stop, known);

    if (options.files.empty())
        return {};

    if (options.format != "AudioUnit")
        return findBundles (options.format, options.files, &stop, known);

    Discovery found;
    found.bundles = options.files;
    std::sort (found.bundles.begin(), found.bundles.end());
    found.bundles.erase (std::unique (found.bundles.begin(), found.bundles.end()), found.bundles.end());
    return found;
}

// The folders a run was given: each path that is a folder, and the folder of each file (with
// `these`, of each file given); none when it searches the standard folders.
std::vector<std::string> foldersGiven (const LibraryScanOptions& options)
{
    std::vector<std::string> folders;

    for (const auto& path : options.scope == ScanScope::these ? options.files : options.paths)
    {
        struct stat s {};
        const bool folder = stat (path.c_str(), &s) == 0 && S_ISDIR (s.st_mode);
        const auto slash = path.find_last_of ('/');

        if (folder)
            folders.push_back (path);
        else if (slash != std::string::npos)
            folders.push_back (slash == 0 ? "/" : path.substr (0, slash));
    }

    return folders;
}

// How many files the cache knows within `path`.
size_t knownWithin (const ScanCache& cache, const std::string& path)
{
    size_t n = 0;

    for (const auto& [file, _] : cache.found)    n += isWithin (file, path) ? 1 : 0;
    for (const auto& [file, _] : cache.failures) n += isWithin (file, path) ? 1 : 0;

    return n;
}

// Results that say nothing about the plug-in: the scanner could not be run as a scanner.
bool isHostSide (ScanOutcome outcome)
{
    return outcome == ScanOutcome::couldNotStart || outcome == ScanOutcome::usageError || outcome == ScanOutcome::formatNotFound;
}

// Calls `stop` once `flag` becomes true, looking a few times a second, until it is destroyed.
class FlagWatch
{
public:
    FlagWatch (const std::atomic<bool>* flag, std::function<void()> stop)
    {
        if (flag != nullptr)
            thread = std::thread ([this, flag, stop = std::move (stop)]
            {
                std::unique_lock lock (mutex);

                while (! over)
                {
                    if (flag->load())
                    {
                        stop();
                        return;
                    }

                    ended.wait_for (lock, std::chrono::milliseconds (20));
                }
            });
    }

    ~FlagWatch()
    {
        {
            const std::lock_guard lock (mutex);
            over = true;
        }

        ended.notify_all();

        if (thread.joinable())
            thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable ended;
    bool over = false;
    std::thread thread;
};

} // namespace

struct LibraryScan::Impl
{
    LibraryScanOptions options;
    Listener* listener = nullptr;
    ScanCancels cancels;
    std::atomic<bool> stopCalled { false };

    std::mutex mutex;   // guards listener calls from the workers, and `result` while they run
    Result result;

    void warn (const std::string& warning)
    {
        result.warnings.push_back (warning);

        if (listener != nullptr)
            listener->warned (warning);
    }

    Result run();
};

LibraryScan::LibraryScan (LibraryScanOptions options, Listener* listener) : impl (std::make_unique<Impl>())
{
    impl->options = std::move (options);
    impl->listener = listener;

    if (impl->options.cacheFile == juce::File())
        impl->options.cacheFile = defaultCacheFileFor (impl->options.format);

    if (impl->options.formatScanner == juce::File())
        impl->options.formatScanner = impl->options.scanner.getSiblingFile (formatScannerName);
}

LibraryScan::~LibraryScan() = default;

void LibraryScan::stop()
{
    impl->stopCalled = true;
    impl->cancels.stopAll();
}

void LibraryScan::skip (const std::string& file)
{
    impl->cancels.cancel (file);
}

LibraryScan::Result LibraryScan::run (const std::atomic<bool>* alsoStopWhen)
{
    const FlagWatch watch (alsoStopWhen, [this] { stop(); });
    auto result = impl->run();
    result.stopped = impl->stopCalled.load();
    return result;
}

LibraryScan::Result LibraryScan::Impl::run()
{
    const auto& cacheFile = options.cacheFile;
    const auto& scanner = usesFormatScanner (options.format) ? options.formatScanner : options.scanner;
    const auto scannerPath = scanner.getFullPathName().toStdString();

    // Limits out of range: the faces check them where they are given, with the same words.
    for (const auto& [what, problem] : { std::pair { "jobs", ScanLimits::jobsProblem (options.jobs) },
                                         { "the time limit", ScanLimits::timeoutProblem (options.timeoutSeconds) },
                                         { "the memory limit", ScanLimits::memoryLimitProblem (options.memoryLimitBytes) } })
        if (problem)
        {
            result.usageError = std::string (what) + " " + *problem;
            return std::move (result);
        }

    if (options.format != "AudioUnit" && ! isFormatOfThisPlatform (options.format))
    {
        std::string formats;

        for (const auto& f : formatsOfThisPlatform())
            formats += (formats.empty() ? "" : ", ") + f;

        result.usageError = "no plug-in format named " + withValidUtf8 (options.format) + " here (the formats are " + formats + ")";
        return std::move (result);
    }

    // The scanner and the cache first: a run that cannot work says so before it searches anything.
    if (auto problem = scannerProblem (scanner); ! problem.empty())
    {
        result.stopReason = std::move (problem);
        return std::move (result);
    }

    const CacheLock lock (cacheFile);

    if (! lock.isHeld())
    {
        result.stopReason = lock.error();
        result.lockedElsewhere = lock.heldElsewhere();
        result.lockHolder = lock.holder();
        return std::move (result);
    }

    // What a save killed before its rename left: the cache's own are only ever written under
    // this lock; the states file is written without it, so a minute's grace for a save under way.
    removeLeftoverTemporaries (cacheFile.getFullPathName().toStdString());
    removeLeftoverTemporaries (pluginStatesFileFor (cacheFile).getFullPathName().toStdString(), 60);

    // What a run that was killed left of the temporary folders of its scanners.
    removeLeftoverRunFolders();

    std::string warning;
    result.cache = ScanCache::load (cacheFile, warning, result.stopReason);

    if (! warning.empty())
        warn (warning);

    if (! result.cache)
        return std::move (result);

    auto& cache = *result.cache;
    const auto found = discoverFor (options, stopCalled, cache);

    if (! found.usageError.empty())
    {
        result.usageError = found.usageError;
        return std::move (result);
    }

    if (found.stopped)
        return std::move (result);

    // A path that is not there but holds what the cache knows (an unplugged drive, a share that
    // is not mounted) keeps it, and is named; a bundle gone from a folder that is there, or a
    // path given that nothing is known in, is a mistake in the paths; a standard folder that is
    // not there is none of the run's business.
    std::vector<std::string> notThere;

    for (const auto& missing : found.missing)
    {
        const auto known = knownWithin (cache, missing.path);
        const auto slash = missing.path.find_last_of ('/');
        struct stat folder {};
        const bool goneBundle = hasBundleName (options.format, missing.path.substr (slash + 1))
                                && stat (slash == 0 ? "/" : missing.path.substr (0, slash).c_str(), &folder) == 0 && S_ISDIR (folder.st_mode);

        if (known > 0 && ! goneBundle)
            notThere.push_back (withValidUtf8 (missing.given) + " is not there: what the cache knows of its " + std::to_string (known)
                                + (known == 1 ? " bundle is" : " bundles is") + " kept");
        else if (! missing.standard)
        {
            result.usageError = "no such bundle or folder: " + withValidUtf8 (missing.given);
            return std::move (result);
        }
    }

    if (options.pathsOnly)
        return std::move (result);

    for (const auto& w : found.warnings)
        warn (w);

    for (const auto& w : notThere)
        warn (w);

    result.listed = found.bundles;
    result.listed.insert (result.listed.end(), found.invalidNames.begin(), found.invalidNames.end());

    const auto plan = planScans (cache, found, options.format, ruleFor (options), options.jobs, &stopCalled);
    result.unchanged = plan.unchanged;
    result.removed = plan.removed;

    if (plan.stopped)
        return std::move (result);

    QueueOptions queue;
    queue.scanner = scannerPath;
    queue.format = options.format;
    queue.timeoutSeconds = options.timeoutSeconds;
    queue.memoryLimitBytes = options.memoryLimitBytes;
    queue.jobs = options.jobs;
    queue.diagnosisHelper = diagnosisHelperBeside (scannerPath);
    queue.environment = searchPathEntriesFor (options.format, foldersGiven (options));

    // One load check for the run: each library is read once, however many bundles need it.
    LoadCheck loadCheck (LoadCheck::thisSystem (scannerPath), &stopCalled);
    queue.loadCheck = &loadCheck;

    // Before the first scan, the scanner is shown to answer as Brimvax_Scanner does with no
    // plug-in in it: only then are a status 2 or the usage line from a scan known to come from
    // the plug-in's code, and kept as its failure. A scanner that fails says nothing about the
    // plug-ins: the run stops and nothing is scanned.
    if (! plan.toScan.empty())
    {
        const auto probe = probeScanner (queue.scanner, queue.format, { queue.timeoutSeconds, queue.memoryLimitBytes }, &cancels.stopped());
        queue.scannerProven = probe.passed();

        if (probe.verdict == ProbeResult::Verdict::failed)
            result.stopReason = "cannot scan with " + scannerPath + ": " + probe.finding;

        // Making the LV2 format reads every bundle of its standard folders and runs their dynamic
        // manifests: a fault there ends every LV2 run, and is no bundle's of this run. The step
        // without arguments makes no format: a failure there is the program's alone.
        if (probe.verdict == ProbeResult::Verdict::failed && options.format == "LV2" && probe.failedStep != ProbeStep::noArguments)
            result.stopReason = "LV2 plug-ins cannot be scanned here: " + probe.finding
                              + "; the LV2 format reads the bundles in its standard folders (LV2_PATH, ~/.lv2, /usr/local/lib/lv2,"
                                " /usr/lib/lv2) as it starts, and runs their dynamic manifests, so one of them may be at fault"
                                " (the program: " + scannerPath + ")";
    }

    const std::vector<std::string> none;
    const auto& toScan = queue.scannerProven ? plan.toScan : none;

    if (listener != nullptr)
        listener->planned (toScan.size(), plan.unchanged);

    // The scans. Finished ones go to the cache and its journal on the writer's thread. Results of
    // host-side failures (a scanner that cannot start) say nothing about the plug-in: the run
    // stops and they are not kept.
    CacheWriter writer (cache, cacheFile, [this] { cancels.stopAll(); }, &stopCalled);
    QueueCallbacks callbacks;

    callbacks.started = [this] (const std::string& item)
    {
        if (listener != nullptr)
            listener->scanStarted (item);
    };

    callbacks.finished = [&] (const std::string& item, ScanResult&& scan)
    {
        if (listener != nullptr)
            listener->scanFinished (item, scan);

        const std::lock_guard l (mutex);

        if (isHostSide (scan.outcome))
        {
            if (result.stopReason.empty())
                result.stopReason = "cannot scan with " + scannerPath + ": " + scan.detail;

            cancels.stopAll();
            return;
        }

        writer.record (item, plan.fingerprints.at (item), std::move (scan));
        ++result.scanned;
    };

    callbacks.cancelled = [this] (const std::string& item)
    {
        if (listener != nullptr)
            listener->scanSkipped (item);
    };

    if (options.format == "LV2")
        scanInBatches (toScan, queue, cancels, callbacks);
    else
        scanAll (toScan, queue, cancels, callbacks);
    writer.finish (result.cacheError);
    return std::move (result);
}

} // namespace brimvax
