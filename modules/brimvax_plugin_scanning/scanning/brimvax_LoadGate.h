#pragma once

// Where a scan's result meets the load check: a VST3 bundle that the scanner described from its
// module-information file never had its binary loaded, so its types are not found until the
// check proves that the binary loads here; a bundle whose binary failed to load gets the check's
// reason, which names every unmet need at once.

#include "brimvax_LoadCheck.h"
#include "brimvax_ScanOutcome.h"

#include <string>

namespace brimvax
{

// What the gate decides from.
struct LoadGateFacts
{
    ScanOutcome outcome = ScanOutcome::found;
    bool hasModuleInfo = false;    // Contents/Resources/moduleinfo.json or Contents/moduleinfo.json is there
    bool noChannels = false;       // every description has 0 inputs and 0 outputs
    std::string step;              // of a crash, where known
};

// Whether the binary's loading is unproven and must be checked: found from module information
// (the framework's descriptions from that file have no channels, those from a loaded binary have
// the buses' channels; a binary that loaded with none is checked too, and passes), found nothing,
// or crashed at loading or at a step not known. A found bundle with channels, and any other
// failure, ran its code: it loaded.
bool needsLoadCheck (const LoadGateFacts&);

// Checks `bundle`'s binary when needsLoadCheck says so and it is there; one that cannot load
// makes `result` cannotLoad, with the check's reason, the step "load", its needs and its basis,
// and keeps the descriptions (for the types' names). Other results are left as they are.
void applyLoadCheck (ScanResult& result, const std::string& bundle, LoadCheck&);

// A LADSPA library that gave nothing: the format finds nothing in a library the system's loader
// refuses, so the library itself is checked, and one that cannot load gets the check's reason.
void applyLibraryLoadCheck (ScanResult& result, const std::string& library, LoadCheck&);

// An LV2 bundle found: describing it read Turtle alone, so the binary of each of its plug-ins
// (lv2:binary in its manifest; its UIs' binaries are not checked) is checked. A plug-in whose
// binary cannot load is left out; a bundle with none left is cannotLoad, with every unmet need of
// its binaries in the reason. The verdicts' bases are kept together, to check again when any changes.
void applyLv2LoadCheck (ScanResult& result, const std::string& bundle, LoadCheck&);

} // namespace brimvax
