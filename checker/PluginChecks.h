#pragma once

// The fixed list of checks that brimvax-plugin-check runs on one plug-in, in order, each announced
// as it begins and written with its result as it ends (CheckOutput), so that a crash or a hang is
// known by the last check begun. A check that throws fails with the exception's message; the
// checks after it still run. The list and the names are in docs/check.md.

#include "CheckOutput.h"

#include <functional>

class PluginChecks
{
public:
    PluginChecks (juce::AudioPluginFormat&, const juce::PluginDescription&, CheckOutput&);

    // Runs every check; true when none failed (skipped ones do not count).
    bool run();

    struct Verdict
    {
        juce::String result, detail;
    };

private:
    using Instance = std::unique_ptr<juce::AudioPluginInstance>;

    void check (const juce::String& name, bool needsInstance, const std::function<Verdict()>& body);
    Instance instantiate (juce::String& error) const;
    Verdict instantiateInto (Instance&);
    Verdict latency (bool prepared);
    Verdict processAt (const juce::String& name, double rate, int blockSize);
    Verdict blockSizeChange (const juce::String& name);
    Verdict resetBetweenBlocks (const juce::String& name);
    Verdict parameterTexts();
    Verdict parametersWhileProcessing (const juce::String& name);
    Verdict stateRoundTrip();
    Verdict doublePrecision (const juce::String& name);

    // Processes blocks of `blockSize` (each of `sizes` when given), each announced as a step; the
    // input of each is given by `kinds` ('s' silence, 'n' noise), `beforeBlock` runs before each.
    // Fails at the first block whose output holds a NaN or an infinity, naming the sample, or when
    // the last block leaves denormal values.
    template <typename Sample>
    Verdict processBlocks (const juce::String& name, const juce::String& kinds, const std::vector<int>& sizes,
                           const std::function<void (int)>& beforeBlock = {});

    juce::AudioPluginFormat& format;
    juce::PluginDescription description;
    CheckOutput& output;
    Instance instance;
    juce::Random noise { 0x5eed };
    bool anyFailed = false;
};
