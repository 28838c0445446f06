#pragma once

// One scan a user starts covers every format the manager lists: a LibraryScan per format, one
// after the other (each format has its own cache and lock). What needs no window of that: the
// runs a request makes, and what they did, summed for the status line.

#include "brimvax_BackgroundScan.h"

#include <map>
#include <string>
#include <vector>

namespace brimvax
{

using FilesByFormat = std::map<std::string, std::vector<std::string>>;   // format -> files (or folders)

// What the user asked to scan: a scope, and with ScanScope::these the files of each format.
struct AskedScan
{
    ScanScope scope = ScanScope::newOrChanged;
    FilesByFormat files;
    std::vector<std::string> onlyFormats;   // these formats alone (those another program held); empty: every one
};

// The format (of `formats`) whose plug-in file `path` names, by its name: a .vst3 bundle, an .lv2
// bundle, a .so LADSPA library; empty for none of them.
std::string formatOfPluginFile (const std::string& path, const std::vector<std::string>& formats);

// The runs of a request, in the order of `formats`: each format's folders, those not there now left
// out (a standard one without a word: most systems lack some), a format with no folder there (or,
// with `these`, no file) left out; Audio Units, which have no folders, as the system lists them. `common` gives the rest (scanner, jobs, limits), `cacheFiles`
// each format's cache. `problem` says why nothing can be scanned, when nothing can.
struct PlannedRuns
{
    std::vector<LibraryScanOptions> runs;
    juce::StringArray missing;   // folders left out, not standard ones
    juce::String problem;
};

PlannedRuns runsOf (const AskedScan&, const std::vector<std::string>& formats, const FilesByFormat& folders,
                    const LibraryScanOptions& common, const std::map<std::string, juce::File>& cacheFiles);

// What the runs of one scan did, together: sums, why each run that could not go on stopped, the
// first reason each other kind of problem gave, and the formats whose cache another program held
// (scanned again once it is free).
struct ScanTotals
{
    size_t scanned = 0, removed = 0;
    bool stopped = false;
    std::vector<std::pair<std::string, std::string>> stopReasons;   // format, why its run could not go on
    std::string cacheError, usageError;
    std::vector<std::string> warnings;
    std::vector<std::string> lockedFormats;
    std::string lockHolder;
    bool anyWentOn = false;              // a run went to its end (or was stopped there): the others' reasons are notes beside it
    bool allFinished = true;             // every run went to its end (not stopped, no stopReason)
    std::vector<std::string> listed;     // what the runs that went to their end found in their folders
};

ScanTotals totalsOf (const BackgroundScan::Results&);

// How far one scan of several runs has got, from 0 to 1, for its progress bar: each run has an
// equal share, filled as its bundles end, so that a later run adding its total never moves the
// bar back (the bundles' sums alone would). -1 (JUCE's bar that only moves) until a run has planned.
class ScanProgress
{
public:
    explicit ScanProgress (size_t numRuns = 1) : runs (std::max<size_t> (numRuns, 1)) {}

    void planned (const std::string& format, size_t toScan)  { of[format].total += toScan; }
    void ended (const std::string& format)                   { ++of[format].done; }
    double fraction() const;

private:
    struct Run { size_t done = 0, total = 0; };
    size_t runs;
    std::map<std::string, Run> of;
};

} // namespace brimvax
