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

// Traced from its start, ended by `signalNumber`, and not seen at its delivery.
inline ProcessObservation tracedUnseen (int signalNumber)
{
    auto seen = signalled (signalNumber);
    seen.traced = true;
    return seen;
}

// Traced from its start and seen at the delivery of the fault that ended it, in `module`
// (`function`), called from `callerModule` when that is a system library.
inline ProcessObservation tracedToFault (int signalNumber, std::string module, std::string function,
                                        std::string callerModule = {}, std::string callerFunction = {})
{
    auto seen = tracedUnseen (signalNumber);
    seen.fatalSignal = brimvax::FatalSignalSeen { signalNumber, true, 0, { {}, std::move (module), std::move (function),
                                                                          std::move (callerModule), std::move (callerFunction) } };
    return seen;
}

inline ProcessObservation notStarted (int error)
{
    ProcessObservation seen;
    seen.startError = error;
    return seen;
}

} // namespace observations
