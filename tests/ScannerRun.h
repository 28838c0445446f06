#pragma once

// Runs the built scanner as the host does: an argument vector, no shell, standard output and
// standard error captured as bytes, the exit status or the signal that ended it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ScannerOutcome
{
    std::string out, err;
    std::optional<int> status;     // set when the process exited
    std::optional<int> signal;     // set when a signal ended it
    std::int64_t startMs = 0, endMs = 0;   // wall clock around the run, ms since 1970 (for the times a report holds)
    std::int64_t elapsedMs = 0;            // how long the run took, on the steady clock
    long peakResidentKiB = 0;              // the program's own peak resident memory (wait4's rusage)
};

struct RunOptions
{
    std::string workingDirectory;                     // empty: the test's own
    std::optional<std::vector<std::string>> environment;  // empty: the test's own
    bool stdoutReaderClosed = false;                  // standard output is a pipe nobody reads
    std::string stdoutFile;                           // standard output goes to this file instead
    std::int64_t addressSpaceBytes = 0;               // RLIMIT_AS of the program; 0: the test's own
    double killAfterSeconds = 0;                      // SIGKILL to the program after this long; 0: never
};

// A sanitizer reserves terabytes of address space for its shadow memory: a tool built with one
// (as the tests are, in a sanitizer tree) cannot run under an address-space limit.
#if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
 #define BRIMVAX_SANITIZED 1
#elif defined (__has_feature)
 #if __has_feature (address_sanitizer) || __has_feature (thread_sanitizer)
  #define BRIMVAX_SANITIZED 1
 #endif
#endif

#ifdef BRIMVAX_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

ScannerOutcome runScanner (const std::vector<std::string>& args, const RunOptions& options = {});

// The same for any program.
ScannerOutcome runProgram (const std::string& program, const std::vector<std::string>& args, const RunOptions& options = {});

std::int64_t millisecondsNow();

// Printed by GoogleTest when an expectation on an outcome fails.
void PrintTo (const ScannerOutcome&, std::ostream*);
