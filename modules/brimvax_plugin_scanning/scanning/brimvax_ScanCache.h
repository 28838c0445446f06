#pragma once

// What earlier runs found: a juce::KnownPluginList in its own XML form, plus, for each plug-in
// that yielded no description, its file, modification time and outcome. One file per format.

#include "brimvax_ScanProcess.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brimvax
{

struct CachedFailure
{
    juce::int64 modificationTime = 0;
    ScanOutcome outcome = ScanOutcome::crashed;
    std::string detail;
};

class ScanCache
{
public:
    // A missing file gives an empty cache. A file that cannot be read as a cache is moved aside
    // (to FILE.corrupt-TIME), and `warning` says so; the cache is then empty.
    static ScanCache load (const juce::File& file, std::string& warning);

    // Writes the whole cache to a temporary file beside `file`, flushes it to disk, and renames
    // it over `file`, so that a reader sees the old cache or the new one, never a part.
    bool save (const juce::File& file, std::string& error) const;

    std::map<std::string, std::vector<juce::PluginDescription>> found;   // by file or identifier
    std::map<std::string, CachedFailure> failures;

    // The modification time the cache knows for a file, if any.
    std::optional<juce::int64> modificationTimeOf (const std::string& file) const;

    void forget (const std::string& file) { found.erase (file); failures.erase (file); }
};

// Holds an exclusive lock beside the cache file for as long as it lives.
class CacheLock
{
public:
    explicit CacheLock (const juce::File& cacheFile);
    ~CacheLock();
    CacheLock (const CacheLock&) = delete;
    CacheLock& operator= (const CacheLock&) = delete;

    bool isHeld() const { return fd >= 0; }

private:
    int fd = -1;
};

// The modification time of a plug-in's file, as the scanner reports it (ms since 1970).
juce::int64 modificationTimeOf (const std::string& file);

} // namespace brimvax
