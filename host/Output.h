#pragma once

// What a run tells people (the summary on standard error) and programs (JSON on standard output).

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace brimvax::cli
{

// The summary: totals, then the failures grouped by outcome with counts, one line each with its
// reason; with `verbose`, what each failed plug-in printed. `colour` adds terminal colours.
std::string summaryText (const RunReport&, bool verbose, bool colour);

// The JSON document: {"scanned", "skipped", "plugins": [...], "failures": [...]}, with typed values;
// each plug-in says whether it is enabled, as `states` have it.
std::string jsonText (const RunReport&, const PluginStates& states);

// One description with typed values: numbers, booleans, times as ISO 8601 UTC text, and "enabled" last.
juce::var pluginJson (const juce::PluginDescription&, bool enabled);

// Milliseconds since 1970 as "2026-12-15T09:28:00.000Z".
std::string isoUtc (juce::int64 milliseconds);

// Text that is always valid Unicode: code points that are not scalar values (surrogates, past
// U+10FFFF) become U+FFFD.
juce::String validText (const juce::String&);

// Writes all of `text`, flushed; false with `error` set when the stream does not take it.
bool writeAll (std::FILE*, const std::string& text, std::string& error);

} // namespace brimvax::cli
