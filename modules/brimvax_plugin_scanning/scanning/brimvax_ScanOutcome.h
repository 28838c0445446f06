#pragma once

// What came of one scan, decided from what was observed of the scanner process alone.

#include "brimvax_ChildProcess.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>
#include <string>
#include <vector>

namespace brimvax
{

enum class ScanOutcome
{
    found,           // status 0 with a complete report that parses and describes the requested plug-in
    nothingFound,    // status 3
    crashed,         // status 1 where no usage error was possible, or ended by a signal
    usageError,      // status 1 with the usage line
    formatNotFound,  // status 2
    timedOut,        // killed at the time limit
    badReport,       // status 0 without a complete report that parses, a report about another plug-in, or any other status
    couldNotStart,   // the scanner could not be started
    cancelled,       // killed because the run was stopped
    outOfMemory      // killed when the resident memory of its processes together passed the limit
};

// The names used in the tool's output and cache.
const char* nameOf (ScanOutcome);
std::optional<ScanOutcome> outcomeNamed (const std::string&);

struct ScanRequest
{
    std::string scanner;             // path of Brimvax_Scanner
    std::string format = "VST3";
    std::string fileOrIdentifier;
    double timeoutSeconds = 30;
    juce::int64 memoryLimitBytes = defaultMemoryLimitBytes;   // resident memory of the scan's processes, summed; 0 = none
};

struct ScanResult
{
    ScanOutcome outcome = ScanOutcome::couldNotStart;
    std::vector<juce::PluginDescription> descriptions;
    std::optional<int> exitStatus, signal;
    std::string stdoutText, stderrText;   // bounded: first and last 32 KiB of each stream
    std::string detail;                   // one line for people
    double seconds = 0;
};

// The result of a scan from what was observed: how the process ended, which limit ended it, its
// streams' text, and the report's text when the output held a complete one. No process needed.
ScanResult classify (const ScanRequest&, const ProcessObservation&, const std::optional<std::string>& reportText);

} // namespace brimvax
