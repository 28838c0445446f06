#pragma once

// Runs one scanner process for one plug-in and says what came of it.

#include "brimvax_ChildProcess.h"
#include "brimvax_ScanOutcome.h"

#include <atomic>

namespace brimvax
{

// Runs `scanner format fileOrIdentifier` with runProcess under the request's time and memory
// limits, reads the report from its standard output and classifies what it saw.
ScanResult runScan (const ScanRequest&, const std::atomic<bool>* cancel = nullptr);

} // namespace brimvax
