#pragma once

// The limits a run takes, one set for every face: brimvax-scan's and brimvax-plugins' command
// lines, the manager's Settings page and the engine itself check them here, each where the value
// is given, and say the same thing about a value out of range.

#include <cstdint>
#include <optional>
#include <string>

namespace brimvax
{

struct ScanLimits
{
    static constexpr int minJobs = 1, maxJobs = 256;
    static constexpr double minTimeoutSeconds = 1, maxTimeoutSeconds = 86400;
    static constexpr std::int64_t minMemoryLimitBytes = std::int64_t { 64 } << 20;   // or 0: none

    // What is wrong with a value, as the end of a sentence that starts with where it was given
    // ("--jobs ", "Scans at once "): "takes a whole number from 1 to 256". Nothing when it is fine.
    static std::optional<std::string> jobsProblem (std::int64_t jobs);
    static std::optional<std::string> timeoutProblem (double seconds);
    static std::optional<std::string> memoryLimitProblem (std::int64_t bytes);
};

} // namespace brimvax
