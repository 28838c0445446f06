#pragma once

// Says why a scan found no plug-in in a VST3 bundle, in one line for people: what the bundle's
// folders hold, read here without running any of its code, and what the helper program
// brimvax-diagnose saw in a process of its own, under the scan's limits, when it parsed the
// bundle's module information and loaded its binary step by step. Says too where a VST3 bundle
// or a LADSPA library crashed, hung or took too much memory, from the helper's run of its steps.
//
// The module information is parsed in the helper too, not here: the VST3 SDK's parser, which is
// the one the framework reads it with, recurses once per level of nesting without a bound, so a
// file of deeply nested brackets from a plug-in would overflow this process's stack.

#include "brimvax_ScanProcess.h"

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvax
{

// What a bundle's folders hold.
struct BundleLayout
{
    bool hasVst3Name = false;                   // the path ends in .vst3, in any letter case
    bool exists = false, isFolder = false, hasContents = false;
    std::vector<std::string> contentsFolders;   // names of the folders in Contents, sorted
    std::string platformFolder;                 // where this machine's binary belongs, e.g. "x86_64-linux"
    bool hasPlatformFolder = false;
    std::vector<std::string> platformFiles;     // names in that folder, sorted
    std::string binaryName;                     // e.g. "Echo.so" for Echo.vst3
    std::string binary;                         // its full path, when it exists
    std::vector<std::string> moduleInfoFiles;   // those that exist, in the order the framework reads them
};

// Reads the layout of `bundle` (a path to NAME.vst3) from the file system.
BundleLayout readBundleLayout (const std::string& bundle);

// What the helper printed about one module-information file.
struct ModuleInfoFacts
{
    std::string file;
    bool finished = false;                      // one of the results below was printed
    std::string unreadable, error, line, column;
    int classes = 0, audioClasses = 0, usableClasses = 0;
    std::vector<std::string> otherCategories;
};

// What the helper printed about the binary.
struct CodeFacts
{
    // The step begun last when the output stops: "load", "entry", "factory", "classes", "create",
    // "initialize", "buses", "terminate"; with every step taken also "unload" (ModuleExit),
    // "close" (unloading the binary) and "exit" (the process's exit). A LADSPA library's steps are
    // its calls: "dlopen", "ladspa_descriptor", "instantiate", "connect_port", "activate",
    // "deactivate", "cleanup", "dlclose", then "exit".
    std::string step;
    std::string loadError, creating;            // `creating`: the class whose creation began last, or the
                                                // label of the LADSPA plug-in whose call began last
    std::string descriptorIndex;                // the index ladspa_descriptor was called with last
    bool noLadspaDescriptor = false;            // the LADSPA library exports no ladspa_descriptor
    bool descriptorNull = false;                // ladspa_descriptor returned NULL where a plug-in was to be made
    std::optional<int> ladspaPlugins;           // how many plug-ins ladspa_descriptor listed
    int notInstantiated = 0;                    // LADSPA plug-ins whose instantiate returned NULL
    std::vector<std::string> notInstantiatedLabels;   // of the latter, the first few
    bool entryRefused = false, noFactoryEntry = false, factoryNull = false;
    std::optional<int> classCount;              // what the factory said it has
    std::vector<std::string> otherCategories;   // of the classes that are not audio modules, distinct
    int classes = 0, audioClasses = 0, notCreated = 0, notInitialised = 0, usable = 0;
    std::vector<std::string> audioNames;        // the first few
    bool summarised = false;                    // the counts above are the helper's own totals

    // How it ended, when a fatal signal or an uncaught exception did: what the helper's own
    // handlers printed on the way out.
    std::optional<int> faultSignal;
    std::string faultAddress, faultModule, faultFunction;   // the faulting instruction's; module: a file name
    std::string callerModule, callerFunction;   // the innermost frame in the plug-in's binary, when the
                                                // fault or throw happened elsewhere
    bool threw = false;
    std::string exceptionType, exceptionWhat;
};

struct DiagnosisFacts
{
    std::vector<ModuleInfoFacts> moduleInfo;
    CodeFacts code;
    bool done = false;                          // the helper got to its last line
};

// Reads the helper's standard output. Text that is no fact is skipped, and every text is cut
// short and cleaned of control characters and invalid UTF-8: the plug-in ran in that process.
DiagnosisFacts readDiagnosisFacts (std::string_view helperOutput);

// The reason a plug-in gave nothing: from the bundle's layout alone when the helper was not
// run (`helper` empty), else with what the helper printed and how it ended.
std::string reasonForNothingFound (const BundleLayout&, const DiagnosisFacts&,
                                   const std::optional<ProcessObservation>& helper);

// The reason a LADSPA library that loads on this system gave nothing, with what the helper
// printed when it took the library's calls and how it ended.
std::string reasonForNoLadspaPlugin (const DiagnosisFacts&, const ProcessObservation& helper);

// The helper's command line for a bundle with this layout; empty when there is nothing for it
// to do (no binary and no module information), and the layout alone says why.
std::vector<std::string> diagnosisCommand (const std::string& helperPath, const BundleLayout&);

// Finds out why `request`'s bundle (or LADSPA library, for a request of that format) gave
// nothing, running `helperPath` under the request's time and memory limits. Returns the reason,
// one line; nullopt when `cancel` stopped it first.
std::optional<std::string> diagnoseNothingFound (const ScanRequest&, const std::string& helperPath,
                                                 const std::atomic<bool>* cancel = nullptr);

// What a scan that crashed becomes with what the helper saw when it took the scan's steps again,
// every one up to the process's exit (--all-steps), and how the helper ended: `result`'s detail
// says which step failed and how (signal, where, exception), and its facts hold the same for
// programs. A helper that did not crash keeps the scan's own facts and says so.
void explainCrash (ScanResult& result, const DiagnosisFacts&, const std::optional<ProcessObservation>& helper);

// The helper's command line for taking every step of a scan of this layout's binary; empty
// without a binary.
std::vector<std::string> crashDiagnosisCommand (const std::string& helperPath, const BundleLayout&);

// The helper's command line for taking every step of a scan of a LADSPA library.
std::vector<std::string> ladspaDiagnosisCommand (const std::string& helperPath, const std::string& library);

// Runs `helperPath` on `request`'s bundle (or LADSPA library, for a request of that format) under
// the request's time and memory limits and explains `result`, a crash, with what it saw. False
// when `cancel` stopped it first.
bool diagnoseCrash (const ScanRequest&, const std::string& helperPath, ScanResult& result,
                    const std::atomic<bool>* cancel = nullptr);

// How long the helper is given to find the step of a scan that timed out or ran out of memory:
// a quarter of the scan's time limit, at most limitDiagnosisMaxSeconds, so that a scan that
// timed out never costs a second time limit.
constexpr double limitDiagnosisMaxSeconds = 3;
double limitDiagnosisSeconds (double scanTimeoutSeconds);

// What a scan that timed out or ran out of memory becomes with what the helper saw when it took
// the scan's steps again (--all-steps) under the scan's memory limit and the bound above: the
// step it had begun last when a limit ended it too (the memory limit, or the bound, so the step
// it was in when stopped), in `result`'s facts and detail. A helper that ended by itself did
// not hang or take the memory as the scan did: the result stays as it was. Nor does a helper
// stopped at its time bound somewhere else than where the scan was stuck (both looked at): its
// step is not the one the scan hung in.
void explainLimit (ScanResult& result, const DiagnosisFacts&, const std::optional<ProcessObservation>& helper);

// Runs `helperPath` on `request`'s bundle or LADSPA library as explainLimit needs and explains `result`, a scan
// that timed out or ran out of memory, with what it saw. False when `cancel` stopped it first.
bool diagnoseLimit (const ScanRequest&, const std::string& helperPath, ScanResult& result,
                    const std::atomic<bool>* cancel = nullptr);

// The helper installed beside `scanner` (its folder's brimvax-diagnose), or empty when there is none.
std::string diagnosisHelperBeside (const std::string& scanner);

} // namespace brimvax
