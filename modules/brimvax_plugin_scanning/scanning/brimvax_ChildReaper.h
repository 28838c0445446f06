#pragma once

// Processes that leave a scanner's process group (setsid, double fork) and outlive it.
//
// On Linux, once adoptOrphans() is called, this process is a child subreaper, so that such
// processes are re-parented to it instead of to init when the process that started them ends.
// Every child started through runProcess is a scan here (the scanner's, and the diagnosis
// helper's): registered with the time its process started, from its start until it is reaped.
// Any other child is an adopted process, ended (SIGKILL) and reaped when the scan it came from
// has ended, and not before:
//
// - an adopted process started (/proc/PID/stat) while some scans were running; any of them may
//   have started it. It is ended once none of them runs any more, and at once when no scan runs,
//   so that it never lives past the run (scanAll ends what is left as it returns);
// - each scan's environment holds a marker naming it (BRIMVAX_SCAN=HOSTPID.SCAN, first), which
//   what its plug-in starts inherits; an adopted process that carries the marker of a scan that
//   has ended is ended then. A plug-in controls its own environment: the marker only ever ends
//   a process sooner than the rule above, never later, and one without it falls back on that rule.
//
// So a helper daemon that a plug-in waits for is not ended by another plug-in's scan ending.
// On macOS there is no subreaper: processes that leave the group are not covered there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace brimvax::childReaper
{

// Makes this process a subreaper, once; later calls do nothing. True when it is one. Until it is
// called nothing is adopted or ended. A program calls it when every child it has is a scanner
// (or another program run through runProcess): any other child would be taken for an adopted one
// and ended, so a host with children of its own leaves it uncalled.
bool adoptOrphans();

// One child run through runProcess, from just before its start until it has been reaped.
class Scan
{
public:
    Scan() = default;
    ~Scan();
    Scan (const Scan&) = delete;
    Scan& operator= (const Scan&) = delete;

    // Brackets the start of the child: between the two calls no pass of the reaper runs, so that
    // a child that is about to become registered is never taken for an adopted one. No lock is
    // held in between (nothing is held across vfork). `startBegins` returns the environment to
    // start the child with: this process's, with the scan's marker in front (valid until the
    // Scan is destroyed). `startEnded` registers the child when it started (pid > 0).
    char* const* startBegins();
    void startEnded (pid_t);

    // After the child has been reaped: the scan is over. Ends the adopted processes that no
    // running scan may have started.
    void ended();

    // The child did not end after SIGKILL and is given up on (runProcess reaps it later): the scan
    // is over, but the child stays this process's own, never taken for an adopted process, until
    // leftProcessReaped. Ends the adopted processes that no running scan may have started.
    void leave();

private:
    std::uint64_t id = 0;
    bool registered = false;
    std::string marker;
    std::vector<char*> environment;
};

// A child given up on with Scan::leave has been reaped, or is no longer this process's child.
void leftProcessReaped (pid_t);

// Ends and reaps every adopted process (a child of this process that is not a registered scan)
// that no running scan may have started; with no scan running, every one. Returns how many.
// Takes at most about a second besides reading /proc, however the processes behave: one that
// SIGKILL has not ended by then is left for the next pass.
int endAdoptedProcesses();

// How close in time an adopted process's start and a scan's start may be for the scan to count
// as running when the process started: the clock ticks that /proc gives are 10 ms apart.
constexpr std::uint64_t startTimeToleranceTicks = 1;

// Whether an adopted process is ended now. `startTicks`: when it started, in clock ticks since
// boot (/proc/PID/stat), when that could be read; `markedByEndedScan`: it carries the marker of a
// scan of this process that has ended; `earliestRunningScanTicks`: the start of the earliest
// scan still running, in the same ticks, none when no scan runs.
bool endsNow (std::optional<std::uint64_t> startTicks, bool markedByEndedScan,
              std::optional<std::uint64_t> earliestRunningScanTicks);

// The scan that a process's environment (NUL-separated entries, as /proc/PID/environ gives
// them) names with a marker of the host `hostPid`; none without one of its markers.
std::optional<std::uint64_t> markedScan (const std::string& environment, pid_t hostPid);

} // namespace brimvax::childReaper
