#pragma once

// The PATHs given to brimvax-scan, shared among the formats of a run: a plug-in (a .vst3 or .lv2
// bundle, a LADSPA .so library) goes to its own format's run, anything else (a folder) to every
// format's. Each format's discovery then searches what it is given as it searches for itself.

#include <string>
#include <vector>

namespace brimvax::cli
{

// The format whose plug-in `path` names, by its name: "VST3" for a name ending in .vst3 (any letter
// case) with something before it, "LV2" for one ending in .lv2 so, "LADSPA" for one ending in .so
// that is not a folder; empty for anything else (a folder to search, or a name no format takes).
std::string formatOfPath (const std::string& path);

struct FormatPaths
{
    std::string format;
    std::vector<std::string> paths;   // empty: the format's standard folders
};

struct PathsByFormat
{
    std::vector<FormatPaths> runs;
    std::string usageError;
};

// The runs of `formats`, in their order. With no `paths`, each format with none: its standard
// folders. Otherwise each format that at least one PATH goes to, with those PATHs in the order
// given: a format that gets none has no run (it would search its standard folders). A plug-in of
// a format that is not among `formats` is a usage error.
PathsByFormat pathsByFormat (const std::vector<std::string>& formats, const std::vector<std::string>& paths);

} // namespace brimvax::cli
