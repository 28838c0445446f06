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
      formatProbes (formatScanner.getFullPathName().toStdString()),
      loadCheck (LoadCheck::thisSystem (scanner.getFullPathName().toStdString()))
{
}

juce::String OutOfProcessScanner::getScannerProblem (const juce::String& formatName) const
{
    const auto format = formatName.toStdString();
    return juce::String::fromUTF8 ((usesFormatScanner (format) ? formatProbes : probes).findingFor (format).c_str());
}

bool OutOfProcessScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                              juce::OwnedArray<juce::PluginDescription>& result,
                                              const juce::String& fileOrIdentifier)
{
    ScanRequest request;
    request.format = format.getName().toStdString();
    const bool viaFormatScanner = usesFormatScanner (request.format);
    request.scanner = (viaFormatScanner ? formatScanner : scanner).getFullPathName().toStdString();
    auto& probesOfScanner = viaFormatScanner ? formatProbes : probes;
    request.fileOrIdentifier = fileOrIdentifier.toStdString();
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

        if (request.format == "VST3" && scan.outcome == ScanOutcome::found)
            applyLoadCheck (scan, request.fileOrIdentifier, loadCheck);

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

    return countsAsLoaded (scan.outcome);
}

} // namespace brimvax
