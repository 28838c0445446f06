/*
 * Runs a fixed sequence of checks on one plug-in type and reports each through CheckOutput. run()
 * calls check() for every one, which writes begin and end lines, times the body, turns exceptions
 * into failures and skips any check that needs an instance when there is none. The instance member
 * is state that all checks share: the first check creates it, "release" destroys it,
 * "instantiate-again" makes it anew, and later checks prepare, process and release it, so the
 * order in run() matters. The processing checks go through processBlocks, which feeds silence and
 * noise and fails on non-finite output or on subnormals left after silence.
 */
#include "PluginChecks.h"

#include <cmath>
#include <limits>

namespace
{
using Verdict = PluginChecks::Verdict;

// The result strings are compared as text, in check and by callers of processBlocks.
Verdict passed (const juce::String& detail = {})  { return { "passed", detail }; }
Verdict failed (const juce::String& detail)       { return { "failed", detail }; }
Verdict skipped (const juce::String& detail)      { return { "skipped", detail }; }

// Parameters beyond these are left out of the parameter checks, and the detail says so: a plug-in
// with tens of thousands of parameters stays bounded.
constexpr int maxCheckedParameters = 2048;

// The silence, noise, silence of the processing checks: the last silent blocks show what the
// plug-in leaves when its input stops.
const juce::String processKinds = "ssnnnsss";

int checkedParameterCount (const juce::AudioPluginInstance& instance)
{
    return std::min (instance.getParameters().size(), maxCheckedParameters);
}

juce::String parameterName (const juce::AudioProcessorParameter& parameter, int index)
{
    return "parameter " + juce::String (index) + " (" + parameter.getName (64) + ")";
}

juce::String cutNote (const juce::AudioPluginInstance& instance)
{
    const auto all = instance.getParameters().size();
    // For example, 5000 parameters give " (the first 2048 of 5000)"; at most 2048 gives an empty
    // note.
    return all > maxCheckedParameters ? " (the first " + juce::String (maxCheckedParameters) + " of " + juce::String (all) + ")" : juce::String();
}
}

PluginChecks::PluginChecks (juce::AudioPluginFormat& f, const juce::PluginDescription& d, CheckOutput& o)
    : format (f), description (d), output (o)
{
}

void PluginChecks::check (const juce::String& name, bool needsInstance, const std::function<Verdict()>& body)
{
    output.beginCheck (name);
    const auto start = juce::Time::getMillisecondCounterHiRes();
    Verdict verdict;

    // A skipped check never calls its body.
    if (needsInstance && instance == nullptr)
        verdict = skipped ("no instance");
    else
    {
        try
        {
            verdict = body();
        }
        catch (const std::exception& e)
        {
            // The type's mangled name: a plug-in's name can demangle to gigabytes, and the
            // field is bounded anyway.
            verdict = failed (juce::String ("threw ") + typeid (e).name() + ": " + juce::String::fromUTF8 (e.what()));
        }
        catch (...)
        {
            verdict = failed ("threw an exception that is not a std::exception");
        }
    }

    // Only a "failed" result counts against the plug-in; a skipped check does not.
    anyFailed = anyFailed || verdict.result == "failed";
    output.endCheck (name, verdict.result, (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0, verdict.detail);
}

PluginChecks::Instance PluginChecks::instantiate (juce::String& error) const
{
    // Every instance is made for 44100 Hz and 512-sample blocks; the checks then prepare it for
    // their own rates and sizes.
    return format.createInstanceFromDescription (description, 44100.0, 512, error);
}

Verdict PluginChecks::instantiateInto (Instance& into)
{
    juce::String error;
    into = instantiate (error);

    // On failure into stays empty, so every later check that needs an instance is skipped.
    if (into == nullptr)
        return failed ("no instance: " + (error.isNotEmpty() ? error : juce::String ("the format gave none")));

    return passed (juce::String (into->getTotalNumInputChannels()) + " in, " + juce::String (into->getTotalNumOutputChannels())
                   + " out, " + juce::String (into->getParameters().size()) + " parameters");
}

Verdict PluginChecks::latency (bool prepared)
{
    // When prepared, the instance is prepared at 48000 Hz and 512 samples only for the reading and
    // released right after it.
    if (prepared)
        instance->prepareToPlay (48000.0, 512);

    const auto samples = instance->getLatencySamples();
    const auto tail = instance->getTailLengthSeconds();

    if (prepared)
        instance->releaseResources();

    const auto detail = "latency " + juce::String (samples) + " samples, tail " + juce::String (tail) + " s";

    // A negative latency, or a tail that is negative, NaN or infinite, fails.
    if (samples < 0 || ! std::isfinite (tail) || tail < 0)
        return failed (detail);

    return passed (detail);
}

template <typename Sample>
Verdict PluginChecks::processBlocks (const juce::String& name, const juce::String& kinds, const std::vector<int>& sizes,
                                     const std::function<void (int)>& beforeBlock)
{
    // At least one channel is used, even for a plug-in with no inputs and no outputs; the buffer
    // serves as both input and output, so it takes the wider side.
    const auto channels = std::max (1, std::max (instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels()));
    const auto largest = *std::max_element (sizes.begin(), sizes.end());
    juce::AudioBuffer<Sample> buffer (channels, largest);
    juce::MidiBuffer midi;

    for (int block = 0; block < kinds.length(); ++block)
    {
        // Block sizes cycle through sizes by block index: "nnss" with { 256, 100 } gives 256, 100,
        // 256, 100.
        const auto size = sizes[(size_t) block % sizes.size()];
        const auto isNoise = kinds[block] == 'n';
        // The buffer is first made for the largest size, and avoidReallocating keeps each resize
        // within that memory.
        buffer.setSize (channels, size, false, false, true);

        for (int channel = 0; channel < channels; ++channel)
            for (int i = 0; i < size; ++i)
                buffer.setSample (channel, i, isNoise ? (Sample) (noise.nextFloat() - 0.5f) : Sample());

        // The step line goes out before the block is processed, so a crash or hang shows which
        // block it was in.
        output.step (name, "block " + juce::String (block + 1) + " of " + juce::String (size) + (isNoise ? " (noise)" : " (silence)"));

        if (beforeBlock)
            beforeBlock (block);

        // The MIDI buffer is cleared each time because a plug-in may leave events in it; none are
        // sent in.
        midi.clear();
        instance->processBlock (buffer, midi);

        // The first non-finite sample fails the check with its place, as "NaN at channel 0, sample
        // 3 of block 4".
        for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
            for (int i = 0; i < size; ++i)
                if (const auto value = buffer.getSample (channel, i); ! std::isfinite (value))
                    return failed (juce::String (std::isnan (value) ? "NaN" : "infinity") + " at channel " + juce::String (channel)
                                   + ", sample " + juce::String (i) + " of block " + juce::String (block + 1));

        // Subnormals are looked for only in the last block; every kinds string passed in here ends
        // in silence, so this catches what the plug-in's decaying state leaves behind.
        if (block + 1 == kinds.length())
            for (int channel = 0; channel < buffer.getNumChannels(); ++channel)
                for (int i = 0; i < size; ++i)
                    if (std::fpclassify (buffer.getSample (channel, i)) == FP_SUBNORMAL)
                        return failed ("left denormal: channel " + juce::String (channel) + ", sample " + juce::String (i)
                                       + " of the last block, " + juce::String (block + 1) + ", after silence");
    }

    return passed (juce::String (kinds.length()) + " blocks, " + juce::String (channels) + " channels");
}

Verdict PluginChecks::processAt (const juce::String& name, double rate, int blockSize)
{
    instance->prepareToPlay (rate, blockSize);
    auto verdict = processBlocks<float> (name, processKinds, { blockSize });
    instance->releaseResources();
    return verdict;
}

Verdict PluginChecks::blockSizeChange (const juce::String& name)
{
    // Prepared for 4096, then blocks of every size up to that, as hosts give at the end of a loop
    // or around a tempo change; then prepared again for smaller blocks.
    instance->prepareToPlay (48000.0, 4096);
    // Six blocks with six sizes, so each block takes its own size in order.
    auto verdict = processBlocks<float> (name, "nnnnss", { 4096, 1, 17, 512, 4096, 64 });
    instance->releaseResources();

    // A failure here is returned at once so that its detail names the block that failed.
    if (verdict.result != "passed")
        return verdict;

    instance->prepareToPlay (48000.0, 256);
    verdict = processBlocks<float> (name, "nnss", { 256, 100 });
    instance->releaseResources();

    if (verdict.result == "passed")
        verdict.detail = "blocks of 4096, 1, 17, 512, 4096 and 64 samples prepared for 4096, then of 256 and 100 prepared for 256";

    return verdict;
}

Verdict PluginChecks::resetBetweenBlocks (const juce::String& name)
{
    instance->prepareToPlay (48000.0, 512);
    auto verdict = processBlocks<float> (name, "nnnsss", { 512 }, [this] (int block)
    {
        // Reset comes before the third block, while noise is still flowing, and silence follows
        // it.
        if (block == 2)
            instance->reset();
    });
    instance->releaseResources();
    return verdict;
}

Verdict PluginChecks::parameterTexts()
{
    const auto& parameters = instance->getParameters();
    const auto count = checkedParameterCount (*instance);

    for (int index = 0; index < count; ++index)
    {
        auto& parameter = *parameters.getUnchecked (index);

        // Text round-trips are tried at four normalised values; a parameter that gives no text for
        // a value is passed over for that value.
        for (const auto value : { 0.0f, 0.25f, 0.5f, 1.0f })
        {
            const auto text = parameter.getText (value, 1024);

            if (text.isEmpty())
                continue;

            const auto back = parameter.getValueForText (text);

            // The text must read back to a value in 0 to 1, and that value must show the same text
            // again: if 0.25 shows "-6.0 dB" and reads back as 0.2499, then 0.2499 must also show
            // "-6.0 dB".
            if (! std::isfinite (back) || back < 0.0f || back > 1.0f)
                return failed (parameterName (parameter, index) + ": \"" + text + "\" reads back as " + juce::String (back)
                               + ", outside 0 to 1");

            if (const auto again = parameter.getText (back, 1024); again != text)
                return failed (parameterName (parameter, index) + ": " + juce::String (value) + " reads \"" + text
                               + "\", which reads back as " + juce::String (back) + ", \"" + again + "\"");
        }
    }

    return count == 0 ? skipped ("no parameters") : passed (juce::String (count) + " parameters" + cutNote (*instance));
}

Verdict PluginChecks::parametersWhileProcessing (const juce::String& name)
{
    const auto count = checkedParameterCount (*instance);

    if (count == 0)
        return skipped ("no parameters");

    instance->prepareToPlay (48000.0, 512);
    // Before every one of the eight blocks, each automatable parameter among the first count gets
    // a new random value.
    auto verdict = processBlocks<float> (name, "nnnnnnss", { 512 }, [this, count] (int)
    {
        for (int index = 0; index < count; ++index)
            if (auto* parameter = instance->getParameters().getUnchecked (index); parameter->isAutomatable())
                parameter->setValue (noise.nextFloat());
    });
    instance->releaseResources();

    if (verdict.result == "passed")
        verdict.detail = "the automatable ones of " + juce::String (count) + " parameters" + cutNote (*instance) + " set before each of 8 blocks";

    return verdict;
}

Verdict PluginChecks::stateRoundTrip()
{
    juce::MemoryBlock state;
    // The first instance's state and parameter values are taken before the second instance exists.
    instance->getStateInformation (state);

    const auto count = checkedParameterCount (*instance);
    std::vector<float> values;

    for (int index = 0; index < count; ++index)
        values.push_back (instance->getParameters().getUnchecked (index)->getValue());

    juce::String error;
    const auto other = instantiate (error);

    if (other == nullptr)
        return failed ("no second instance: " + error);

    other->setStateInformation (state.getData(), (int) state.getSize());

    // Only what a host may set is compared: a parameter that is not automatable may be one the
    // plug-in writes itself (a meter, a read-only buffer size).
    for (int index = 0; index < std::min (count, other->getParameters().size()); ++index)
    {
        auto& parameter = *other->getParameters().getUnchecked (index);

        // A stepped parameter keeps its step: values that read as the same text are the same.
        const auto before = values[(size_t) index], after = parameter.getValue();

        // A difference fails only if it is over 1.0e-4 and also changes the text: 0.5 against
        // 0.50005 passes on the tolerance alone.
        if (parameter.isAutomatable() && std::abs (after - before) > 1.0e-4f
            && parameter.getText (after, 1024) != parameter.getText (before, 1024))
            return failed (parameterName (parameter, index) + " is " + juce::String (after) + " on the new instance, "
                           + juce::String (before) + " on the first");
    }

    juce::MemoryBlock back;
    other->getStateInformation (back);

    // The state the new instance gives back must match the given state byte for byte.
    if (back != state)
    {
        size_t at = 0;
        const auto* a = static_cast<const char*> (state.getData());
        const auto* b = static_cast<const char*> (back.getData());

        // The scan stops at the shorter state, so if one state is a prefix of the other, the byte
        // reported is the shorter one's size.
        while (at < state.getSize() && at < back.getSize() && a[at] == b[at])
            ++at;

        return failed ("the new instance's state differs: " + juce::String (state.getSize()) + " bytes given, "
                       + juce::String (back.getSize()) + " back, first difference at byte " + juce::String (at));
    }

    return passed (juce::String (state.getSize()) + " bytes, " + juce::String (count) + " parameters");
}

Verdict PluginChecks::doublePrecision (const juce::String& name)
{
    if (! instance->supportsDoublePrecisionProcessing())
        return skipped ("single precision only");

    // Precision is set before prepareToPlay, and single precision is restored after the release,
    // so the checks after this one process floats.
    instance->setProcessingPrecision (juce::AudioProcessor::doublePrecision);
    instance->prepareToPlay (48000.0, 512);
    auto verdict = processBlocks<double> (name, processKinds, { 512 });
    instance->releaseResources();
    instance->setProcessingPrecision (juce::AudioProcessor::singlePrecision);
    return verdict;
}

bool PluginChecks::run()
{
    check ("instantiate", false, [this] { return instantiateInto (instance); });
    // Release destroys the first instance so that instantiate-again builds one from scratch; if
    // instantiate failed, this check is skipped, and instantiate-again still tries because it
    // needs no instance.
    check ("release", true, [this] { instance.reset(); return passed(); });
    check ("instantiate-again", false, [this] { return instantiateInto (instance); });
    check ("latency-before-prepare", true, [this] { return latency (false); });

    // Nine checks, named like "process-48000-512"; the lambda takes name, rate and blockSize by
    // reference, which is sound because check runs the body before it returns.
    for (const auto rate : { 44100, 48000, 96000 })
        for (const auto blockSize : { 32, 512, 4096 })
        {
            const auto name = "process-" + juce::String (rate) + "-" + juce::String (blockSize);
            check (name, true, [&] { return processAt (name, rate, blockSize); });
        }

    check ("block-size-change", true, [this] { return blockSizeChange ("block-size-change"); });
    check ("reset", true, [this] { return resetBetweenBlocks ("reset"); });
    check ("latency-after-prepare", true, [this] { return latency (true); });
    check ("parameter-text", true, [this] { return parameterTexts(); });
    check ("parameters-while-processing", true, [this] { return parametersWhileProcessing ("parameters-while-processing"); });
    check ("state", true, [this] { return stateRoundTrip(); });
    check ("double-precision", true, [this] { return doublePrecision ("double-precision"); });
    // The instance is destroyed before run returns, so its teardown is timed and framed like any
    // other check.
    check ("release-again", true, [this] { instance.reset(); return passed(); });

    return ! anyFailed;
}
