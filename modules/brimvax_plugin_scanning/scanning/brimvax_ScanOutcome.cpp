#include "brimvax_ScanOutcome.h"

#include "brimvax_Formats.h"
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
    { ScanOutcome::cannotLoad, "cannotLoad" },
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

// What ends the detail of a scanner that was killed at a limit and did not end.
constexpr std::string_view leftText = "; the scanner did not end within ";
constexpr std::string_view noAnswerText = ", no answer within ";

// "spinForever in Spin.so", or the file alone when its symbols do not tell.
std::string codeIn (const std::string& module, const std::string& function)
{
    return function.empty() ? module : function + " in " + module;
}

} // namespace

std::string signalName (int signalNumber)
{
    if (const char* abbreviation = sigabbrev_np (signalNumber))
        return std::string ("SIG") + abbreviation;

    return "signal " + std::to_string (signalNumber);
}

std::string stuckPhrase (const StuckPlace& place)
{
    const bool hasCaller = ! place.callerModule.empty();

    if (! place.systemCall.empty())
    {
        const auto& module = hasCaller ? place.callerModule : place.module;
        const auto& function = hasCaller ? place.callerFunction : place.function;
        return "waiting in " + place.systemCall + (module.empty() ? std::string() : " (called from " + codeIn (module, function) + ")");
    }

    if (place.module.empty())
        return "busy in code that lies in no file";

    return "busy in " + place.module + (place.function.empty() ? std::string() : " (" + place.function + ")")
         + (hasCaller ? ", called from " + codeIn (place.callerModule, place.callerFunction) : std::string());
}

void addStepToLimitDetail (ScanResult& result, const std::string& stepWords)
{
    auto& detail = result.detail;

    // After where it was stuck, which is followed by our own ", no answer within N s" (the last
    // one: a function's name can hold anything); else after the limit, before what says it was left.
    auto at = result.outcome == ScanOutcome::timedOut ? detail.rfind (noAnswerText) : std::string::npos;

    if (at == std::string::npos)
        at = std::min (detail.rfind (leftText), detail.size());

    detail.insert (at, " " + stepWords);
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

FailureFacts factsOfStuckPlace (const StuckPlace& place)
{
    const bool hasCaller = ! place.callerModule.empty();
    FailureFacts facts;
    facts.waitingIn = place.systemCall;
    facts.module = hasCaller ? place.callerModule : place.module;
    facts.function = hasCaller ? place.callerFunction : place.function;
    return facts;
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
    const auto left = seen.unreaped ? std::string (leftText) + std::to_string (killedProcessWaitSeconds) + " s of SIGKILL and was left"
                                    : std::string();

    // Where it was stuck when it was stopped at the time limit: the plug-in's side of it (the
    // caller of the C library) where known.
    if (seen.limitHit == LimitHit::time && seen.stuckAt)
        result.facts = factsOfStuckPlace (*seen.stuckAt);

    const auto stuck = seen.stuckAt ? stuckPhrase (*seen.stuckAt) : std::string();
    const auto noAnswer = (stuck.empty() ? std::string ("no answer within ") : stuck + std::string (noAnswerText))
                        + secondsText (request.timeoutSeconds) + " s";

    switch (seen.limitHit)
    {
        case LimitHit::cancelled: return set (ScanOutcome::cancelled, "stopped" + left);
        case LimitHit::time:      return set (ScanOutcome::timedOut, noAnswer + left);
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
        bool tooManyTypes = false;
        auto descriptions = reportText ? parseReport (*reportText, nullptr, &tooManyTypes) : std::nullopt;

        if (tooManyTypes)
            return set (ScanOutcome::badReport, "the report gives more than " + std::to_string (maximumTypesPerBundle)
                                                  + " plug-in types, more than a bundle may have: none is kept");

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
    const auto printedUsage = status == 1 && printedFirst (usageLineFor (request.format));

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
