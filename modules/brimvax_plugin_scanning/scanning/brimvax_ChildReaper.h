#pragma once

// Processes that leave a scanner's process group (setsid, double fork) and outlive it.
//
// On Linux, once adoptOrphans() is called, this process is a child subreaper, so that such
// processes are re-parented to it instead of to init when the process that started them ends.
// Every child started through runProcess is a scan here (the scanner's, and the diagnosis
// helper's): registered with its limits, from its start until it is reaped. Each starts in a
// process group of its own, which all it starts inherits: a child of this process outside this
// process's group, not a registered scan, is an adopted process. This process's other children
// (a file dialog the app runs) are in its group and never touched. An adopted process is ended
// (SIGKILL) and reaped:
//
// - once no scan runs: at the latest as the run ends (scanAll ends what is left as it returns),
//   so that it never outlives the run;
// - sooner when it takes without bound what a scan may not: resident memory past the largest
//   memory limit of the running scans, or more processor time than the longest time limit of
//   the running scans.
//
// Until then it lives, however many scans end meanwhile: a server that several plug-ins share
// (a bridge's, a licence helper) may be started by one scan and still be answering another,
// and which scan will use it next cannot be seen from outside. The cost: an idle leftover may
// live until the run ends. On macOS there is no subreaper: processes that leave the group are
// not covered there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace brimvax::childReaper
{

// Makes this process a subreaper, once; later calls do nothing. True when it is one. Until it is
// called nothing is adopted or ended. Children this process starts otherwise are left alone as
// long as they stay in its process group; one that leaves it would be taken for an adopted one,
// so a host whose children do that leaves it uncalled.
bool adoptOrphans();

// The limits that adopted processes are held to while scans run; a memory limit of 0 is none.
struct AdoptedBounds
{
    std::int64_t memoryLimitBytes = 0;
    double processorSeconds = 0;
};

// One child run through runProcess, from just before its start until it has been reaped.
class Scan
{
public:
    explicit Scan (AdoptedBounds limitsOfTheScan) : limits (limitsOfTheScan) {}
    ~Scan();
    Scan (const Scan&) = delete;
    Scan& operator= (const Scan&) = delete;

    // Brackets the start of the child: between the two calls no pass of the reaper runs, so that
    // a child that is about to become registered is never taken for an adopted one. No lock is
    // held in between (nothing is held across vfork). `startEnded` registers the child when it
    // started (pid > 0).
    void startBegins();
    void startEnded (pid_t);

    // After the child has been reaped: the scan is over. Ends the adopted processes that the
    // rules above end now: at once when it was the last scan running, else in a pass at most
    // once a second (endAdoptedProcessesNowAndThen).
    void ended();

    // The child did not end after SIGKILL and is given up on (runProcess reaps it later): the scan
    // is over, but the child stays this process's own, never taken for an adopted process, until
    // leftProcessReaped. Ends the adopted processes that the rules above end now.
    void leave();

private:
    AdoptedBounds limits;
    std::uint64_t id = 0;
    bool registered = false;
};

// A child given up on with Scan::leave has been reaped, or is no longer this process's child.
void leftProcessReaped (pid_t);

// Ends and reaps every adopted process (a child of this process that is not a registered scan)
// that the rules above end now; with no scan running, every one. Returns how many. Takes at
// most about a second besides reading /proc, however the processes behave: one that SIGKILL has
// not ended by then is left for the next pass.
int endAdoptedProcesses();

// The same at most once a second, from whichever thread calls first: the running scans call it
// as they wait, so that an adopted process that takes memory or processor time without bound is
// ended while they run.
void endAdoptedProcessesNowAndThen();

// What an adopted process takes, from /proc/PID/stat when it could be read.
struct AdoptedUse
{
    std::optional<std::int64_t> residentBytes;
    std::optional<double> processorSeconds;
};

// Whether an adopted process is ended now. `whileScansRun`: the bounds of the running scans
// together (the largest of each), none when no scan runs.
bool endsNow (const AdoptedUse&, const std::optional<AdoptedBounds>& whileScansRun);

} // namespace brimvax::childReaper
