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

// Writes all of `text`, flushed; false with `error` set when the stream does not take it.
bool writeAll (std::FILE*, const std::string& text, std::string& error);

} // namespace brimvax::cli
