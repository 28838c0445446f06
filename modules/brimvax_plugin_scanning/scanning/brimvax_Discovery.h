#pragma once

// Finds the plug-ins a run is about: the bundles of a format in the folders it is given (or the
// format's standard ones): .vst3 bundles, LV2 bundle folders, LADSPA libraries; or the Audio Units
// the system lists.

#include <atomic>
#include <string>
#include <vector>

namespace brimvax
{

// A path that a run was to search (given, or a standard folder) and that is not there now.
struct MissingPath
{
    std::string given;       // as given
    std::string path;        // spelled as the bundles below it are: links and ".." resolved as far as they go
    bool standard = false;   // a standard folder, not one given
};

struct Discovery
{
    // Each bundle once, under one spelling whatever path reached it: the bundle's real path
    // (links and ".." resolved), or, when that does not end in a bundle name, its real folder
    // and the name it was found under. Sorted, no repeats.
    std::vector<std::string> bundles;
    std::vector<std::string> invalidNames;   // bundles whose path is not valid UTF-8: they cannot be opened
    std::vector<std::string> warnings;       // folders that could not be read, and why
    std::vector<std::string> searched;       // the folders searched, spelled as the bundles are
    std::vector<MissingPath> missing;        // paths that are not there (an unplugged drive, a typing error)
    std::string usageError;                  // a PATH that is neither a bundle nor a folder
    bool stopped = false;                    // the stop flag was set: what is here is not all
};

// True for a name that a VST3 bundle can have: it ends in ".vst3" in any letter case, with
// something before it (so ~/.vst3 is a folder name, not a bundle's).
bool hasVst3BundleName (const std::string& name);

// True for a name that ends as the format's bundles do (".vst3", ".lv2", ".so"), in any letter
// case, with something before it. An LV2 bundle is any folder with a manifest.ttl: this is how
// one is usually named.
bool hasBundleName (const std::string& format, const std::string& name);

// Bundles below the given paths (relative ones from the working folder), never inside a bundle,
// following links without going round in circles; names starting with a dot are skipped. A
// folder with a bundle name but no Contents folder in it is no bundle: it is searched like any
// other. With no paths, the standard VST3 folders, those that exist. Looks at `stop` (when given)
// before each name, and ends early once it is set.
Discovery findVst3Bundles (const std::vector<std::string>& paths, const std::atomic<bool>* stop = nullptr);

// The same for any format with bundles: LV2 bundle folders (a folder holding a manifest.ttl) or
// LADSPA libraries (files named *.so), spelled by their real paths; with no paths, the format's
// standard folders (standardFoldersFor). No folder that is a VST3 or LV2 bundle is searched.
Discovery findBundles (const std::string& format, const std::vector<std::string>& paths, const std::atomic<bool>* stop = nullptr);

std::vector<std::string> standardVst3Folders();

// The plug-ins of a format: for VST3, LV2 and LADSPA, findBundles (format, paths); for AudioUnit, the components the
// system lists (macOS only; elsewhere a usageError).
Discovery discoverPlugins (const std::string& format, const std::vector<std::string>& paths, const std::atomic<bool>* stop = nullptr);

// The one spelling of the bundle at `path` (an absolute path that is there): its real path when
// that still has a bundle name, else its real folder and the name it has (a link to a folder of
// another name keeps its own name, under which the format looks for the binary).
std::string vst3BundleSpelling (const std::string& path);

// The one spelling of a bundle of `format` at `path`: vst3BundleSpelling for VST3, the real path
// (when it is there) for the others.
std::string bundleSpelling (const std::string& format, const std::string& path);

// True when `file` is `folder` or lies below it (both spelled as Discovery spells them).
bool isWithin (const std::string& file, const std::string& folder);

} // namespace brimvax
