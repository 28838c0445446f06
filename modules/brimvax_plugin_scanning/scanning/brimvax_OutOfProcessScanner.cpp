#include "brimvax_OutOfProcessScanner.h"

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

OutOfProcessScanner::OutOfProcessScanner (juce::File scannerExecutable, double timeoutSeconds)
    : scanner (std::move (scannerExecutable)), timeout (timeoutSeconds),
      probes (scanner.getFullPathName().toStdString()),
      loadCheck (LoadCheck::thisSystem (scanner.getFullPathName().toStdString()))
{
}

juce::String OutOfProcessScanner::getScannerProblem (const juce::String& formatName) const
{
    return juce::String::fromUTF8 (probes.findingFor (formatName.toStdString()).c_str());
}

bool OutOfProcessScanner::findPluginTypesFor (juce::AudioPluginFormat& format,
                                              juce::OwnedArray<juce::PluginDescription>& result,
                                              const juce::String& fileOrIdentifier)
{
    ScanRequest request;
    request.scanner = scanner.getFullPathName().toStdString();
    request.format = format.getName().toStdString();
    request.fileOrIdentifier = fileOrIdentifier.toStdString();
    request.timeoutSeconds = timeout;
    request.memoryLimitBytes = memoryLimit;

    // shouldExit() answers for the thread-pool job of the calling thread only, so this thread
    // watches it while another one runs the scan.
    std::atomic<bool> cancel { false };
    juce::WaitableEvent finished;
    ScanResult scan;

    // A scanner that fails its probe, or a job stopped before the probe's result, leaves `scan`
    // as couldNotStart: the plug-in was not judged and stays off the blacklist.
    std::thread worker ([&]
    {
        request.scannerProven = probes.resultFor (request.format, { request.timeoutSeconds, request.memoryLimitBytes }, cancel).passed();

        if (request.scannerProven)
            scan = runScan (request, &cancel);

        if (request.format == "VST3" && scan.outcome == ScanOutcome::found)
            applyLoadCheck (scan, request.fileOrIdentifier, loadCheck);

        finished.signal();
    });

    while (! finished.wait (50))
        if (shouldExit())
            cancel = true;

    worker.join();

    // runScan keeps only reports whose descriptions are of the file asked for; a binary that
    // cannot load keeps its descriptions for the names alone.
    if (scan.outcome == ScanOutcome::found)
        for (const auto& d : scan.descriptions)
            result.add (new juce::PluginDescription (d));

    return countsAsLoaded (scan.outcome);
}

} // namespace brimvax
