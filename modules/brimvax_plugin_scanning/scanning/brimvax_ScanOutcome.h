#pragma once

// What came of one scan, decided from what was observed of the scanner process alone.

#include "brimvax_ChildProcess.h"
#include "brimvax_LoadCheck.h"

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
    crashed,         // ended by a signal, or status 1 without the usage line; from a probed scanner, also status 2 or the usage line
    usageError,      // status 1 with the usage line, from a scanner that was not probed
    formatNotFound,  // status 2, from a scanner that was not probed
    timedOut,        // killed at the time limit
    badReport,       // status 0 without a complete report that parses, a report about another plug-in, or any other status
    couldNotStart,   // the scanner could not be started
    cancelled,       // killed because the run was stopped
    outOfMemory,     // killed when the resident memory of its processes together passed the limit
    cannotLoad       // its binary cannot be loaded on this system (brimvax_LoadCheck.h): described from its module
                     // information without loading it, or failed to load; not found, whatever the report said
};

// What the scanner prints on standard error, each on a line of its own, when it is given fewer
// than two arguments (status 1), and when it has no format of the name given (status 2).
inline constexpr const char* scannerUsageLine = "Usage: Brimvax_Scanner <format_name> <plugin_path>";
inline constexpr const char* scannerFormatNotFoundLine = "Format not found.";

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

    // The scanner passed probeScanner for this format (brimvax_ScannerProbe.h): it answers as
    // Brimvax_Scanner does when no plug-in runs in it, so a status 2 or the usage line from this
    // scan came from the plug-in's code, which runs inside the scanner. False: taken for the
    // scanner's own answers, usageError and formatNotFound.
    bool scannerProven = false;

    // Entries ("NAME=value") the scanner gets in its environment in place of the host's of
    // those names (a LADSPA run's LADSPA_PATH).
    std::vector<std::string> environment = {};
};

// Where and how a plug-in failed, for programs to read; each empty when not known.
struct FailureFacts
{
    std::string step;        // the step of the scan it failed in: "load", "entry", "factory", "classes",
                             // "create", "initialize", "buses", "terminate", "unload", "close", "exit"; for a
                             // LADSPA library "dlopen", "ladspa_descriptor", "instantiate", "connect_port",
                             // "activate", "deactivate", "cleanup", "dlclose", "exit"
    std::string fault;       // the signal by name, e.g. "SIGSEGV"
    std::string module;      // the file name of the binary it faulted or threw in, or that it was busy in or made the
                             // call it waited in from when it gave no answer, e.g. "Echo.so"
    std::string function;    // the function there, when the binary's symbols tell
    std::string exception;   // an uncaught exception's type, e.g. "std::runtime_error"
    std::string waitingIn;   // for a scan that gave no answer: the system call it waited in, e.g. "clock_nanosleep"
    std::vector<LoadNeed> needs {};   // cannotLoad: everything its binary needs that this system lacks

    bool operator== (const FailureFacts& other) const
    {
        return step == other.step && fault == other.fault && module == other.module
            && function == other.function && exception == other.exception && waitingIn == other.waitingIn
            && needs == other.needs;
    }
};

// "SIGSEGV" for 11: the abbreviation the C library knows, else "signal N".
std::string signalName (int signalNumber);

struct ScanResult
{
    ScanOutcome outcome = ScanOutcome::couldNotStart;
    std::vector<juce::PluginDescription> descriptions;   // found; cannotLoad: the types its module information names
    LoadBasis loadBasis;                                 // what the load check's verdict was made from, when one was made
    std::optional<int> exitStatus, signal;
    std::string stdoutText, stderrText;   // bounded: first and last 32 KiB of each stream
    std::string detail;                   // one line for people
    FailureFacts facts;
    double seconds = 0;
};

// The facts of where a scan that gave no answer was: the call it waited in, and the plug-in's side
// of it (the caller of the C library) where known.
FailureFacts factsOfStuckPlace (const StuckPlace&);

// Where a scan that gave no answer was, for people: "waiting in clock_nanosleep (called from
// Hang.so)", "busy in Spin.so (spinForever)".
std::string stuckPhrase (const StuckPlace&);

// Adds the words that name the step (e.g. `while initialising "Echo"`) to the detail of a
// timedOut or outOfMemory result, where they belong in it: after where it was stuck, or after
// the limit it passed.
void addStepToLimitDetail (ScanResult&, const std::string& stepWords);

// The result of a scan from what was observed: how the process ended, which limit ended it, its
// streams' text, and the report's text when the output held a complete one. No process needed.
ScanResult classify (const ScanRequest&, const ProcessObservation&, const std::optional<std::string>& reportText);

} // namespace brimvax
