#pragma once

// brimvax-scan's command line: what a run is asked to do.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimvax::cli
{

struct Options
{
    std::vector<std::string> formats;   // in the order to scan them; each once; by default those of this platform
    int jobs = 1;
    double timeoutSeconds = 30;
    std::int64_t memoryLimitBytes = std::int64_t { 4 } << 30;   // 0: none
    std::string cache, scanner;
    bool retryFailed = false, json = false, all = false, verbose = false;
    bool noScan = false;   // brimvax-plugins: no scan at start
    bool jobsGiven = false, timeoutGiven = false, memoryLimitGiven = false;   // on the command line, not the defaults
    std::vector<std::string> paths;
};

// What parsing decided: options to run with, or an exit status with the text to print first
// (on standard output for --help and --version, on standard error for a usage error).
struct ParsedCommandLine
{
    std::optional<Options> options;
    int status = 0;
    std::string out, err;
};

// The two programs that share these options: brimvax-scan, and the plug-in manager app
// brimvax-plugins, which takes the options of a scan but not those of the output.
enum class Program { scan, plugins };

ParsedCommandLine parseCommandLine (const std::vector<std::string>& args, int defaultJobs, Program = Program::scan);

// The formats a --format value names: one of `known`, a comma-separated list of them (each kept
// once, in the order given), or "all" (every one of `known`). Empty `formats` and the reason in
// words when it names something else.
struct FormatList
{
    std::vector<std::string> formats;
    std::string error;
};

FormatList parseFormats (const std::string& text, const std::vector<std::string>& known);

// Pure value parsers, shared with the tests: nothing for text that is not a valid value.
std::optional<double> parseTimeout (const std::string&);          // finite, in (0, 86400]
std::optional<std::int64_t> parseSize (const std::string&);       // bytes, or with a K, M or G suffix
std::optional<int> parseJobs (const std::string&);                // a whole number in [1, 256]

extern const char* const helpText, * const pluginsHelpText;

} // namespace brimvax::cli
