#pragma once

// The JSON document of what the cache knows of a run's plug-ins and failures, as brimvax-scan
// writes it and the plug-in manager exports it.

#include "brimvax_PluginStates.h"
#include "brimvax_RunReport.h"

#include <string>

namespace brimvax
{

// The JSON document: {"scanned", "skipped", "plugins": [...], "failures": [...]}, with typed values;
// each plug-in says whether it is enabled and whether it is a favourite, as `states` have it.
std::string jsonText (const RunReport&, const PluginStates& states);

// One description with typed values: numbers, booleans, times as ISO 8601 UTC text, then
// "enabled" and "favourite".
juce::var pluginJson (const juce::PluginDescription&, bool enabled, bool favourite);

// Milliseconds since 1970 as "2026-12-15T09:28:00.000Z".
std::string isoUtc (juce::int64 milliseconds);

// Text that is always valid Unicode: code points that are not scalar values (surrogates, past
// U+10FFFF) become U+FFFD.
juce::String validText (const juce::String&);

} // namespace brimvax
