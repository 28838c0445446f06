#pragma once

// What a scan of a bundle reads, as stat() sees it: for each of the few paths the scanner looks at,
// whether it exists and, if so, its modification time in nanoseconds, size and inode. Two equal
// fingerprints mean the scan would read the same files; any difference means scan again.

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace brimvax
{

struct FileStamp
{
    std::int64_t modifiedNs = 0, size = 0;
    std::uint64_t inode = 0;

    bool operator== (const FileStamp& o) const { return modifiedNs == o.modifiedNs && size == o.size && inode == o.inode; }
    bool operator!= (const FileStamp& o) const { return ! operator== (o); }
};

struct Fingerprint
{
    // The paths, in this order: the bundle folder, Contents, the architecture folder, the module
    // binary, Contents/Resources/moduleinfo.json, Contents/moduleinfo.json, Contents/Info.plist.
    // A LADSPA library has the library as its bundle and binary; an LV2 bundle its folder, and as
    // its binary one stamp of all the files in it (their newest time, summed sizes, and a hash of
    // their names and stamps in place of an inode).
    enum Part { bundle, contents, architecture, binary, resourcesModuleInfo, contentsModuleInfo, infoPlist, numParts };

    std::array<std::optional<FileStamp>, numParts> parts;   // empty: the path does not exist

    bool operator== (const Fingerprint& o) const { return parts == o.parts; }
    bool operator!= (const Fingerprint& o) const { return ! operator== (o); }

    // The module binary's size, 0 without one: a rough guess at how long loading it takes.
    juce::int64 binarySize() const { return parts[binary] ? parts[binary]->size : 0; }

    // One line of text for the cache, and back; nullopt for text that is not one.
    std::string toText() const;
    static std::optional<Fingerprint> fromText (const std::string&);
};

// stat() of one path (following links); empty when it is not there.
std::optional<FileStamp> stampOf (const std::string& path);

// The folder that holds `path`: what comes before its last slash ("/" for a name in the root,
// "." for a name without a folder). Plain text: nothing is looked up on disk.
std::string folderOfPath (const std::string& path);

// The paths of a bundle that a scan reads (the bundle as bytes, as discovery found it).
std::array<std::string, Fingerprint::numParts> fingerprintPaths (const std::string& bundle);

// stat() of each of those paths; nothing is opened or read, the bundle is not walked. A LADSPA
// library: stat() of the file; an LV2 bundle: of its folder and of every file below it (the
// Turtle files and binaries that describing it reads; nothing is opened). Formats without bundle
// paths (Audio Unit identifiers) give a fingerprint with every part absent, so that a known
// plug-in of theirs counts as unchanged, as before fingerprints.
Fingerprint fingerprintOf (const std::string& format, const std::string& fileOrIdentifier);

} // namespace brimvax
