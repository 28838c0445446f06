/*
 * Checks that a scanner binary answers fixed command lines the way the real scanner does, and puts
 * into words what was wrong when it does not. probeScanner builds the steps, runs each with
 * runProcess, and passes what it saw to probeFinding, stopping at the first finding; for LV2 it
 * first writes a one-plug-in bundle with makeProbeBundle. probeFinding turns exit status, signal,
 * limit and printed text into words through whatTheProcessDid. ScannerProbes keeps one result per
 * format across threads and reruns only probes that were stopped.
 */
#include "brimvax_ScannerProbe.h"

#include "brimvax_Formats.h"
#include "brimvax_ReportReader.h"
#include "brimvax_RunFolder.h"
#include "brimvax_ScanOutcome.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace brimvax
{

namespace
{

// Up to 60 characters of the first line of a stream's text, in quotes, anything but printable
// ASCII shown as '?': the file at the scanner's path is not to be trusted with the terminal.
std::string quotedFirstLine (const std::string& text)
{
    constexpr size_t longest = 60;
    // find returns npos when there is no newline, so the min makes lineEnd the text's length.
    const auto lineEnd = std::min (text.find ('\n'), text.size());
    const auto shown = std::min (lineEnd, longest);
    std::string quoted = "\"";

    for (size_t i = 0; i < shown; ++i)
        quoted += text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '?';

    // The ellipsis marks a cut line or any text past the first newline: "abc\n" gives "abc" with
    // none, while "abc\nd" gives "abc...".
    const bool more = shown < lineEnd || lineEnd + 1 < text.size();
    return quoted + (more ? "...\"" : "\"");
}

std::string whatWasPrinted (const ProcessObservation& seen)
{
    if (seen.stdoutText.empty() && seen.stderrText.empty())
        return "printed nothing";

    std::string printed = "printed ";

    if (! seen.stdoutText.empty())
        printed += quotedFirstLine (seen.stdoutText) + " on standard output";

    if (! seen.stdoutText.empty() && ! seen.stderrText.empty())
        printed += " and ";

    if (! seen.stderrText.empty())
        printed += quotedFirstLine (seen.stderrText) + " on standard error";

    return printed;
}

std::string whatTheProcessDid (const ProcessObservation& seen, const ProcessLimits& limits)
{
    // A limit hit is reported before any signal or exit status the process also shows.
    switch (seen.limitHit)
    {
        case LimitHit::time:      return "gave no answer within " + juce::String (limits.timeoutSeconds).toStdString() + " s";
        case LimitHit::memory:    return "passed the memory limit of " + mebibytes (limits.memoryLimitBytes);
        case LimitHit::cancelled: return "was stopped";
        case LimitHit::none:      break;
    }

    if (seen.signal)
        return "was ended by signal " + std::to_string (*seen.signal) + " (" + strsignal (*seen.signal) + ")";

    // With no exit status recorded, the status shown is -1.
    return "exited with status " + std::to_string (seen.exitStatus.value_or (-1)) + " and " + whatWasPrinted (seen);
}

// Whether a standard output holds one complete report, of `bundle`'s plug-in alone, as LV2's.
bool describesOnly (const std::string& out, const ProbeBundle& bundle)
{
    ReportReader reader;
    int reports = 0;
    // Counts every complete report fed, so a second report, even a valid one, fails the check.
    reader.onEachReport = [&] (const std::string&) { ++reports; };
    reader.feed (out);

    std::string path;
    const auto report = reader.report();
    const auto descriptions = report ? parseReport (*report, &path) : std::nullopt;
    // The report must name the bundle's path and hold exactly one LV2 description whose identifier
    // is the bundle's URI.
    return reports == 1 && descriptions && path == bundle.path && descriptions->size() == 1
        && descriptions->front().pluginFormatName == "LV2" && descriptions->front().fileOrIdentifier.toStdString() == bundle.uri;
}

} // namespace

std::optional<ProbeBundle> makeProbeBundle (const std::string& folder)
{
    const juce::File bundleFolder (juce::String::fromUTF8 (folder.c_str()));
    const auto manifest = bundleFolder.getChildFile ("brimvax-probe.lv2").getChildFile ("manifest.ttl");
    // The URI ends in the folder's own name, so bundles made in different folders carry different
    // URIs.
    ProbeBundle bundle { manifest.getParentDirectory().getFullPathName().toStdString(),
                         "urn:brimvax:probe:" + bundleFolder.getFileName().toStdString() };

    const auto text = "@prefix doap: <http://usefulinc.com/ns/doap#> .\n@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n\n<"
                    + bundle.uri + "> a lv2:Plugin ;\n    doap:name \"Brimvax probe\" ;\n    lv2:binary <brimvax-probe.so> .\n";

    // Only the manifest is written; if either the folder or the file cannot be made, the result is
    // nullopt.
    if (! manifest.getParentDirectory().createDirectory() || ! manifest.replaceWithText (juce::String::fromUTF8 (text.c_str())))
        return std::nullopt;

    return bundle;
}

std::string probeFinding (ProbeStep step, const std::string& scanner, const std::string& format,
                          const ProcessObservation& seen, const ProcessLimits& limits, const ProbeBundle& bundle)
{
    // A scanner that never started is reported with the system's text for its start error, before
    // any step's check.
    if (! seen.started)
        return "cannot start " + scanner + ": " + std::strerror (seen.startError);

    // exitStatus is optional, and comparing it with a number is false when no status was recorded,
    // so a signalled or limited run never counts as an exit.
    const auto exited = [&] (int status) { return seen.limitHit == LimitHit::none && ! seen.signal && seen.exitStatus == status; };
    const auto usage = std::string (usageLineFor (format)) + "\n";

    if (step == ProbeStep::describesBundle)
    {
        if (exited (0) && describesOnly (seen.stdoutText, bundle))
            return {};

        // Status 2, nothing on standard output and exactly the not-found line on standard error is
        // the scanner's own answer for an unknown format.
        if (exited (2) && seen.stdoutText.empty() && seen.stderrText == std::string (scannerFormatNotFoundLine) + "\n")
            return "the scanner has no format named " + format;

        return "given " + format + ", a path that does not exist and a bundle of one plug-in made for the probe, it "
                 + whatTheProcessDid (seen, limits) + " (expected: status 0, the report of that plug-in alone)";
    }

    if (step == ProbeStep::missingPath)
    {
        // LV2's host library reads the standard folders as the format is made, and says on
        // standard error what it finds amiss in their Turtle: that is no answer of the program's.
        if (exited (3) && seen.stdoutText.empty() && (seen.stderrText.empty() || format == "LV2"))
            return {};

        if (exited (2) && seen.stdoutText.empty() && seen.stderrText == std::string (scannerFormatNotFoundLine) + "\n")
            return "the scanner has no format named " + format;

        if (exited (1) && seen.stdoutText.empty() && seen.stderrText == usage)
            return "the scanner rejected its command line (" + format + " " + probePath + ")";

        return "given " + format + " and a path that does not exist, it " + whatTheProcessDid (seen, limits)
                 + " (expected: status 3, nothing printed)";
    }

    // Only noArguments reaches here: status 1, no standard output, and exactly the usage line with
    // its newline.
    if (exited (1) && seen.stdoutText.empty() && seen.stderrText == usage)
        return {};

    return "run without arguments, it " + whatTheProcessDid (seen, limits)
             + " (expected: status 1, the usage line on standard error)";
}

ProbeResult probeScanner (const std::string& scanner, const std::string& format, const ProcessLimits& scanLimits,
                          const std::atomic<bool>* cancel)
{
    // The probe's time limit is the smaller of the scan's and probeTimeoutSeconds: a 30 s scan
    // limit gives 10 s, and a 5 s one gives 5 s.
    ProcessLimits limits { std::min (scanLimits.timeoutSeconds, probeTimeoutSeconds), scanLimits.memoryLimitBytes };
    limits.environment = scanLimits.environment;
    std::vector<std::pair<ProbeStep, std::vector<std::string>>> steps;

    // The LV2 format writes into TMPDIR as it is made: the probe's own folder, which holds the bundle too.
    std::optional<RunFolder> temporary;
    std::optional<ProbeBundle> bundle;

    // Each part short-circuits, so a folder with an empty path or a bundle that cannot be written
    // falls back to the missingPath step, even for LV2. `temporary` stays in scope until return,
    // so the folder lasts through both steps.
    if (format == "LV2" && ! temporary.emplace().path.empty() && (bundle = makeProbeBundle (temporary->path)))
    {
        // Appended after the scan's own entries, pointing TMPDIR at the probe's folder.
        const auto entry = temporaryFolderEntry (*temporary);
        limits.environment.insert (limits.environment.end(), entry.begin(), entry.end());
        steps.push_back ({ ProbeStep::describesBundle, { scanner, format, probePath, bundle->path } });
    }
    else
    {
        steps.push_back ({ ProbeStep::missingPath, { scanner, format, probePath } });
    }

    // noArguments always runs last, after whichever first step was chosen.
    steps.push_back ({ ProbeStep::noArguments, { scanner } });

    for (const auto& [step, argv] : steps)
    {
        // Returning {} leaves the verdict at its default, stopped.
        if (cancel != nullptr && cancel->load())
            return {};

        const auto seen = runProcess (argv, limits, cancel);

        if (seen.limitHit == LimitHit::cancelled)
            return {};

        // The first step with a finding ends the probe, and later steps do not run.
        if (auto finding = probeFinding (step, scanner, format, seen, limits, bundle.value_or (ProbeBundle {})); ! finding.empty())
            return { ProbeResult::Verdict::failed, std::move (finding), step };
    }

    return { ProbeResult::Verdict::passed, {} };
}

ProbeResult ScannerProbes::resultFor (const std::string& format, const ProcessLimits& scanLimits, const std::atomic<bool>& cancel)
{
    std::unique_lock lock (mutex);
    auto& probe = probes[format];   // std::map: the reference outlives later insertions

    // Another thread runs it: wait for its result, looking for a stop as the scans do.
    while (probe.running && ! probe.known)
    {
        if (cancel.load())
            return {};

        ended.wait_for (lock, std::chrono::milliseconds (50));
    }

    if (probe.known)
        return probe.result;

    probe.running = true;
    // The lock is released for the run, so other formats can be probed and other threads can wait
    // on this one.
    lock.unlock();

    auto result = probeScanner (scanner, format, scanLimits, &cancel);

    lock.lock();
    probe.running = false;
    // A stopped result is stored but not marked known, so the next caller runs the probe again.
    probe.known = result.verdict != ProbeResult::Verdict::stopped;
    probe.result = result;
    ended.notify_all();
    return result;
}

std::string ScannerProbes::findingFor (const std::string& format) const
{
    const std::lock_guard lock (mutex);
    const auto probe = probes.find (format);
    // An entry that exists but is not known yet, or whose probe was stopped, gives an empty string
    // just as a missing one does.
    return probe != probes.end() && probe->second.known ? probe->second.result.finding : std::string();
}

} // namespace brimvax
