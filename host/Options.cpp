/*
 * Parses the command lines of brimvax-scan and brimvax-plugins into Options. parseCommandLine
 * walks the arguments once, sending each option through a table whose handlers call the value
 * parsers here (parseFormats, parseJobs, parseTimeout, parseSize) and the range checks of
 * ScanLimits. The result carries either the options or text to print: the help, the version, or a
 * usage error with status 1.
 */
#include "Options.h"

#include <brimvax_plugin_scanning/scanning/brimvax_Formats.h>

#include <brimvax_plugin_scanning/scanning/brimvax_ScanLimits.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>

namespace brimvax::cli
{

// Printed as is on --help; the ranges it states are the ones checked below and in ScanLimits, so
// each must change with them.
const char* const helpText =
    "usage: brimvax-scan [OPTION...] [PATH...]\n"
    "\n"
    "Scans a plug-in library in scanner processes, several at once, each with a time and a memory\n"
    "limit: Brimvax_Scanner for VST3, one per bundle; brimvax-format-scanner for LADSPA, one per\n"
    "library, and for LV2, bundles in batches (one that fails a batch is scanned again alone). What\n"
    "it learns is kept in a cache for each format, so that the next run scans only what is new or\n"
    "changed. PATHs are plug-ins (.vst3 or .lv2 bundles, LADSPA .so libraries), each scanned as its\n"
    "format, or folders to search for every format; with none, the standard folders of each format.\n"
    "\n"
    "options:\n"
    "  --format FORMATS         VST3, LV2 or LADSPA (AudioUnit on macOS), a comma-separated list of\n"
    "                           them, or all (default: all)\n"
    "  --jobs N                 scanners at once, 1 to 256 (default: the number of cores)\n"
    "  --timeout SECONDS        time limit of one scan, from 1 to 86400 (default 30)\n"
    "  --memory-limit SIZE      resident memory limit of one scan, in bytes or with a K, M or G\n"
    "                           suffix; at least 64M, or 0 for none (default 4G)\n"
    "  --cache FILE             the VST3 cache file, the other formats' beside it as NAME-FORMAT.xml\n"
    "                           (default $XDG_CACHE_HOME/brimvax/scan-FORMAT.xml)\n"
    "  --retry-failed           scan again the plug-ins that failed before, even if unchanged\n"
    "  --json                   print the result as JSON on standard output\n"
    "  --all                    list every plug-in the caches know, not only this run's\n"
    "  --verbose                show what each failed plug-in printed\n"
    "  --scanner PATH           the Brimvax_Scanner to run, brimvax-format-scanner beside it\n"
    "                           (default: the ones installed with this tool)\n"
    "  --help                   show this help and exit\n"
    "  --version                show the version and exit\n"
    "\n"
    "exit status (the worst of the formats'):\n"
    "  0    the run completed (plug-ins that failed are listed, not an error)\n"
    "  1    the command line is wrong\n"
    "  2    the run could not complete: no usable scanner, the cache or the output cannot be\n"
    "       written, or the cache is in use by another run\n"
    "  130  stopped by Ctrl-C, SIGTERM or SIGHUP; what finished is kept\n";

const char* const pluginsHelpText =
    "usage: brimvax-plugins [OPTION...] [PATH...]\n"
    "\n"
    "The plug-in manager: lists the plug-ins of every format (VST3, LV2 and LADSPA on Linux) that\n"
    "brimvax-scan's caches know, with search, sorting and enable/disable, shows why each failed\n"
    "plug-in failed, and scans in the background. PATHs are plug-ins (.vst3 or .lv2 bundles,\n"
    "LADSPA .so libraries) or folders to search for every format in this run, in place of the\n"
    "folders of its settings (by default the standard folders of each format).\n"
    "\n"
    "options:\n"
    "  --jobs N                 scanners at once, 1 to 256 (default: the number of cores)\n"
    "  --timeout SECONDS        time limit of one scan, from 1 to 86400 (default 30)\n"
    "  --memory-limit SIZE      resident memory limit of one scan, in bytes or with a K, M or G\n"
    "                           suffix; at least 64M, or 0 for none (default 4G)\n"
    "  --cache FILE             the VST3 cache file, the other formats' beside it as NAME-FORMAT.xml\n"
    "                           (default $XDG_CACHE_HOME/brimvax/scan-FORMAT.xml)\n"
    "  --scanner PATH           the Brimvax_Scanner to run, brimvax-format-scanner beside it\n"
    "                           (default: the ones installed with this tool)\n"
    "  --no-scan                do not scan for new or changed plug-ins at start\n"
    "  --help                   show this help and exit\n"
    "  --version                show the version and exit\n";

// "all" gives `known` whole; otherwise each comma-separated name must be one of `known`, matched
// exactly with its letter case, and a repeat is kept once, so "LV2,VST3,LV2" gives LV2 then VST3.
FormatList parseFormats (const std::string& text, const std::vector<std::string>& known)
{
    FormatList list;

    if (text == "all")
    {
        list.formats = known;
        return list;
    }

    const auto isKnown = [&] (const std::string& name) { return std::find (known.begin(), known.end(), name) != known.end(); };

    for (size_t start = 0;;)
    {
        // The npos of the last name is clamped to the text's end, so that name runs to the end and
        // the loop stops after it at the check below.
        const auto comma = std::min (text.find (',', start), text.size());
        const auto name = text.substr (start, comma - start);

        if (! isKnown (name))
        {
            std::string names;

            // Joins the known names as "VST3, LV2 or LADSPA"; with one known format it is that
            // name alone.
            for (size_t i = 0; i < known.size(); ++i)
                names += (i == 0 ? "" : i + 1 == known.size() ? " or " : ", ") + known[i];

            list.formats.clear();
            list.error = "--format takes " + names + ", a comma-separated list of them, or all";

            // An empty name comes from a leading, trailing or doubled comma, as in "VST3,".
            if (name.empty())
                list.error += " (an empty name in \"" + text + "\")";
            else if (name == "AudioUnit")
                list.error += " (Audio Units are scanned on macOS only)";
            else
                list.error += " (no format named \"" + name + "\")";

            return list;
        }

        if (std::find (list.formats.begin(), list.formats.end(), name) == list.formats.end())
            list.formats.push_back (name);

        if (comma == text.size())
            return list;

        start = comma + 1;
    }
}

// The whole text must be a number strtod reads, above 0 and at most 86400; "1.5" passes, while
// "30s", "inf" and "0" do not. The empty check comes first, so `end`, still null then, is never
// read.
std::optional<double> parseTimeout (const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const auto value = text.empty() ? 0.0 : std::strtod (text.c_str(), &end);

    if (text.empty() || *end != 0 || errno != 0 || ! std::isfinite (value) || value <= 0 || value > 86400)
        return std::nullopt;

    return value;
}

// Digits, then at most one letter K, M or G in either case, multiplying by 2 to the 10, 20 or 30:
// "4G" gives 4 << 30 = 4294967296. A sign, a space or no digits at all is refused.
std::optional<std::int64_t> parseSize (const std::string& text)
{
    size_t digits = 0;

    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
        ++digits;

    const auto suffix = text.substr (digits);
    int shift = 0;

    if (suffix == "K" || suffix == "k")       shift = 10;
    else if (suffix == "M" || suffix == "m")  shift = 20;
    else if (suffix == "G" || suffix == "g")  shift = 30;
    else if (! suffix.empty())                return std::nullopt;

    // At most 18 digits keeps std::stoll from overflowing, and the check below keeps the shift
    // from overflowing: with G, any value above INT64_MAX >> 30 is refused.
    if (digits == 0 || digits > 18)
        return std::nullopt;

    const auto value = std::stoll (text.substr (0, digits));

    if (value > (INT64_MAX >> shift))
        return std::nullopt;

    return value << shift;
}

// One to three decimal digits, so stoi cannot overflow or throw, then 1 to 256; "007" is 7, while
// "0" and "+4" are refused.
std::optional<int> parseJobs (const std::string& text)
{
    if (text.empty() || text.size() > 3 || text.find_first_not_of ("0123456789") != std::string::npos)
        return std::nullopt;

    const auto value = std::stoi (text);
    return value >= 1 && value <= 256 ? std::optional<int> (value) : std::nullopt;
}

ParsedCommandLine parseCommandLine (const std::vector<std::string>& args, int defaultJobs, Program program)
{
    const std::string programName = program == Program::scan ? "brimvax-scan" : "brimvax-plugins";
    Options options;
    options.formats = formatsOfThisPlatform();
    // hardware_concurrency may report 0; the default is clamped into 1 to 256, the same range
    // --jobs takes.
    options.jobs = std::max (1, std::min (defaultJobs, 256));

    // Each option: its name, whether it takes a value, and what it does; a handler returns the
    // usage error for a value it rejects, or nothing.
    using Handler = std::function<std::optional<std::string> (const std::string&)>;
    // A flag's handler sets its bool whatever it is given; a flag written with "=value" is refused
    // before its handler is called.
    const auto flag = [] (bool& b) { return [&b] (const std::string&) { b = true; return std::optional<std::string>(); }; };
    // `target` is captured by reference, so the handler writes into options; an empty path is
    // refused, and a repeated option keeps its last value.
    const auto path = [] (std::string& target, std::string name)
    {
        return [&target, name] (const std::string& v) -> std::optional<std::string>
        {
            if (v.empty())
                return name + " takes a path";
            target = v;
            return std::nullopt;
        };
    };

    // `only`: the option belongs to that program alone.
    struct Row { const char* name; bool takesValue; Handler handle; std::optional<Program> only = {}; };
    // Every handler captures options by reference, so the table is used only while options is
    // alive; each handler stores its value only after checking it, so a refused value leaves
    // options as they were.
    const Row table[] {
        { "--format", true, [&] (const std::string& v) -> std::optional<std::string>
            {
                auto list = parseFormats (v, formatsOfThisPlatform());
                if (list.formats.empty())
                    return list.error;
                options.formats = std::move (list.formats);
                return std::nullopt;
            }, Program::scan },
        { "--jobs", true, [&] (const std::string& v) -> std::optional<std::string>
            {
                const auto n = parseJobs (v);
                if (! n)
                    return "--jobs " + *ScanLimits::jobsProblem (0);
                options.jobs = *n;
                options.jobsGiven = true;
                return std::nullopt;
            } },
        { "--timeout", true, [&] (const std::string& v) -> std::optional<std::string>
            {
                const auto n = parseTimeout (v);
                // parseTimeout refuses text that is not a number in range, and ScanLimits then
                // checks the number against its own limits; either failure gives the same message.
                if (! n || ScanLimits::timeoutProblem (*n))
                    return "--timeout " + *ScanLimits::timeoutProblem (0);
                options.timeoutSeconds = *n;
                options.timeoutGiven = true;
                return std::nullopt;
            } },
        { "--memory-limit", true, [&] (const std::string& v) -> std::optional<std::string>
            {
                const auto n = parseSize (v);
                if (! n)
                    return "--memory-limit takes a size in bytes, or with a K, M or G suffix (0 for none)";
                // parseSize only reads the text; whether the size is allowed, such as 0 for none,
                // is left to ScanLimits.
                if (const auto problem = ScanLimits::memoryLimitProblem (*n))
                    return "--memory-limit " + *problem;
                options.memoryLimitBytes = *n;
                options.memoryLimitGiven = true;
                return std::nullopt;
            } },
        { "--cache",        true,  path (options.cache, "--cache") },
        { "--scanner",      true,  path (options.scanner, "--scanner") },
        { "--retry-failed", false, flag (options.retryFailed), Program::scan },
        { "--json",         false, flag (options.json), Program::scan },
        { "--all",          false, flag (options.all), Program::scan },
        { "--verbose",      false, flag (options.verbose), Program::scan },
        { "--no-scan",      false, flag (options.noScan), Program::plugins },
    };

    const auto usageError = [&] (const std::string& message)
    {
        ParsedCommandLine parsed;
        parsed.status = 1;
        parsed.err = programName + ": " + message + "\n" + "Try '" + programName + " --help' for more information.\n";
        return parsed;
    };

    bool onlyPaths = false;

    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& arg = args[i];

        // An empty argument, one not starting with '-', a lone "-" and every argument after "--"
        // are PATHs, kept in the order given.
        if (onlyPaths || arg.empty() || arg[0] != '-' || arg == "-")
        {
            options.paths.push_back (arg);
            continue;
        }

        if (arg == "--")
        {
            onlyPaths = true;
            continue;
        }

        // --help and --version end the parse at once with text to print and no options; an error
        // in an earlier argument has already returned, so it is reported instead.
        if (arg == "--help" || arg == "-h")
        {
            ParsedCommandLine parsed;
            parsed.out = program == Program::scan ? helpText : pluginsHelpText;
            return parsed;
        }

        if (arg == "--version")
        {
            ParsedCommandLine parsed;
            parsed.out = programName + " " + BRIMVAX_VERSION + "\n";
            return parsed;
        }

        // --name=value is the same as --name value.
        const auto equals = arg.find ('=');
        // With no '=', npos makes substr take the whole argument as the name.
        const auto name = arg.substr (0, equals);
        const Row* row = nullptr;

        // An option of the other program is not matched, so it is reported as unknown, as is every
        // short form but -h.
        for (const auto& r : table)
            if (name == r.name && (! r.only || *r.only == program))
                row = &r;

        if (row == nullptr)
            return usageError ("unknown option " + name);

        std::string value;

        if (row->takesValue)
        {
            // --name=value takes what follows '=', which may be empty; otherwise the next argument
            // is taken even if it starts with '-', so "--jobs --json" gives --jobs the value
            // "--json", which parseJobs refuses.
            if (equals != std::string::npos)
                value = arg.substr (equals + 1);
            else if (i + 1 < args.size())
                value = args[++i];
            else
                return usageError (name + " needs a value");
        }
        else if (equals != std::string::npos)
        {
            return usageError (name + " takes no value");
        }

        // The first handler error ends the parse; the arguments after it are not looked at.
        if (const auto error = row->handle (value))
            return usageError (*error);
    }

    ParsedCommandLine parsed;
    parsed.options = std::move (options);
    return parsed;
}

} // namespace brimvax::cli
