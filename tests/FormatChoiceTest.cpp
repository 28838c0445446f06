// Which formats a brimvax-scan run scans, and which of its PATHs each format's run is given.

#include "Bundles.h"
#include "FormatPaths.h"
#include "Options.h"

#include <gtest/gtest.h>

namespace
{

using brimvax::cli::parseFormats;
using brimvax::cli::pathsByFormat;
using brimvax::cli::formatOfPath;

const std::vector<std::string> linuxFormats { "VST3", "LV2", "LADSPA" };

TEST (FormatChoice, ANameAListOrAll)
{
    struct Case
    {
        const char* text;
        std::vector<std::string> formats;   // empty: refused
        const char* error = "";
    };

    const Case cases[] {
        { "VST3", { "VST3" } },
        { "LADSPA", { "LADSPA" } },
        { "all", linuxFormats },
        { "LADSPA,VST3", { "LADSPA", "VST3" } },
        { "LV2,LV2,VST3,LV2", { "LV2", "VST3" } },
        { "vst3", {}, "--format takes VST3, LV2 or LADSPA, a comma-separated list of them, or all (no format named \"vst3\")" },
        { "VST3,", {}, "--format takes VST3, LV2 or LADSPA, a comma-separated list of them, or all (an empty name in \"VST3,\")" },
        { "", {}, "--format takes VST3, LV2 or LADSPA, a comma-separated list of them, or all (an empty name in \"\")" },
        { "VST3, LV2", {}, "--format takes VST3, LV2 or LADSPA, a comma-separated list of them, or all (no format named \" LV2\")" },
        { "all,VST3", {}, "--format takes VST3, LV2 or LADSPA, a comma-separated list of them, or all (no format named \"all\")" },
        { "AudioUnit", {}, "--format takes VST3, LV2 or LADSPA, a comma-separated list of them, or all (Audio Units are scanned on macOS only)" },
    };

    for (const auto& c : cases)
    {
        const auto list = parseFormats (c.text, linuxFormats);
        EXPECT_EQ (list.formats, c.formats) << c.text;
        EXPECT_EQ (list.error, c.error) << c.text;
    }

    EXPECT_EQ (parseFormats ("AudioUnit,VST3", { "VST3", "AudioUnit", "LV2" }).formats, (std::vector<std::string> { "AudioUnit", "VST3" }));
}

TEST (FormatChoice, APlugInGoesToItsOwnFormatAndAFolderToEvery)
{
    Sandbox sandbox;
    fs::create_directories (sandbox / "odd.so");   // a folder with a library's name is searched
    writeFile (sandbox / "amp.so", "");

    struct Case
    {
        std::string path;
        const char* format;
    };

    const Case cases[] {
        { "/usr/lib/vst3/Echo.vst3", "VST3" },
        { "/usr/lib/vst3/Echo.VST3/", "VST3" },
        { "/usr/lib/lv2/mda.lv2", "LV2" },
        { "/usr/lib/lv2/mda.lv2//", "LV2" },
        { (sandbox / "amp.so").string(), "LADSPA" },
        { "/nonexistent/amp.so", "LADSPA" },
        { (sandbox / "odd.so").string(), "" },
        { "/home/me/.lv2", "" },
        { "/home/me/.vst3", "" },
        { "/usr/lib", "" },
        { "plugins", "" },
        { "/", "" },
        { "", "" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (formatOfPath (c.path), c.format) << c.path;
}

TEST (FormatChoice, EachFormatsRunGetsItsPathsInTheOrderGiven)
{
    using Runs = std::vector<std::pair<std::string, std::vector<std::string>>>;

    struct Case
    {
        const char* label;
        std::vector<std::string> formats, paths;
        Runs runs;
        const char* error = "";
    };

    const Case cases[] {
        { "no paths: every format, its standard folders", linuxFormats, {}, { { "VST3", {} }, { "LV2", {} }, { "LADSPA", {} } } },
        { "folders go to every format", linuxFormats, { "/a", "/b" }, { { "VST3", { "/a", "/b" } }, { "LV2", { "/a", "/b" } }, { "LADSPA", { "/a", "/b" } } } },
        { "plug-ins to their own", linuxFormats, { "/x/A.lv2", "/a", "/x/B.vst3", "/nonexistent/c.so" },
          { { "VST3", { "/a", "/x/B.vst3" } }, { "LV2", { "/x/A.lv2", "/a" } }, { "LADSPA", { "/a", "/nonexistent/c.so" } } } },
        { "a format with no path has no run", linuxFormats, { "/x/A.lv2" }, { { "LV2", { "/x/A.lv2" } } } },
        { "the order of the formats asked", { "LADSPA", "VST3" }, { "/a" }, { { "LADSPA", { "/a" } }, { "VST3", { "/a" } } } },
        { "a plug-in of a format not asked", { "LADSPA" }, { "/a", "/x/A.lv2" }, {},
          "/x/A.lv2 is an LV2 bundle, and this run does not scan LV2 (see --format)" },
        { "a VST3 bundle not asked", { "LV2" }, { "/x/B.vst3" }, {}, "/x/B.vst3 is a VST3 bundle, and this run does not scan VST3 (see --format)" },
    };

    for (const auto& c : cases)
    {
        const auto result = pathsByFormat (c.formats, c.paths);
        Runs runs;
        for (const auto& r : result.runs)
            runs.push_back ({ r.format, r.paths });
        EXPECT_EQ (runs, c.runs) << c.label;
        EXPECT_EQ (result.usageError, c.error) << c.label;
    }
}

} // namespace
