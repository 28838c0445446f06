// The module's one compiled file: every part of it, in one translation unit.

#ifdef BRIMVAX_PLUGIN_SCANNING_H_INCLUDED
 #error "Compile this file on its own, without including anything before it"
#endif

#include "brimvax_plugin_scanning.h"

#include "scanning/brimvax_ReportReader.cpp"
#include "scanning/brimvax_ElfSymbols.cpp"
#include "scanning/brimvax_StuckProcess.cpp"
#include "scanning/brimvax_ChildReaper.cpp"
#include "scanning/brimvax_ChildProcess.cpp"
#include "scanning/brimvax_ScanOutcome.cpp"
#include "scanning/brimvax_ScanProcess.cpp"
#include "scanning/brimvax_ScannerProbe.cpp"
#include "scanning/brimvax_Diagnosis.cpp"
#include "scanning/brimvax_ScanQueue.cpp"
#include "scanning/brimvax_Fingerprint.cpp"
#include "scanning/brimvax_ScanDecision.cpp"
#include "scanning/brimvax_Journal.cpp"
#include "scanning/brimvax_SafeFile.cpp"
#include "scanning/brimvax_ScanCache.cpp"
#include "scanning/brimvax_OutOfProcessScanner.cpp"
#include "scanning/brimvax_CacheWriter.cpp"
#include "scanning/brimvax_ValidUtf8.cpp"
#include "scanning/brimvax_Discovery.cpp"
#include "scanning/brimvax_ScanPlan.cpp"
#include "scanning/brimvax_RunReport.cpp"
#include "scanning/brimvax_PluginStates.cpp"
#include "scanning/brimvax_ScanLimits.cpp"
#include "scanning/brimvax_LibraryScan.cpp"
