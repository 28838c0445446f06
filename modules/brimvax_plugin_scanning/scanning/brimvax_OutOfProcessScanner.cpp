#include "brimvax_OutOfProcessScanner.h"

#include "brimvax_BatchScan.h"
#include "brimvax_Formats.h"
#include "brimvax_LoadGate.h"

#include <thread>

namespace brimvax
{

bool countsAsLoaded (ScanOutcome outcome)
{
    switch (outcome)
    {
        case ScanOutcome::found:
        case ScanOutcome::nothingFound:
        case ScanOutcome::usageError:
        case ScanOutcome::formatNotFound:
        case ScanOutcome::couldNotStart:
        case ScanOutcome::cancelled:
        case ScanOutcome::cannotLoad:
            return true;

        default:   // crashed, timedOut, badReport and running out of memory: the plug-in's doing
            return false;
    }
}

namespace
{

// An LV2 bundle or URI as a batch of one: the batch scan gives the run its own TMPDIR and reads
// a report that names the bundle given, whose plug-ins are files of their own (their URIs).
ScanResult scanLv2 (const ScanRequest& request, ScanCancels& cancels)
{
    QueueOptions queue;
    queue.scanner = request.scanner;
    queue.format = request.format;
    queue.timeoutSeconds = request.timeoutSeconds;
    queue.memoryLimitBytes = request.memoryLimitBytes;
    queue.scannerProven = request.scannerProven;

    ScanResult result;
    result.outcome = ScanOutcome::cancelled;
    QueueCallbacks callbacks;
    callbacks.finished = [&] (const std::string&, ScanResult&& scan) { result = std::move (scan); };
    scanInBatches ({ request.fileOrIdentifier }, queue, cancels, callbacks);
    return result;
}

} // namespace

OutOfProcessScanner::OutOfProcessScanner (juce::File scannerExecutable, double timeoutSeconds, juce::File formatScannerExecutable)
    : scanner (std::move (scannerExecutable)),
      formatScanner (formatScannerExecutable != juce::File() ? std::move (formatScannerExecutable) : scanner.getSiblingFile (formatScannerName)),
      timeout (timeoutSeconds),
      probes (scanner.getFullPathName().toStdString()),
      formatProbes (formatScanner.getFullPathName().toStdString())
{
}

juce::String OutOfProcessScanner::getScannerProblem (const juce::String& formatName) const
{
    const auto format = formatName.toStdString();
    return juce::String::fromUTF8 ((usesFormatScanner (format) ? formatProbes : probes).findingFor (format).c_str());
}

std::optional<std::vector<juce::PluginDescription>> OutOfProcessScanner::describedBefore (const std::string& bundle,
                                                                                        const Fingerprint& now)
{
    const std::lock_guard lock (describedMutex);
    const auto found = lv2Described.find (bundle);

    if (found == lv2Described.end() || found->second.fingerprint != now)
        return std::nullopt;

    return found->second.descriptions;
}

bool OutOfProcessScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                              juce::OwnedArray<juce::PluginDescription>& result,
                                              const juce::String& fileOrIdentifier)
{
    // An LV2 bundle folder (not a URI) that was found before and has not changed since.
    const auto identifier = fileOrIdentifier.toStdString();
    const bool lv2Bundle = format.getName() == "LV2" && juce::File::isAbsolutePath (fileOrIdentifier);
    const auto fingerprint = lv2Bundle ? fingerprintOf ("LV2", identifier) : Fingerprint();

    if (lv2Bundle)
    {
        if (const auto known = describedBefore (identifier, fingerprint))
        {
            for (const auto& d : *known)
                result.add (new juce::PluginDescription (d));

            return true;
        }
    }

    ScanRequest request;
    request.format = format.getName().toStdString();
    const bool viaFormatScanner = usesFormatScanner (request.format);
    request.scanner = (viaFormatScanner ? formatScanner : scanner).getFullPathName().toStdString();
    auto& probesOfScanner = viaFormatScanner ? formatProbes : probes;
    request.fileOrIdentifier = identifier;
    request.timeoutSeconds = timeout;
    request.memoryLimitBytes = memoryLimit;

    // shouldExit() answers for the thread-pool job of the calling thread only, so this thread
    // watches it while another one runs the scan.
    ScanCancels cancels;
    const auto& cancel = cancels.stopped();
    juce::WaitableEvent finished;
    ScanResult scan;

    // A scanner that fails its probe, or a job stopped before the probe's result, leaves `scan`
    // as couldNotStart: the plug-in was not judged and stays off the blacklist.
    std::thread worker ([&]
    {
        request.scannerProven = probesOfScanner.resultFor (request.format, { request.timeoutSeconds, request.memoryLimitBytes }, cancel).passed();

        if (request.scannerProven)
            scan = request.format == "LV2" ? scanLv2 (request, cancels) : runScan (request, &cancel);

        // A check of its own for each scan: one kept for the scanner's life would keep the
        // libraries as first read, and miss one installed, removed or changed since.
        if (request.format == "VST3" && scan.outcome == ScanOutcome::found)
        {
            LoadCheck loadCheck (LoadCheck::thisSystem (scanner.getFullPathName().toStdString()), &cancel);
            applyLoadCheck (scan, request.fileOrIdentifier, loadCheck);
        }

        finished.signal();
    });

    while (! finished.wait (50))
        if (shouldExit())
            cancels.stopAll();

    worker.join();

    // runScan keeps only reports whose descriptions are of the file asked for; a binary that
    // cannot load keeps its descriptions for the names alone.
    if (scan.outcome == ScanOutcome::found)
        for (const auto& d : scan.descriptions)
            result.add (new juce::PluginDescription (d));

    if (lv2Bundle && scan.outcome == ScanOutcome::found)
    {
        const std::lock_guard lock (describedMutex);
        lv2Described[identifier] = { fingerprint, scan.descriptions };
    }

    return countsAsLoaded (scan.outcome);
}

} // namespace brimvax
