/*******************************************************************************
 The block below describes the properties of this module, and is read by
 the Projucer and by juce_add_module to build code that uses it.

 BEGIN_JUCE_MODULE_DECLARATION

  ID:                 brimvax_plugin_scanning
  vendor:             brimvax
  version:            1.0.0
  name:               Brimvax out-of-process plug-in scanning
  description:        Scans plug-ins (VST3, Audio Unit, LV2, LADSPA) in child processes under time and memory limits, reads their reports, scans whole libraries several at once and keeps an incremental, crash-proof cache.
  license:            AGPLv3

  dependencies:       juce_audio_processors
  minimumCppStandard: 17
  linuxLibs:          supc++

 END_JUCE_MODULE_DECLARATION

*******************************************************************************/

#pragma once
#define BRIMVAX_PLUGIN_SCANNING_H_INCLUDED

#include <juce_audio_processors/juce_audio_processors.h>

#include "scanning/brimvax_ReportReader.h"
#include "scanning/brimvax_SymbolNames.h"
#include "scanning/brimvax_ElfSymbols.h"
#include "scanning/brimvax_Fingerprint.h"
#include "scanning/brimvax_LoadCheck.h"
#include "scanning/brimvax_MachOCheck.h"
#include "scanning/brimvax_StuckProcess.h"
#include "scanning/brimvax_ChildReaper.h"
#include "scanning/brimvax_ChildProcess.h"
#include "scanning/brimvax_ScanOutcome.h"
#include "scanning/brimvax_Lv2Manifest.h"
#include "scanning/brimvax_Lv2Copies.h"
#include "scanning/brimvax_LoadGate.h"
#include "scanning/brimvax_ScanProcess.h"
#include "scanning/brimvax_ScannerProbe.h"
#include "scanning/brimvax_Diagnosis.h"
#include "scanning/brimvax_ScanQueue.h"
#include "scanning/brimvax_RunFolder.h"
#include "scanning/brimvax_BatchScan.h"
#include "scanning/brimvax_ScanDecision.h"
#include "scanning/brimvax_Journal.h"
#include "scanning/brimvax_SafeFile.h"
#include "scanning/brimvax_ScanCache.h"
#include "scanning/brimvax_OutOfProcessScanner.h"
#include "scanning/brimvax_CacheWriter.h"
#include "scanning/brimvax_ValidUtf8.h"
#include "scanning/brimvax_Discovery.h"
#include "scanning/brimvax_ScanPlan.h"
#include "scanning/brimvax_RunReport.h"
#include "scanning/brimvax_FileLock.h"
#include "scanning/brimvax_PluginStates.h"
#include "scanning/brimvax_JsonReport.h"
#include "scanning/brimvax_ScanLimits.h"
#include "scanning/brimvax_LibraryScan.h"
#include "scanning/brimvax_Formats.h"
