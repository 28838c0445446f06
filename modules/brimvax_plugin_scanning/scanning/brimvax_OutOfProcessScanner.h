#pragma once

// A juce::KnownPluginList::CustomScanner that scans each plug-in file in a child process
// (Brimvax_Scanner for VST3 and Audio Unit, brimvax-format-scanner for LV2 and LADSPA), so that a
// plug-in that crashes, hangs or runs out of memory takes down only that process. Set it with
// KnownPluginList::setCustomScanner; PluginDirectoryScanner and PluginListComponent then use it
// for every file they scan.
//
// What it cannot keep out of the host is JUCE's own LV2 format, which the host makes to search for
// files: as it is made, and in searchPathsForPlugins, it reads the bundles of its folders with
// lilv, which runs the code of a dynamic manifest in the host's process. A host that must run no
// plug-in code scans LV2 with LibraryScan instead.

#include "brimvax_Fingerprint.h"
#include "brimvax_LoadCheck.h"
#include "brimvax_ScanProcess.h"
#include "brimvax_ScannerProbe.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace brimvax
{

// Whether a scan that ended this way lets JUCE keep the file off its blacklist: true when the
// plug-in was judged and did no harm (a binary that cannot load on this system among them: it is
// a failed file, tried again at the next scan, when a library may have been installed), and when
// the host itself could not run the scan (a missing scanner, a stopped scan), false when the
// plug-in crashed, hung, lied or took too much memory.
bool countsAsLoaded (ScanOutcome);

class OutOfProcessScanner : public juce::KnownPluginList::CustomScanner
{
public:
    // `formatScannerExecutable` scans LV2 and LADSPA: juce::File() for the brimvax-format-scanner
    // beside `scannerExecutable`, where they are installed together.
    explicit OutOfProcessScanner (juce::File scannerExecutable, double timeoutSeconds = 30.0,
                                  juce::File formatScannerExecutable = {});

    // The most resident memory one scan may take, in bytes: the scanner process and those it
    // starts, together (on macOS, the scanner alone); 0 for no limit. 4 GiB by default.
    void setMemoryLimit (juce::int64 bytes) noexcept    { memoryLimit = bytes; }
    juce::int64 getMemoryLimit() const noexcept         { return memoryLimit; }

    // Runs `Brimvax_Scanner <format name> <fileOrIdentifier>` (for LV2 and LADSPA,
    // brimvax-format-scanner), adds what it found to `result`, and returns countsAsLoaded of the
    // outcome, so that JUCE blacklists the files that returned false. Called from any number of
    // threads at once; returns soon after shouldExit() becomes true, with nothing found. An LV2
    // `fileOrIdentifier` is a bundle folder (what LV2PluginFormat::searchPathsForPlugins lists)
    // or a plug-in's URI (a type's fileOrIdentifier), scanned in a process of its own with a
    // temporary folder of its own (brimvax_BatchScan.h); a LADSPA one is a library. JUCE lists
    // an LV2 bundle once for each plug-in in it: a bundle folder found before and unchanged since
    // (its fingerprint) is answered with what was found then, not scanned again.
    //
    // Before its first scan for a format, the scanner is probed once (probeScanner) for every
    // thread: after a good probe, a plug-in that ends the scanner the way it ends for its own
    // errors is blacklisted like any crash. A VST3 bundle described from its module information
    // is added only when its binary can load here (brimvax_LoadGate.h): one that cannot adds
    // nothing and returns true, a failed file. A scanner that fails the probe scans nothing: every
    // file then returns true with nothing found, and getScannerProblem says why.
    bool findPluginTypesFor (juce::AudioPluginFormat&, juce::OwnedArray<juce::PluginDescription>& result,
                             const juce::String& fileOrIdentifier) override;

    // What the probe found wrong with the scanner (or format scanner) for the format of that name,
    // in words; empty when it passed or has not run.
    juce::String getScannerProblem (const juce::String& formatName) const;

private:
    const juce::File scanner, formatScanner;
    const double timeout;
    std::atomic<juce::int64> memoryLimit { (juce::int64) 4 << 30 };
    ScannerProbes probes, formatProbes;   // of each program, a probe per format

    struct Described
    {
        Fingerprint fingerprint;
        std::vector<juce::PluginDescription> descriptions;
    };

    std::mutex describedMutex;                          // guards `lv2Described`
    std::map<std::string, Described> lv2Described;      // LV2 bundle folders found, by the path given

    std::optional<std::vector<juce::PluginDescription>> describedBefore (const std::string& bundle, const Fingerprint&);

    JUCE_DECLARE_NON_COPYABLE (OutOfProcessScanner)
};

} // namespace brimvax
