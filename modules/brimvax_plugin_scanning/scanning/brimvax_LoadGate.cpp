#include "brimvax_LoadGate.h"

namespace brimvax
{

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

    auto verdict = check.check (binary);

    if (verdict.canLoad())
    {
        if (result.outcome == ScanOutcome::found)
            result.loadBasis = std::move (verdict.basis);   // checked again when it changes

        return;
    }

    result.outcome = ScanOutcome::cannotLoad;
    result.detail = LoadCheck::reasonFor (verdict.needs);
    result.facts = {};
    result.facts.step = "load";
    result.facts.needs = std::move (verdict.needs);
    result.loadBasis = std::move (verdict.basis);
}

} // namespace brimvax
