#pragma once

// Which of the manager's buttons can act now, decided in one place from what the manager is
// doing and what is selected: the component shows it whenever one of these changes.

namespace brimvax
{

struct ManagerActivity
{
    bool scanning = false;
    bool cancelling = false;          // a scan was cancelled and has not ended yet
    bool waitingForLock = false;      // another program scans into the cache: this scan waits for it
    bool failuresListed = false;
    bool pluginsSelected = false;
    bool failuresSelected = false;
    bool failuresShown = false;       // the Failures tab is the one shown
};

struct ButtonStates
{
    bool scan = false, rescanSelected = false, rescanFailed = false, rescanEverything = false, cancel = false;
    bool copyDetails = false;                          // of the selected plug-in
    bool rescanSelectedFailures = false;   // the Failures page's

    bool operator== (const ButtonStates&) const;
};

// While a scan runs, what would start another is off (its key says why); while one is being
// cancelled it is on, and what it asks for starts when that one has ended. What acts on a
// selection or on the failures is off without one.
ButtonStates buttonStatesFor (const ManagerActivity&);

} // namespace brimvax
