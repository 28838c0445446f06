#pragma once

// Reads a scanner's standard output as it arrives: finds the report between the marker lines and
// keeps the rest, bounded, for diagnostics. Plug-ins share that stream with the scanner, so only
// the text between the last line that ends with the start marker and the next line that is
// exactly the end marker counts as the report; a CR before the LF is tolerated. The start marker
// may end a line because plug-in text printed through stdio without a newline shares the
// scanner's buffer and comes out in front of it.

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvax
{

// Keeps the first and the last `limit` bytes of a stream, and how many there were in all.
class BoundedCapture
{
public:
    explicit BoundedCapture (size_t limitToUse = 32 * 1024) : limit (limitToUse) {}

    void append (std::string_view bytes);

    // The kept text; when bytes were left out between head and tail, a line saying how many.
    std::string text() const;
    size_t totalBytes() const { return total; }

private:
    size_t limit, total = 0;
    std::string head, tail;   // tail is a ring of the last `limit` bytes once head is full
    size_t tailStart = 0;
};

class ReportReader
{
public:
    static constexpr std::string_view startMarker = "---BRIMVAX_SCANNER_RESULT_START---";
    static constexpr std::string_view endMarker   = "---BRIMVAX_SCANNER_RESULT_END---";

    // A report longer than this is not kept: no scanner writes one, and a plug-in's endless
    // output after a fake start marker must not take the host's memory.
    explicit ReportReader (size_t maximumReportBytes = 64 * 1024 * 1024) : maximumReport (maximumReportBytes) {}

    void feed (std::string_view bytes);

    // The text between the markers of the last complete report, once the stream has ended;
    // nothing when the last start marker has no end marker after it.
    std::optional<std::string> report() const;

    const BoundedCapture& diagnostics() const { return capture; }

    // Called with each complete report's text as its end marker arrives, for a program that
    // writes a report for each of several paths.
    std::function<void (const std::string&)> onEachReport;

private:
    void line (std::string_view text);

    size_t maximumReport;
    BoundedCapture capture;
    std::string partialLine;
    bool partialLineTooLong = false;
    enum class State { outside, inside, overflowed } state = State::outside;
    std::string candidate;
    std::optional<std::string> complete;
};

// The most plug-in types one bundle's report may give. A shell plug-in that holds a vendor's whole
// line has hundreds; past this a bundle only makes the host's memory and the cache grow.
constexpr size_t maximumTypesPerBundle = 4096;

// A report as brimvax-format-scanner writes one for each path it describes: the path it answers,
// its descriptions (none for an LV2 bundle that holds no plug-in type, such as one of presets
// alone) and, for Turtle that does not parse, where it does not (file, line and column, as the
// parser says it; empty when it all parses).
struct PathReport
{
    std::string path;
    std::vector<juce::PluginDescription> descriptions;
    std::string error;
};

// A report's XML text as a PathReport: a PluginList root whose PLUGIN children the framework reads
// back. Nothing when the text does not parse, has another root, or has more than
// maximumTypesPerBundle children (then `tooManyTypes`, when given, is set: the count is checked
// as the text is first read, before anything is built of it).
std::optional<PathReport> parsePathReport (const std::string& xml, bool* tooManyTypes = nullptr);

// The descriptions of a report's XML text, as parsePathReport reads them; nothing when it holds
// none. With `path`, also the root's path attribute (which brimvax-format-scanner's reports have).
std::optional<std::vector<juce::PluginDescription>> parseReport (const std::string& xml, std::string* path = nullptr,
                                                                 bool* tooManyTypes = nullptr);

} // namespace brimvax
