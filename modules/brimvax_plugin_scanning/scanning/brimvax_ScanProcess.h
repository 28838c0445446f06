#pragma once

// Runs one scanner process for one plug-in and says what came of it.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace brimvax
{

enum class ScanOutcome
{
    found,           // status 0 with a complete report that parses
    nothingFound,    // status 3
    crashed,         // status 1 where no usage error was possible, or ended by a signal
    usageError,      // status 1 with the usage line
    formatNotFound,  // status 2
    timedOut,        // killed at the time limit
    badReport,       // status 0 without a complete report that parses, or any other status
    couldNotStart,   // the scanner could not be started
    cancelled        // killed because the run was stopped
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
    juce::int64 memoryLimitBytes = (juce::int64) 4 << 30;   // 0 = none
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

// Starts `scanner format fileOrIdentifier` without a shell, in a process group of its own, with
// standard input empty and no other descriptor open, drains both output streams at once, and
// kills the whole group at the time limit, or as soon as `cancel` becomes true.
ScanResult runScan (const ScanRequest&, const std::atomic<bool>* cancel = nullptr);

} // namespace brimvax
