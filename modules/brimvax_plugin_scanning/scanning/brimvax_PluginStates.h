#pragma once

// Which plug-ins the user has disabled. Kept beside the cache, in FILE.disabled (the cache file
// stays the scans' own), as JSON: {"disabled": [{"format": "VST3", "file": "...", "uid": "1a2b3c4d"}, ...]}.
// A plug-in is named by its format, its file and its class's unique id, none of which an update of
// the plug-in changes (a new version, another binary, another name), so that a disabled plug-in
// stays disabled across every rescan and update. Only the disabled ones are written down: a
// missing file means every plug-in is enabled.

#include "brimvax_ScanCache.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>
#include <set>
#include <string>
#include <tuple>

namespace brimvax
{

// The file that holds the states of a cache's plug-ins.
juce::File pluginStatesFileFor (const juce::File& cacheFile);

class PluginStates
{
public:
    // The states kept beside `cacheFile`. A missing file: all enabled. A file that cannot be read
    // as states is moved aside (FILE.disabled.corrupt-TIME) and `warning` says so; all enabled.
    // Something there that is not a regular file (a link, a folder, ...) is left as it is, not
    // read, and `warning` says so; save() then refuses to replace it. Needs no lock: no scan
    // writes this file, and save() replaces it whole (two programs that save at once: the last
    // one's states are kept).
    static PluginStates load (const juce::File& cacheFile, std::string& warning);

    bool isEnabled (const juce::PluginDescription&) const;
    void setEnabled (const juce::PluginDescription&, bool enabled);

    // Writes the states beside the cache file they were loaded for, atomically, as ScanCache::save
    // writes the cache (a new temporary file renamed over the old, only ever a regular file).
    // False, with `error`, when it cannot.
    bool save (std::string& error) const;

    // How many plug-ins are disabled.
    size_t numDisabled() const { return disabled.size(); }

private:
    using Key = std::tuple<std::string, std::string, std::string>;   // format, file, unique id in hex
    static Key keyOf (const juce::PluginDescription&);

    juce::File file;
    std::set<Key> disabled;
};

// The plug-in types of the cache that are enabled, as a KnownPluginList for a host.
std::unique_ptr<juce::KnownPluginList> enabledPluginList (const ScanCache&, const PluginStates&);

} // namespace brimvax
