#pragma once

// The JSON document of what the cache knows of a run's plug-ins and failures, as brimvax-scan
// writes it and the plug-in manager exports it.

#include "brimvax_PluginStates.h"
#include "brimvax_RunReport.h"

#include <string>
#include <vector>

namespace brimvax
{

// One format's part of a document: what its cache knows of the run's files, and the states kept
// beside that cache.
struct FormatReport
{
    std::string format;
    RunReport report;
    PluginStates states;
};

// The JSON document: {"scanned", "skipped", "plugins": [...], "failures": [...]}, with typed values,
// the formats' parts one after the other (the counts summed): each plug-in says its format, whether
// it is enabled and whether it is a favourite, as its format's `states` have it; each failure says
// its format.
std::string jsonText (const std::vector<FormatReport>&);

// The document of one format's report.
std::string jsonText (const RunReport&, const PluginStates& states, const std::string& format);

// One description with typed values: numbers, booleans, times as ISO 8601 UTC text, then
// "enabled" and "favourite".
juce::var pluginJson (const juce::PluginDescription&, bool enabled, bool favourite);

// Milliseconds since 1970 as "2026-12-15T09:28:00.000Z".
std::string isoUtc (juce::int64 milliseconds);

// Text that is always valid Unicode: code points that are not scalar values (surrogates, past
// U+10FFFF) become U+FFFD.
juce::String validText (const juce::String&);

} // namespace brimvax
