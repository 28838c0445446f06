#pragma once

// Whether a plug-in's binary can be loaded on this system, decided from its files alone, without
// running any of its code: the loader's own rules, applied to what the ELF files say. The ELF
// class and machine must be this process's; each DT_NEEDED library must resolve as the dynamic
// loader resolves it (DT_RPATH, the LD_LIBRARY_PATH the scanner inherits, DT_RUNPATH, each with
// $ORIGIN, then /etc/ld.so.cache and the default folders); each symbol version a file needs
// (.gnu.version_r) must be defined (.gnu.version_d) by the library it names; and each undefined
// non-weak symbol of the binary and of the libraries that are not the system's must be defined
// by some object of its lookup scope (the scanner's own libraries, then the binary's tree). The
// framework loads a VST3 binary with every symbol bound at once, so a binary that passes loads.
//
// Every file read is untrusted: each size, offset, count and string is checked against the file
// and a bound, and a file that is not what it claims gives a verdict, never a fault. Each file is
// read once for the life of the object (one run), by whichever thread needs it first.

#include "brimvax_Fingerprint.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace brimvax
{

// One thing a binary needs that this system does not give it.
struct LoadNeed
{
    enum class Kind
    {
        machine,    // name: the binary's machine ("aarch64"); has: this system's ("x86_64")
        format,     // the file is not an ELF shared object the loader can take; name says why
        library,    // name: a library's file name that resolves nowhere; library: the object that needs it, when not the binary
        version,    // name: a symbol version ("GLIBC_2.38"); library: the library that lacks it; has: the highest of that family it has
        symbol,     // name: an undefined symbol that no object of its scope defines; library: the object that needs it, when not the binary
        system      // name: the system version it needs at least ("macOS 14.0"); has: this system's (Mach-O only)
    };

    Kind kind = Kind::library;
    std::string name, library, has;

    bool operator== (const LoadNeed& o) const { return kind == o.kind && name == o.name && library == o.library && has == o.has; }
};

// "machine", "format", "library", "version", "symbol", "system": the names in the JSON and the cache.
const char* nameOf (LoadNeed::Kind);
std::optional<LoadNeed::Kind> loadNeedKindNamed (const std::string&);

// What a verdict was made from: the files and folders it read or searched, as they were, and the
// LD_LIBRARY_PATH. When none of them changed, the same check gives the same verdict.
struct LoadBasis
{
    struct Entry
    {
        std::string path;
        std::optional<FileStamp> stamp;   // empty: not there
        bool operator== (const Entry& o) const { return path == o.path && stamp == o.stamp; }
    };

    std::vector<Entry> files;
    std::string libraryPath;

    bool empty() const { return files.empty() && libraryPath.empty(); }
    bool operator== (const LoadBasis& o) const { return files == o.files && libraryPath == o.libraryPath; }

    // The stamps of the files of many bases (mostly the same few libraries), each stat()'d once
    // for one pass over a library: not shared between threads.
    class Stamps
    {
    public:
        const std::optional<FileStamp>& of (const std::string& path);

    private:
        std::unordered_map<std::string, std::optional<FileStamp>> seen;
    };

    // True when every file is as recorded (stat() of each, nothing read, through `stamps` when
    // given) and LD_LIBRARY_PATH is `libraryPathNow`.
    bool unchanged (const std::string& libraryPathNow, Stamps* stamps = nullptr) const;
};

struct LoadVerdict
{
    std::vector<LoadNeed> needs;   // empty: it can load (or the file is not one this check reads)
    LoadBasis basis;
    bool stopped = false;          // the check's stop flag was set: the verdict may rest on files not read to their end

    bool canLoad() const { return needs.empty(); }
};

class LoadCheck
{
public:
    // Where the loader looks, and what is loaded before the binary.
    struct Environment
    {
        std::vector<std::string> libraryPath;      // LD_LIBRARY_PATH's folders, in order
        std::string libraryPathText;               // LD_LIBRARY_PATH as it is
        std::string loaderCache = "/etc/ld.so.cache";
        std::vector<std::string> defaultFolders;   // searched last
        std::string host;                          // the executable that loads the binary (the scanner); empty: none
    };

    // This process's environment, with `host` as the loading executable: the scanner inherits it.
    static Environment thisSystem (const std::string& host);

    // `stop`, when given, ends the reading of a file at once when it becomes true: the verdicts
    // then are not to be kept.
    explicit LoadCheck (Environment, const std::atomic<bool>* stop = nullptr);
    ~LoadCheck();
    LoadCheck (const LoadCheck&) = delete;
    LoadCheck& operator= (const LoadCheck&) = delete;

    // The verdict on `binary`. Thread-safe; files already read this run are not read again.
    LoadVerdict check (const std::string& binary);

    const Environment& environment() const;

    // What the check reads of one ELF file: for the tests, to compare with readelf.
    struct Object
    {
        bool is64 = false, littleEndian = false;
        int machine = 0, type = 0;
        std::vector<std::string> needed;
        std::string soname, rpath, runpath;
        std::vector<std::string> versionsDefined;           // excluding the file's own base entry

        struct VersionNeed
        {
            std::string file, version;
            bool weak = false;
        };

        std::vector<VersionNeed> versionsNeeded;

        struct Undefined
        {
            std::string name, file, version;   // file and version: the version it asks for, when it asks
        };

        std::vector<Undefined> undefined;                   // undefined, non-weak symbols
        std::vector<std::string> defined;                   // exported symbols, sorted, distinct
        std::vector<std::string> definedHidden;             // exported only at a hidden (non-default) version, sorted,
                                                            // distinct: a reference that names no version is not bound to one
    };

    // Reads `path` as the check does. Nullopt, with `problem` in words, when it is not an ELF
    // file of this system's kind that the loader could map; machine and class are then in
    // `header` when the header itself was readable.
    // A file beyond what one is allowed to cost (bytes read, names kept, version entries walked,
    // time) is not read further: its problem then begins "too large to check: " and says which.
    static std::optional<Object> read (const std::string& path, std::string& problem, Object* header = nullptr,
                                       const std::atomic<bool>* stop = nullptr);

    //==============================================================================
    // Decisions that need no file, for tests by tables.

    // The reason for people: "cannot load on this system: needs GLIBC_2.38 from libc.so.6 (this
    // system's goes up to GLIBC_2.36), and libprojectM.so.3, which is not installed"; empty
    // without needs.
    static std::string reasonFor (const std::vector<LoadNeed>&);

    // The folders of a DT_RPATH, DT_RUNPATH or LD_LIBRARY_PATH list, with $ORIGIN (or ${ORIGIN})
    // replaced by `origin`, the folder of the object that has the list; empty names dropped.
    static std::vector<std::string> folderList (const std::string& list, const std::string& origin);

    // The highest version of `needed`'s family ("GLIBC_" for "GLIBC_2.38") among `defined`, by
    // its numbers; empty when there is none.
    static std::string highestOfFamily (const std::vector<std::string>& defined, const std::string& needed);

    // "x86_64", "aarch64", "i386", ...: the usual name of an ELF machine, "machine N" otherwise.
    static std::string machineName (int machine, bool is64);

    // This process's ELF machine and class.
    static int thisMachine();
    static bool thisIs64();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace brimvax
