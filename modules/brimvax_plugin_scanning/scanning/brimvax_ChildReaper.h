#pragma once

// Processes that leave a scanner's process group (setsid, double fork) and outlive it.
//
// On Linux, once adoptOrphans() is called, this process is a child subreaper, so that such
// processes are re-parented to it instead of to init when the scanner ends; it then ends
// (SIGKILL) and reaps every child it has that is not a registered scanner. Which scan an adopted process came from cannot be told when
// several scans run at once, so every adopted process is ended whenever any scan ends.
// On macOS there is no subreaper: processes that leave the group are not covered there.

#include <sys/types.h>

namespace brimvax::childReaper
{

// Makes this process a subreaper, once; later calls do nothing. True when it is one. Until it is
// called nothing is adopted or ended. A program calls it when every child it has is a scanner
// (or another program run through runProcess): any other child would be taken for an adopted one
// and ended, so a host with children of its own leaves it uncalled.
bool adoptOrphans();

// Brackets the start of a child: between the two calls no pass of the reaper runs, so that a child
// that is about to become registered is never taken for an adopted one. No lock is held in between
// (nothing is held across vfork). `startEnded` registers the child when it started (pid > 0).
void startBegins();
void startEnded (pid_t);

// After the child has been reaped.
void unregisterScanner (pid_t);

// Ends and reaps every child of this process that is not a registered scanner; returns how many.
int endAdoptedProcesses();

} // namespace brimvax::childReaper
