#pragma once

// Which plug-ins the user has disabled, and which are favourites. Kept beside the cache, in
// FILE.disabled (the cache file stays the scans' own), as JSON:
// {"disabled": [{"format": "VST3", "file": "...", "uid": "1a2b3c4d"}, ...], "favourites": [the same]}.
// A state follows its plug-in: it is found by the plug-in's format and its class's unique id,
// which neither an update (a new version, another binary, another name) nor a move of the bundle
// to another folder changes. The file only tells two copies of one plug-in apart: an entry whose
// file is still there holds for that copy alone, one whose file is gone holds for the plug-in
// wherever it is now. Only the disabled ones and the favourites are written down: a missing file
// means every plug-in is enabled, and none a favourite.
//
// Several programs share the file (two managers, a host's settings page, brimvax-scan reading it):
// a reader changes nothing, and each change is applied to what the file holds at that moment,
// under a lock of the file's own (FILE.disabled.lock), so that no program's change is lost.

#include "brimvax_ScanCache.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace brimvax
{

// The file that holds the states of a cache's plug-ins.
juce::File pluginStatesFileFor (const juce::File& cacheFile);

class PluginStates
{
public:
    // The states kept beside `cacheFile`, read without changing anything. A missing file: all
    // enabled. An entry that cannot be read is left out and `warning` says how many; a file that
    // cannot be read at all, or something there that is not a regular file (a link, a folder,
    // ...), gives all enabled and a warning, and is left as it is.
    static PluginStates load (const juce::File& cacheFile, std::string& warning);

    bool isEnabled (const juce::PluginDescription&) const;
    bool isFavourite (const juce::PluginDescription&) const;

    // Changes the state here and remembers the change for save().
    void setEnabled (const juce::PluginDescription&, bool enabled);

    // Changes the state here only: for a program that saves its changes with apply().
    void show (const juce::PluginDescription&, bool enabled);
    void showFavourite (const juce::PluginDescription&, bool favourite);

    // Applies the changes made since loading to what the file holds now, under the states' lock,
    // and writes the result atomically (a new temporary file renamed over the old, only ever a
    // regular file); these states then are what was written, other programs' changes included.
    // False, with `error`, when it cannot: then nothing is written and the changes stay pending.
    // A file that is there but cannot be read (no permission, a read error) is not written over:
    // the change is refused, and `error` says why.
    bool save (std::string& error);

    // One change of a plug-in's state: whether it is enabled, or, when `favourite` is given,
    // whether it is a favourite (its being enabled left as it is).
    struct Change
    {
        juce::PluginDescription plugin;
        bool enabled = true;
        std::optional<bool> favourite = std::nullopt;
    };

    // The same in one step, for a program that keeps no states of its own (a worker thread that
    // saves what the user did): reads the file under its lock, applies `changes` and writes it.
    static bool apply (const juce::File& cacheFile, const std::vector<Change>& changes, std::string& error);

    // How many plug-ins are disabled, and how many are favourites.
    size_t numDisabled() const;
    size_t numFavourites() const;

    // A stamp of the states file (size, modification time, inode), for noticing another
    // program's change without reading the file.
    static juce::int64 stampOf (const juce::File& cacheFile);

private:
    using Plugin = std::pair<std::string, std::string>;   // format, unique id in hex
    static Plugin pluginOf (const juce::PluginDescription&);

    using Marks = std::map<Plugin, std::set<std::string>>;   // each marked plug-in's files
    static bool isMarked (const Marks&, const juce::PluginDescription&);
    static void mark (Marks&, const juce::PluginDescription&, bool marked);
    static size_t numMarked (const Marks&);

    std::string text() const;

    juce::File file;
    Marks disabled, favourites;
    std::vector<juce::var> unreadable, unreadableFavourites;   // entries kept as they were, for the next writer
    std::vector<Change> pending;                         // made here since loading, not yet saved
    bool unreadableFile = false;                         // a regular file that is not states at all
    std::string readProblem;                             // why a file that is there could not be read, if it could not
};

// The plug-in types of the cache that are enabled, as a KnownPluginList for a host; with
// `favouritesOnly`, those of them that are favourites, for a host's menus.
std::unique_ptr<juce::KnownPluginList> enabledPluginList (const ScanCache&, const PluginStates&, bool favouritesOnly = false);

} // namespace brimvax
