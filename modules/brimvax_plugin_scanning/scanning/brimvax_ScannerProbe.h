#pragma once

// Shows that a scanner file answers as Brimvax_Scanner does before any plug-in runs in it. Given
// the format name and a path that does not exist, the scanner exits with status 3 and prints
// nothing; given no arguments, it prints its usage line on standard error and exits with status 1.
// Plug-in code runs inside the scanner and can end it the way the scanner ends for its own errors
// (status 2, "Format not found.", the usage line): only for a scanner that passed this probe are
// those answers known to come from the plug-in (ScanRequest::scannerProven).
//
// brimvax-format-scanner's LV2 format reads the bundles of LV2's standard folders as it starts,
// and runs their dynamic manifests: code that can end every LV2 run as the program ends for
// "nothing found". So the LV2 probe gives it, besides the missing path, a bundle of one plug-in
// made for the probe, which it must describe.

#include "brimvax_ChildProcess.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace brimvax
{

// The path the probe gives with the format name: under /dev/null, which is not a folder, so that
// nothing can exist there.
inline constexpr const char* probePath = "/dev/null/brimvax-probe.vst3";

// The longest a probe's run may take: the scanner loads no plug-in in it.
constexpr double probeTimeoutSeconds = 10;

enum class ProbeStep
{
    missingPath,      // `scanner FORMAT probePath`: status 3, nothing printed
    describesBundle,  // `scanner LV2 probePath BUNDLE`: status 0, the report of the bundle's plug-in alone
    noArguments       // `scanner`: the usage line on standard error, status 1
};

// The bundle of the LV2 probe: a folder `path` whose manifest describes one plug-in, `uri`.
struct ProbeBundle
{
    std::string path, uri;
};

// Makes the probe's bundle in `folder`; nullopt when it cannot be written.
std::optional<ProbeBundle> makeProbeBundle (const std::string& folder);

// What is wrong with what the scanner did in one step of the probe, in words ("the scanner has no
// format named VST3", "run without arguments, it exited with status 3 and printed nothing, ...");
// empty when it gave the scanner's answer. `scanner` and `format` are named in the words, `limits`
// are those the step ran under, `bundle` is the one given in describesBundle. No process needed.
std::string probeFinding (ProbeStep, const std::string& scanner, const std::string& format,
                          const ProcessObservation&, const ProcessLimits& limits, const ProbeBundle& bundle = {});

struct ProbeResult
{
    enum class Verdict { passed, failed, stopped };

    Verdict verdict = Verdict::stopped;
    std::string finding;   // what was wrong, when failed
    ProbeStep failedStep = ProbeStep::missingPath;   // the step it was wrong in, when failed

    bool passed() const noexcept  { return verdict == Verdict::passed; }
};

// Runs the steps of the probe with runProcess, under the scan's memory limit and its time limit,
// at most probeTimeoutSeconds, with the scan's environment entries: for LV2 describesBundle, with a
// temporary folder of its own (TMPDIR) that holds the bundle, else missingPath; then noArguments.
// `stopped` when `cancel` became true first.
ProbeResult probeScanner (const std::string& scanner, const std::string& format, const ProcessLimits& scanLimits,
                          const std::atomic<bool>* cancel = nullptr);

// The probes of one scanner file, one per format name, for threads that scan with it at once: the
// first thread that asks runs a probe and the others wait for its result, which is kept. A probe
// that was stopped is kept by no one: the next thread that asks runs it again.
class ScannerProbes
{
public:
    explicit ScannerProbes (std::string scannerFile) : scanner (std::move (scannerFile)) {}

    // The result for `format`; `stopped` when `cancel` became true before it was known.
    ProbeResult resultFor (const std::string& format, const ProcessLimits& scanLimits, const std::atomic<bool>& cancel);

    // What the probe for `format` found wrong; empty when it passed or has not run yet.
    std::string findingFor (const std::string& format) const;

private:
    struct Probe
    {
        bool running = false;
        bool known = false;
        ProbeResult result;
    };

    const std::string scanner;
    mutable std::mutex mutex;        // guards `probes`
    std::condition_variable ended;   // a probe stopped running
    std::map<std::string, Probe> probes;
};

} // namespace brimvax
