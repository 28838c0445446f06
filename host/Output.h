#pragma once

// What a run tells people (the summary on standard error) and programs (JSON on standard output).

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace brimvax::cli
{

// One format's part of a run, as the summary shows it.
struct FormatSummary
{
    std::string format;
    RunReport report;
    size_t withPlugins = 0;    // the report's bundles (or libraries) that hold plug-in types
    bool incomplete = false;   // the format's run could not complete
};

// The files among `files` for which the cache holds plug-in types: an LV2 plug-in's file is its
// URI, not the bundle it came from, so they are counted by the cache's own keys.
size_t filesWithPlugins (const ScanCache&, const std::vector<std::string>& files);

// The summary: for each format, its totals, then its failures grouped by outcome with counts, one
// line each with its reason; with `verbose`, what each failed plug-in printed. A format with
// nothing in its report that scanned, kept and missed nothing is left out, unless every format
// is so. `colour` adds terminal colours.
std::string summaryText (const std::vector<FormatSummary>&, bool verbose, bool colour);

// Writes all of `text`, flushed; false with `error` set when the stream does not take it.
bool writeAll (std::FILE*, const std::string& text, std::string& error);

} // namespace brimvax::cli
