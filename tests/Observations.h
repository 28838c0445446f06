#pragma once

// What runProcess could have observed, for tests of the decisions made from it.

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <csignal>
#include <string>

namespace observations
{

using brimvax::LimitHit;
using brimvax::ProcessObservation;

inline ProcessObservation exited (int status, std::string stderrText = {})
{
    ProcessObservation seen;
    seen.started = true;
    seen.exitStatus = status;
    seen.stderrText = std::move (stderrText);
    return seen;
}

inline ProcessObservation killed (LimitHit limit, juce::int64 peak = 0, int processes = 1)
{
    ProcessObservation seen;
    seen.started = true;
    seen.signal = SIGKILL;
    seen.limitHit = limit;
    seen.peakResidentBytes = peak;
    seen.peakProcesses = processes;
    return seen;
}

// Killed at a limit, and still there when the host stopped waiting for it: no status.
inline ProcessObservation leftAfterKill (LimitHit limit)
{
    ProcessObservation seen;
    seen.started = true;
    seen.limitHit = limit;
    seen.unreaped = true;
    return seen;
}

inline ProcessObservation signalled (int signalNumber)
{
    ProcessObservation seen;
    seen.started = true;
    seen.signal = signalNumber;
    return seen;
}

inline ProcessObservation notStarted (int error)
{
    ProcessObservation seen;
    seen.startError = error;
    return seen;
}

} // namespace observations
