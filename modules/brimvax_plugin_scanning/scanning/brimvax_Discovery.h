#pragma once

// Finds the plug-ins a run is about: .vst3 bundles in the folders it is given (or the standard
// ones), or the Audio Units the system lists.

#include <string>
#include <vector>

namespace brimvax
{

struct Discovery
{
    std::vector<std::string> bundles;        // paths as the file system spells them, sorted, no repeats
    std::vector<std::string> invalidNames;   // bundles whose path is not valid UTF-8: they cannot be opened
    std::vector<std::string> warnings;       // folders that could not be read, and why
    std::string usageError;                  // a PATH that is neither a bundle nor a folder
};

// Bundles below the given paths (relative ones from the working folder), never inside a bundle,
// following links without going round in circles; names starting with a dot are skipped. With no
// paths, the standard VST3 folders, those that exist.
Discovery findVst3Bundles (const std::vector<std::string>& paths);

std::vector<std::string> standardVst3Folders();

// The plug-ins of a format: for VST3, findVst3Bundles (paths); for AudioUnit, the components the
// system lists (macOS only; elsewhere a usageError).
Discovery discoverPlugins (const std::string& format, const std::vector<std::string>& paths);

} // namespace brimvax
