#pragma once

// What earlier runs found, one file per format: the descriptions of each plug-in file in
// juce::KnownPluginList's own XML form (KNOWNPLUGINS, readable by KnownPluginList::recreateFromXml),
// the fingerprint each file had when it was scanned (FINGERPRINTS), and for each file that yielded
// no description, how its scan ended (FAILURES). Keys are file names as bytes.

#include "brimvax_Fingerprint.h"
#include "brimvax_ScanDecision.h"
#include "brimvax_SafeFile.h"
#include "brimvax_ScanProcess.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimvax
{

// How much of the end of each output stream the cache keeps for a failure.
constexpr size_t cachedStreamBytes = 4096;

struct CachedFailure
{
    ScanOutcome outcome = ScanOutcome::crashed;
    std::string detail;
    FailureFacts facts;
    std::vector<std::string> types;       // cannotLoad: the names of the types its module information names
    LoadBasis loadBasis;                  // cannotLoad: what the verdict was made from, to check again when it changes
    std::optional<int> exitStatus, signal;
    double seconds = 0;
    juce::int64 scannedAt = 0;            // when it was recorded, in milliseconds since 1970; 0: not known
    std::string stdoutTail, stderrTail;   // at most the last cachedStreamBytes of each stream
};

// When a bundle that gave plug-in types was scanned, as this host saw it, and how long it took.
struct ScanTiming
{
    juce::int64 scannedAt = 0;   // milliseconds since 1970
    double seconds = 0;
};

class ScanCache
{
public:
    // A missing file gives an empty cache. A file that cannot be read as a cache is moved aside
    // (to FILE.corrupt-TIME), and `warning` says so; the cache is then empty. Something at the
    // path that is not a regular file (a symbolic link, a folder, a device) is neither read nor
    // touched: nothing, and `error` says why. A journal left beside the file by a run that was
    // killed is folded in, record by record: its records are applied, the cache is saved, and the
    // journal removed (kept, with a warning, if the cache cannot be saved); a journal that is not
    // a regular file is moved aside unread, with a warning.
    static std::optional<ScanCache> load (const juce::File& file, std::string& warning, std::string& error);

    // What the cache holds, journal records included, without changing anything on disk: a file
    // that cannot be read as a cache gives an empty cache and a warning, but is left where it is;
    // the journal is read (up to a torn last record) but neither folded in nor removed. Safe
    // without the cache's lock, beside a run that writes it: the cache file is only ever replaced
    // whole, and the journal only ever grows by whole records. For a program that shows the
    // cache without scanning.
    static std::optional<ScanCache> read (const juce::File& file, std::string& warning, std::string& error);

    // Forgets what the cache at `file` holds of those of `files` that are no longer there, under
    // the cache's lock (refused, with the reason in `error`, while another run holds it); files
    // that are there are left alone. Gives how many were forgotten, or nullopt on an error.
    static std::optional<size_t> forgetGone (const juce::File& file, const std::vector<std::string>& files, std::string& error);

    // Writes the whole cache to a new temporary file beside `file` (made exclusively, under a name
    // nobody can foresee) with `file`'s permission bits, flushes it to disk, renames it over
    // `file` and flushes the folder, so that a reader sees the old cache or the new one, never a
    // part. Refused when `file` is there but not a regular file: a link is not replaced. Looks at
    // `stop` (when given) as it builds the text: once it is set, nothing is written, and it
    // returns false with `error` empty.
    bool save (const juce::File& file, std::string& error, const std::atomic<bool>* stop = nullptr) const;

    std::map<std::string, std::vector<juce::PluginDescription>> found;
    std::map<std::string, CachedFailure> failures;
    std::map<std::string, Fingerprint> fingerprints;
    std::map<std::string, LoadBasis> foundBases;   // found from module information: what the check that passed it was made from
    std::map<std::string, ScanTiming> foundTimings;   // of found files scanned since the cache kept them; none for older entries

    // True once anything was recorded or forgotten since loading.
    bool modified = false;

    // What the cache knows of a file, for decideScan; `stamps` (when given) keeps the stamps of
    // the load check's files over a pass.
    std::optional<KnownEntry> entryFor (const std::string& file, LoadBasis::Stamps* stamps = nullptr) const;

    void forget (const std::string& file);

    // Replaces what is known of `file` by a finished scan of it; `before` is the file's
    // fingerprint taken before the scan began.
    void record (const std::string& file, const Fingerprint& before, ScanResult&&);

    // Everything known of one file as one line of XML (an ENTRY element), and that line applied
    // back: the journal's record of a finished scan.
    std::string entryText (const std::string& file) const;
    bool applyEntryText (const std::string&);

    // When a found file was scanned and how long it took; null when not known (kept by an older version).
    const ScanTiming* timingOfFound (const std::string& file) const;

private:
    const LoadBasis* basisOfFound (const std::string& file) const;

    // True for a file found to hold no plug-in type (an LV2 bundle of presets alone).
    bool holdsNone (const std::string& file) const;

    // load (repair: fold the journal in, move what cannot be read aside) or read (change nothing).
    static std::optional<ScanCache> open (const juce::File&, bool repair, std::string& warning, std::string& error);
    void add (const juce::XmlElement&);
};

// The journal that goes with a cache file.
juce::File journalFileFor (const juce::File& cacheFile);

// Holds an exclusive lock beside the cache file for as long as it lives, and writes the program's
// name and pid into the lock file, so that another program refused the lock can say who holds it.
// Creates the cache's folder first when it is missing.
class CacheLock
{
public:
    explicit CacheLock (const juce::File& cacheFile);
    ~CacheLock();
    CacheLock (const CacheLock&) = delete;
    CacheLock& operator= (const CacheLock&) = delete;

    bool isHeld() const { return fd >= 0; }

    // Not held because another process holds it (rather than because it cannot be made).
    bool heldElsewhere() const { return busy; }

    // Why the lock is not held: another run holds it, or the folder or lock file cannot be made.
    const std::string& error() const { return why; }

    // With heldElsewhere(): who holds it, "brimvax-plugins (pid 1234)", or "another program".
    const std::string& holder() const { return holderName; }

private:
    // "brimvax-plugins (pid 1234)", as the holder wrote it into the lock file; "another program"
    // when it wrote nothing readable.
    static std::string lockHolderOf (int fd);

    int fd = -1;
    bool busy = false;
    std::string why, holderName;
};

} // namespace brimvax
