#include "brimvax_LoadGate.h"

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
        result.outcome = ScanOutcome::cancelled;
        return;
    }

    if (verdict.canLoad())
    {
        if (result.outcome == ScanOutcome::found)
            result.loadBasis = std::move (verdict.basis);

        return;
    }

    result.outcome = ScanOutcome::cannotLoad;
    result.detail = LoadCheck::reasonFor (verdict.needs);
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
    facts.noChannels = std::all_of (result.descriptions.begin(), result.descriptions.end(),
                                    [] (const juce::PluginDescription& d) { return d.numInputChannels == 0 && d.numOutputChannels == 0; });

    const auto& binary = paths[Fingerprint::binary];

    if (! needsLoadCheck (facts) || ! stampOf (binary))
        return;

    markUnloadable (result, check.check (binary));
}

void applyLibraryLoadCheck (ScanResult& result, const std::string& library, LoadCheck& check)
{
    if (result.outcome == ScanOutcome::nothingFound && stampOf (library))
        markUnloadable (result, check.check (library));
}

} // namespace brimvax
