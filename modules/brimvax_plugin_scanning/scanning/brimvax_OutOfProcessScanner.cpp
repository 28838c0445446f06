#include "brimvax_OutOfProcessScanner.h"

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
            return true;

        default:   // crashed, timedOut, badReport and running out of memory: the plug-in's doing
            return false;
    }
}

juce::Array<juce::PluginDescription> attributedTo (const std::vector<juce::PluginDescription>& descriptions,
                                                   const juce::String& formatName,
                                                   const juce::String& fileOrIdentifier)
{
    juce::Array<juce::PluginDescription> result;

    for (auto d : descriptions)
    {
        d.pluginFormatName = formatName;
        d.fileOrIdentifier = fileOrIdentifier;
        result.add (d);
    }

    return result;
}

OutOfProcessScanner::OutOfProcessScanner (juce::File scannerExecutable, double timeoutSeconds)
    : scanner (std::move (scannerExecutable)), timeout (timeoutSeconds)
{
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

    std::thread worker ([&]
    {
        scan = runScan (request, &cancel);
        finished.signal();
    });

    while (! finished.wait (50))
        if (shouldExit())
            cancel = true;

    worker.join();

    for (const auto& d : attributedTo (scan.descriptions, format.getName(), fileOrIdentifier))
        result.add (new juce::PluginDescription (d));

    return countsAsLoaded (scan.outcome);
}

} // namespace brimvax
