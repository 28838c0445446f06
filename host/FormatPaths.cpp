/*
 * Splits a command line's PATHs among the formats of a run: formatOfPath names the format a path's
 * last component belongs to, and pathsByFormat sends a plug-in to that format's run and anything
 * else to every run, then drops the runs left with no PATH.
 */
#include "FormatPaths.h"

#include <brimvax_plugin_scanning/scanning/brimvax_Discovery.h>
#include <brimvax_plugin_scanning/scanning/brimvax_ValidUtf8.h>

#include <algorithm>

#include <sys/stat.h>

namespace brimvax::cli
{

namespace
{

std::string whatItIs (const std::string& format)
{
    return format == "LADSPA" ? "a LADSPA library" : format == "LV2" ? "an LV2 bundle" : "a " + format + " bundle";
}

} // namespace

std::string formatOfPath (const std::string& path)
{
    // Trailing slashes are skipped so that "Foo.lv2/" still names the bundle; a path made only of
    // slashes, or an empty one, finds no position and names no format.
    const auto end = path.find_last_not_of ('/');

    if (end == std::string::npos)
        return {};

    const auto slash = path.find_last_of ('/', end);
    const auto first = slash == std::string::npos ? 0 : slash + 1;
    const auto name = path.substr (first, end + 1 - first);

    for (const auto* format : { "VST3", "LV2" })
        if (hasBundleName (format, name))
            return format;

    struct stat s {};

    // Only LADSPA is checked on disk: a .so that is a folder is searched as a folder, while one
    // that is not there still counts as a library.
    if (hasBundleName ("LADSPA", name) && ! (stat (path.c_str(), &s) == 0 && S_ISDIR (s.st_mode)))
        return "LADSPA";

    return {};
}

PathsByFormat pathsByFormat (const std::vector<std::string>& formats, const std::vector<std::string>& paths)
{
    PathsByFormat result;

    for (const auto& format : formats)
        result.runs.push_back ({ format, {} });

    if (paths.empty())
        return result;

    for (const auto& path : paths)
    {
        const auto format = formatOfPath (path);
        const auto own = std::find_if (result.runs.begin(), result.runs.end(), [&] (const FormatPaths& r) { return r.format == format; });

        if (! format.empty() && own == result.runs.end())
        {
            result.runs.clear();
            result.usageError = visibleText (withValidUtf8 (path)) + " is " + whatItIs (format) + ", and this run does not scan " + format + " (see --format)";
            return result;
        }

        // Example: formats VST3 and LV2 with PATHs a.vst3 and /x give VST3 both PATHs and LV2 only
        // /x; with a.vst3 alone, the LV2 run is left empty and erased below.
        for (auto& run : result.runs)
            if (format.empty() || run.format == format)
                run.paths.push_back (path);
    }

    result.runs.erase (std::remove_if (result.runs.begin(), result.runs.end(), [] (const FormatPaths& r) { return r.paths.empty(); }),
                       result.runs.end());
    return result;
}

} // namespace brimvax::cli
