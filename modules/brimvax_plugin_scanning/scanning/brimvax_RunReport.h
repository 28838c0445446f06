#pragma once

// What the cache knows of the plug-ins a run is about: their descriptions and their failures,
// with the reasons, as brimvax-scan prints them and the plug-in manager shows them.

#include "brimvax_ScanCache.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <optional>
#include <string>
#include <vector>

namespace brimvax
{

struct FailureReport
{
    std::string file;
    ScanOutcome outcome = ScanOutcome::crashed;
    std::string detail;
    FailureFacts facts;
    std::vector<std::string> types;       // cannotLoad: the names of the types its module information names
    std::optional<int> exitStatus, signal;
    double seconds = 0;
    std::string stdoutText, stderrText;   // bounded tails of what the plug-in printed
};

// A plug-in type found, with the file it was found in: the cache's key, an LV2 plug-in's bundle
// folder (its description's file is its URI).
struct FoundPlugin
{
    juce::PluginDescription description;
    std::string file;
};

struct RunReport
{
    size_t scanned = 0, unchanged = 0;
    std::vector<FoundPlugin> plugins;
    std::vector<FailureReport> failures;
};

// What the cache knows of these files (bundles or identifiers), in their order, for a run that
// scanned `scanned` of them and left `unchanged` alone.
RunReport reportOf (const ScanCache&, const std::vector<std::string>& files, size_t scanned, size_t unchanged);

// Takes out of `cache` (a copy to show) the bundles whose folder is not there now, such as an
// unplugged drive's: runs keep them in the cache file, and they are shown again once the folder
// is back. Looks once at each folder. Returns how many files it took out.
size_t leaveOutFilesNotThere (ScanCache&);

// Every file the cache knows, sorted.
std::vector<std::string> filesIn (const ScanCache&);

} // namespace brimvax
