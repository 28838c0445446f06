/*
 * Checks a run's job count, timeout and memory limit against the shared ranges, giving nothing for
 * a fine value and a sentence ending otherwise.
 */
#include "brimvax_ScanLimits.h"

#include <cmath>

namespace brimvax
{

std::optional<std::string> ScanLimits::jobsProblem (std::int64_t jobs)
{
    if (jobs >= minJobs && jobs <= maxJobs)
        return std::nullopt;

    return "takes a whole number from " + std::to_string (minJobs) + " to " + std::to_string (maxJobs);
}

std::optional<std::string> ScanLimits::timeoutProblem (double seconds)
{
    if (std::isfinite (seconds) && seconds >= minTimeoutSeconds && seconds <= maxTimeoutSeconds)
        return std::nullopt;

    return "takes a number of seconds from 1 to 86400";
}

std::optional<std::string> ScanLimits::memoryLimitProblem (std::int64_t bytes)
{
    // Zero means no limit, so it passes although below the minimum: 1 MiB is rejected, 0 is not.
    if (bytes == 0 || bytes >= minMemoryLimitBytes)
        return std::nullopt;

    return "takes a size of at least 64 MiB (64M), or 0 for none";
}

} // namespace brimvax
