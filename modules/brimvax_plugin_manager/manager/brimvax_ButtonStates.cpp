/*
 * Turns a snapshot of the manager's activity into which buttons can act, and compares two results
 * field by field so the component can tell when any button changed.
 */
namespace brimvax
{

ButtonStates buttonStatesFor (const ManagerActivity& a)
{
    // Starting is allowed while a cancelled scan winds down: with scanning and cancelling both
    // true, canStart is true.
    const bool canStart = ! a.scanning || a.cancelling;
    ButtonStates b;
    b.scan = b.rescanEverything = canStart;
    b.rescanSelected = canStart && (a.failuresShown ? a.failuresSelected : a.pluginsSelected);
    b.rescanFailed = canStart && a.failuresListed;
    b.cancel = a.scanning || a.waitingForLock;
    b.copyDetails = a.pluginsSelected;
    b.rescanSelectedFailures = canStart && a.failuresSelected;
    return b;
}

bool ButtonStates::operator== (const ButtonStates& o) const
{
    return scan == o.scan && rescanSelected == o.rescanSelected && rescanFailed == o.rescanFailed && rescanEverything == o.rescanEverything
        && cancel == o.cancel && copyDetails == o.copyDetails && rescanSelectedFailures == o.rescanSelectedFailures;
}

} // namespace brimvax
