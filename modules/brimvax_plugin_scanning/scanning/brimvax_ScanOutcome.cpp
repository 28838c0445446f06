#include "brimvax_ScanOutcome.h"

#include "brimvax_ReportReader.h"

#include <cstring>

namespace brimvax
{

namespace
{

constexpr std::pair<ScanOutcome, const char*> outcomeNames[] {
    { ScanOutcome::found, "found" },
    { ScanOutcome::nothingFound, "nothingFound" },
    { ScanOutcome::crashed, "crashed" },
    { ScanOutcome::usageError, "usageError" },
    { ScanOutcome::formatNotFound, "formatNotFound" },
    { ScanOutcome::timedOut, "timedOut" },
    { ScanOutcome::badReport, "badReport" },
    { ScanOutcome::couldNotStart, "couldNotStart" },
    { ScanOutcome::cancelled, "cancelled" },
    { ScanOutcome::outOfMemory, "outOfMemory" },
};

// The file a VST3 scanner names for a path given to it: the path as given, or, for an absolute
// path, the framework's normal form of it (doubled and "." separators removed), as the scanner
// writes what juce::File makes of its argument.
bool namesRequestedFile (const juce::String& reported, const std::string& requested)
{
    const auto asGiven = juce::String::fromUTF8 (requested.data(), (int) requested.size());

    if (reported == asGiven)
        return true;

    return asGiven.startsWithChar ('/') && reported == juce::File (asGiven).getFullPathName();
}

// Why the descriptions of a report cannot be the requested plug-in's; empty when they can.
std::string reasonToReject (const ScanRequest& request, const std::vector<juce::PluginDescription>& descriptions)
{
    if (request.format == "AudioUnit")
        return descriptions.size() > 1 ? "the report has " + std::to_string (descriptions.size()) + " descriptions for one Audio Unit" : std::string();

    for (const auto& d : descriptions)
        if (! namesRequestedFile (d.fileOrIdentifier, request.fileOrIdentifier))
            return "the report describes another file: " + d.fileOrIdentifier.toStdString();

    return {};
}

std::string secondsText (double seconds)
{
    return juce::String (seconds).toStdString();
}

std::string processesText (int count)
{
    return std::to_string (count) + (count == 1 ? " process" : " processes");
}

} // namespace

std::string signalName (int signalNumber)
{
    if (const char* abbreviation = sigabbrev_np (signalNumber))
        return std::string ("SIG") + abbreviation;

    return "signal " + std::to_string (signalNumber);
}

const char* nameOf (ScanOutcome outcome)
{
    for (const auto& [o, name] : outcomeNames)
        if (o == outcome)
            return name;

    return "unknown";
}

std::optional<ScanOutcome> outcomeNamed (const std::string& name)
{
    for (const auto& [o, n] : outcomeNames)
        if (name == n)
            return o;

    return std::nullopt;
}

ScanResult classify (const ScanRequest& request, const ProcessObservation& seen, const std::optional<std::string>& reportText)
{
    ScanResult result;
    result.exitStatus = seen.exitStatus;
    result.signal = seen.signal;
    result.stdoutText = seen.stdoutText;
    result.stderrText = seen.stderrText;
    result.seconds = seen.seconds;

    const auto set = [&] (ScanOutcome outcome, std::string detail)
    {
        result.outcome = outcome;
        result.detail = std::move (detail);
        return result;
    };

    if (! seen.started)
        return set (ScanOutcome::couldNotStart, "cannot start " + request.scanner + ": " + std::strerror (seen.startError));

    // A killed scanner that did not end was left; the host could not wait for it.
    const auto left = seen.unreaped ? "; the scanner did not end within " + std::to_string (killedProcessWaitSeconds) + " s of SIGKILL and was left"
                                    : std::string();

    switch (seen.limitHit)
    {
        case LimitHit::cancelled: return set (ScanOutcome::cancelled, "stopped" + left);
        case LimitHit::time:      return set (ScanOutcome::timedOut, "no answer within " + secondsText (request.timeoutSeconds) + " s" + left);
        case LimitHit::memory:    return set (ScanOutcome::outOfMemory, "resident memory of the scan's " + processesText (seen.peakProcesses)
                                                                         + " passed the limit of " + mebibytes (request.memoryLimitBytes)
                                                                         + " (reached " + mebibytes (seen.peakResidentBytes) + ")" + left);
        case LimitHit::none:      break;
    }

    if (seen.signal)
    {
        result.facts.fault = signalName (*seen.signal);
        return set (ScanOutcome::crashed, "ended by signal " + std::to_string (*seen.signal) + " (" + strsignal (*seen.signal) + ")");
    }

    const auto status = seen.exitStatus.value_or (-1);

    if (status == 0)
    {
        auto descriptions = reportText ? parseReport (*reportText) : std::nullopt;

        if (! descriptions)
            return set (ScanOutcome::badReport, reportText ? "the report does not parse" : "status 0 without a complete report");

        if (const auto reason = reasonToReject (request, *descriptions); ! reason.empty())
            return set (ScanOutcome::badReport, reason);

        result.descriptions = std::move (*descriptions);
        return set (ScanOutcome::found, {});
    }

    if (status == 3)
        return set (ScanOutcome::nothingFound, "no plug-in found");

    const auto printedFirst = [&] (const char* line) { return seen.stderrText.rfind (line, 0) == 0; };
    const auto printedUsage = status == 1 && printedFirst (scannerUsageLine);

    // The answers the scanner gives for its own errors, which plug-in code can give too: they are
    // the plug-in's once a probe has shown that the scanner gives neither for this format.
    if (request.scannerProven && (status == 2 || printedUsage))
    {
        const auto printed = printedUsage ? "printed the scanner's usage line and "
                           : printedFirst (scannerFormatNotFoundLine) ? "printed \"Format not found.\" and " : "";
        return set (ScanOutcome::crashed, printed + std::string ("exited with status ") + std::to_string (status)
                                            + " while the plug-in's code ran");
    }

    if (status == 2)
        return set (ScanOutcome::formatNotFound, "the scanner has no format named " + request.format);

    if (printedUsage)
        return set (ScanOutcome::usageError, "the scanner rejected its command line");

    if (status == 1)
        return set (ScanOutcome::crashed, "status 1: the plug-in crashed or threw inside the scanner");

    return set (ScanOutcome::badReport, "unexpected status " + std::to_string (status));
}

} // namespace brimvax
