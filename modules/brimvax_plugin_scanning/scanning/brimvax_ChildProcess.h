#pragma once

// Runs one program as a child process under a time limit and a resident-memory limit, and says
// what was observed: its bounded output, how it ended, and which limit, if any, ended it.

#include "brimvax_StuckProcess.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvax
{

constexpr juce::int64 defaultMemoryLimitBytes = (juce::int64) 4 * 1024 * 1024 * 1024;

struct ProcessLimits
{
    double timeoutSeconds = 30;
    juce::int64 memoryLimitBytes = defaultMemoryLimitBytes;   // resident memory of the process and those it starts, summed; 0 = none
    // Not a limit but how the process is watched: traced from its start, so that the host sees
    // its fatal signal itself (`fatalSignal`). Only for a program that waits to be traced.
    bool traceFatalSignal = false;
    // Nor is this: NAME=VALUE entries the child gets in place of those of the same names in this
    // process's environment (or beside them).
    std::vector<std::string> environment = {};
    // Nor is this: when given, asked after each piece of standard output has been handed on; once
    // it says true (the caller counted that output as a piece of work done), the time limit counts
    // again from then. A process that does several pieces of work in a row has the limit for each.
    std::function<bool()> restartsTimeLimit = {};
};

// What the host saw itself of a traced process at the delivery of the signal that ended it,
// before the process handled it or died of it.
struct FatalSignalSeen
{
    int signal = 0;
    bool sentByKernel = false;     // raised by the fault itself (si_code > 0), not sent by kill, raise or abort
    std::uint64_t address = 0;     // the signal's fault address (si_addr)
    StuckPlace place;              // where its main thread was: module and function, and the caller outside the system's libraries
};

// The limit that ended a process; `none` when it ended by itself.
enum class LimitHit { none, time, memory, cancelled };

struct ProcessObservation
{
    bool started = false;
    int startError = 0;                    // errno of the failed start when not started
    std::optional<int> exitStatus, signal;
    LimitHit limitHit = LimitHit::none;
    bool unreaped = false;                 // killed at a limit, but not ended within killedProcessWaitSeconds: left
    juce::int64 peakResidentBytes = 0;     // the largest resident size sampled, of every process of the run together (only under a limit)
    int peakProcesses = 0;                 // how many processes that sample summed
    std::optional<StuckPlace> stuckAt;     // at the time limit, where it was stopped just before the kill, when it could be looked at
    bool traced = false;                   // traceFatalSignal was asked and the system let it be traced from its start
    std::optional<FatalSignalSeen> fatalSignal;   // traced: the delivery of the signal it ended by (`signal`), when the host saw one
    std::string stdoutText, stderrText;    // bounded: first and last 32 KiB of each stream
    double seconds = 0;
};

// How long a process killed at a limit is waited for. One that SIGKILL has not ended by then is
// stuck in the kernel: it is left, and reaped by a later run once it has ended.
constexpr int killedProcessWaitSeconds = 5;

// Starts argv[0] (a path, no search, no shell) with argv, in a process group of its own, with
// standard input empty, standard output and error on pipes, no other descriptor open, every
// signal at its default and none blocked. On Linux the child also gets SIGKILL when the thread
// that started it ends, so that a host that dies takes its children with it. Both streams are
// drained at once (`onStandardOutput`, when given, sees every byte of standard output). The
// process and the group it was started in are killed at the time limit, when the resident memory
// of the process and of those it started (on macOS, of the process alone) passes its limit, or
// as soon as `cancel` becomes true: the process by its pid too, since it may have moved to
// another group. At the time limit, before the kill, the process is looked at (`stuckAt`, see
// brimvax_StuckProcess.h). No wait is unbounded: a killed process that has not ended within
// killedProcessWaitSeconds is left (`unreaped`). Processes that escaped the group and were
// adopted by this process are ended once no scan runs, or sooner when they take memory or
// processor time past the running scans' limits (see brimvax_ChildReaper.h). The child's
// environment is this process's, with the limits' `environment` entries in place. With traceFatalSignal (Linux on x86_64), the process is traced
// (PTRACE_SEIZE, killed if the tracer ends) as soon as it has started; every signal delivered to
// its main thread is passed on as it was, and at the delivery of a fatal one the host reads where
// it is (see brimvax_StuckProcess.h) before letting it go on to handle it or die of it.
ProcessObservation runProcess (const std::vector<std::string>& argv, const ProcessLimits&,
                               const std::atomic<bool>* cancel = nullptr,
                               const std::function<void (std::string_view)>& onStandardOutput = {});

// How long to wait before sampling resident memory again: soon when the limit is near, so that
// a fast allocator cannot run far past it, and rarely when it is far, so that an idle wait costs
// nearly nothing. `residentBytes` is the last sample; a limit of 0 means no sampling.
double secondsUntilNextSample (juce::int64 residentBytes, juce::int64 memoryLimitBytes);

// Sizes in MiB for people, e.g. "256 MiB".
std::string mebibytes (juce::int64 bytes);

} // namespace brimvax
