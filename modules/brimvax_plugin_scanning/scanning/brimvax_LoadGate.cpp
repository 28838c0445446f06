/*
 * Brings the load check's verdict into scan results for VST3 bundles, LV2 bundles and LADSPA
 * libraries. Each apply function asks the shared LoadCheck only where the scan left loading
 * unproven. It then passes the verdict to markUnloadable, the one place the outcome is rewritten:
 * cancelled when the check was stopped, cannotLoad with reason, step and needs when something is
 * missing, or the basis recorded on a found result.
 */
#include "brimvax_LoadGate.h"

#include "brimvax_Lv2Manifest.h"

#include <algorithm>
#include <unordered_map>

namespace brimvax
{

namespace
{

// A verdict that the binary cannot load makes the result cannotLoad; one that it can is kept as
// the basis of a found result, to be checked again when what it rested on changes.
void markUnloadable (ScanResult& result, LoadVerdict verdict)
{
    // Stopped, the check may not have read its files to their end: redone by the next run.
    if (verdict.stopped)
    {
        // Only the outcome changes: the descriptions and facts stay, and nothing from a partial
        // read is kept as a verdict.
        result.outcome = ScanOutcome::cancelled;
        return;
    }

    if (verdict.canLoad())
    {
        // Only a found result records the basis; a nothingFound or crashed result whose binary can
        // load is left as the scan gave it.
        if (result.outcome == ScanOutcome::found)
            result.loadBasis = std::move (verdict.basis);

        return;
    }

    result.outcome = ScanOutcome::cannotLoad;
    result.detail = LoadCheck::reasonFor (verdict.needs);
    // The facts are cleared so a crash's step or other scan facts do not sit beside the load
    // needs; the descriptions are kept for the types' names.
    result.facts = {};
    result.facts.step = "load";
    result.facts.needs = std::move (verdict.needs);
    result.loadBasis = std::move (verdict.basis);
}

} // namespace

bool needsLoadCheck (const LoadGateFacts& facts)
{
    switch (facts.outcome)
    {
        case ScanOutcome::found:        return facts.hasModuleInfo && facts.noChannels;
        case ScanOutcome::nothingFound: return true;
        case ScanOutcome::crashed:      return facts.step.empty() || facts.step == "load";
        default:                        return false;
    }
}

void applyLoadCheck (ScanResult& result, const std::string& bundle, LoadCheck& check)
{
    const auto paths = fingerprintPaths (bundle);
    LoadGateFacts facts;
    facts.outcome = result.outcome;
    facts.step = result.facts.step;
    facts.hasModuleInfo = stampOf (paths[Fingerprint::resourcesModuleInfo]) || stampOf (paths[Fingerprint::contentsModuleInfo]);
    // With no descriptions at all, all_of gives true, so a found result with module information
    // but nothing described is still checked.
    facts.noChannels = std::all_of (result.descriptions.begin(), result.descriptions.end(),
                                    [] (const juce::PluginDescription& d) { return d.numInputChannels == 0 && d.numOutputChannels == 0; });

    const auto& binary = paths[Fingerprint::binary];

    if (! needsLoadCheck (facts) || ! stampOf (binary))
        return;

    auto verdict = check.check (binary);

   #if defined (__linux__)
    // One that loads but has no VST3 entry point gives the framework nothing to scan.
    if (verdict.canLoad() && ! verdict.stopped && result.outcome == ScanOutcome::found)
    {
        std::string problem;
        const auto object = LoadCheck::read (binary, problem);

        // defined is sorted, as binary_search needs. When the file cannot be read here, nothing is
        // added and the verdict stays as the check gave it.
        if (object && ! std::binary_search (object->defined.begin(), object->defined.end(), "GetPluginFactory"))
            verdict.needs.push_back ({ LoadNeed::Kind::format, "the binary does not export GetPluginFactory", {}, {} });
    }
   #endif

    markUnloadable (result, std::move (verdict));
}

void applyLv2LoadCheck (ScanResult& result, const std::string& bundle, LoadCheck& check)
{
    if (result.outcome != ScanOutcome::found)
        return;

    const auto manifest = readManifest (bundle);

    if (! manifest)
        return;

    const auto binaries = pluginBinariesIn (*manifest, bundle);
    std::unordered_map<std::string, LoadVerdict> verdicts;   // by binary: bundles share one among their plug-ins
    LoadVerdict all;
    std::vector<juce::PluginDescription> loadable;

    for (auto& description : result.descriptions)
    {
        const auto binary = binaries.find (description.fileOrIdentifier.toStdString());

        if (binary == binaries.end())
        {
            loadable.push_back (std::move (description));
            continue;
        }

        auto verdict = verdicts.find (binary->second);

        if (verdict == verdicts.end())
        {
            // Each binary is checked only once. Its needs and basis files are merged into all
            // without duplicates, compared with LoadNeed's and Entry's operator==.
            verdict = verdicts.emplace (binary->second, check.check (binary->second)).first;

            for (const auto& need : verdict->second.needs)
                if (std::find (all.needs.begin(), all.needs.end(), need) == all.needs.end())
                    all.needs.push_back (need);

            for (const auto& file : verdict->second.basis.files)
                if (std::find (all.basis.files.begin(), all.basis.files.end(), file) == all.basis.files.end())
                    all.basis.files.push_back (file);

            all.basis.libraryPath = verdict->second.basis.libraryPath;
        }

        if (verdict->second.canLoad())
            loadable.push_back (std::move (description));
    }

    // No description matched a manifest binary, so every description was moved into loadable in
    // its own order and the result keeps the same content.
    if (verdicts.empty())
    {
        result.descriptions = std::move (loadable);
        return;
    }

    if (loadable.empty())
    {
        markUnloadable (result, std::move (all));
        return;
    }

    result.descriptions = std::move (loadable);
    // Some plug-ins load, so the needs are dropped and markUnloadable keeps the result found. The
    // merged basis still holds the failing binaries' files: if plug-in B's b.so lacks a library, B
    // is removed, and a later change to what b.so rests on brings a new check.
    all.needs.clear();
    markUnloadable (result, std::move (all));
}

void applyLibraryLoadCheck (ScanResult& result, const std::string& library, LoadCheck& check)
{
    if (result.outcome == ScanOutcome::nothingFound && stampOf (library))
        markUnloadable (result, check.check (library));
}

} // namespace brimvax
