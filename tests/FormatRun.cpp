/*
 * Test helpers that run the scanner and bare host executables under a controlled environment,
 * parse the framed XML reports they print, and prepare fixture paths and LV2 bundles on disk. The
 * two run wrappers build the environment through formatEnvironment unless the caller supplies one,
 * then hand off to runProgram. framedReports turns the captured output into one FramedReport per
 * marker block. comparablePlugins and linesOf reshape results for assertions, while the bundle
 * writers create manifest files under a caller-chosen directory.
 */
#include "FormatRun.h"

#include <juce_core/juce_core.h>

#include <fstream>
#include <sstream>

extern char** environ;

std::vector<std::string> formatEnvironment (const fs::path& home, const std::vector<std::string>& extra)
{
    std::vector<std::string> env;

    // environ is a null-terminated array, so the loop stops at the first null entry.
    for (auto** entry = environ; *entry != nullptr; ++entry)
    {
        const std::string variable (*entry);
        // An entry with no '=' makes find return npos, so the whole entry is taken as the name.
        const auto name = variable.substr (0, variable.find ('='));

        if (name != "HOME" && name != "LV2_PATH" && name != "LADSPA_PATH")
            env.push_back (variable);
    }

    // HOME is added only after the inherited one is filtered out, so this is the single HOME
    // unless extra also carries one.
    env.push_back ("HOME=" + home.string());
    env.insert (env.end(), extra.begin(), extra.end());
    return env;
}

static ScannerOutcome runWithHome (const std::string& program, const fs::path& home, const std::vector<std::string>& args, RunOptions options)
{
    // A caller-supplied environment is used unchanged, and home is then ignored.
    if (! options.environment)
        options.environment = formatEnvironment (home);

    return runProgram (program, args, options);
}

ScannerOutcome runFormatScanner (const fs::path& home, const std::vector<std::string>& args, RunOptions options)
{
    return runWithHome (FORMAT_SCANNER_PATH, home, args, std::move (options));
}

ScannerOutcome runBareFormatHost (const fs::path& home, const std::vector<std::string>& args, RunOptions options)
{
    return runWithHome (BARE_FORMAT_HOST_PATH, home, args, std::move (options));
}

std::vector<FramedReport> framedReports (const std::string& out)
{
    static const std::string start = "---BRIMVAX_SCANNER_RESULT_START---", end = "---BRIMVAX_SCANNER_RESULT_END---";
    std::vector<FramedReport> reports;
    std::istringstream lines (out);
    std::string line, xml;
    bool inside = false;

    while (std::getline (lines, line))
    {
        // The start marker only has to end the line, so other text may precede it on that line. A
        // second start before an end discards the partial XML.
        if (line.size() >= start.size() && line.compare (line.size() - start.size(), start.size(), start) == 0)
        {
            inside = true;
            xml.clear();
        }
        else if (inside && line == end)
        {
            // The end marker must fill the whole line. A block still open when the output ends
            // yields no report.
            inside = false;
            FramedReport report;

            // The report is still pushed when parsing fails or the root is not PluginList, just
            // without parsed being set here.
            if (const auto root = juce::XmlDocument::parse (juce::String::fromUTF8 (xml.c_str())); root != nullptr && root->hasTagName ("PluginList"))
            {
                report.parsed = true;
                report.path = root->getStringAttribute ("path").toStdString();
                report.error = root->getStringAttribute ("error").toStdString();

                for (auto* plugin : root->getChildWithTagNameIterator ("PLUGIN"))
                {
                    auto& attributes = report.plugins.emplace_back();

                    for (int i = 0; i < plugin->getNumAttributes(); ++i)
                        attributes[plugin->getAttributeName (i).toStdString()] = plugin->getAttributeValue (i).toStdString();
                }
            }

            reports.push_back (std::move (report));
        }
        else if (inside)
        {
            xml += line + "\n";
        }
    }

    return reports;
}

std::vector<std::map<std::string, std::string>> comparablePlugins (const FramedReport& report)
{
    // This works on a copy, so the report is untouched. infoUpdateTime is removed so that two
    // reports can be compared regardless of it.
    auto plugins = report.plugins;

    for (auto& plugin : plugins)
        plugin.erase ("infoUpdateTime");

    return plugins;
}

std::vector<std::string> linesOf (const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in (text);

    for (std::string line; std::getline (in, line);)
        lines.push_back (line);

    return lines;
}

fs::path lv2Fixture (const std::string& name)     { return fs::path (FIXTURE_DIR) / "lv2" / (name + ".lv2"); }
fs::path ladspaFixture (const std::string& name)  { return fs::path (FIXTURE_DIR) / "ladspa" / (name + ".so"); }
fs::path corpusLv2 (const std::string& name)      { return fs::path (CORPUS_DIR) / "usr/lib/lv2" / name; }
fs::path corpusLadspa (const std::string& name)   { return fs::path (CORPUS_DIR) / "usr/lib/ladspa" / name; }

fs::path writeLv2Bundle (const fs::path& bundle, const std::map<std::string, std::string>& files)
{
    fs::create_directories (bundle);

    // Existing files are overwritten. Binary mode writes the text byte for byte.
    for (const auto& [name, text] : files)
        std::ofstream (bundle / name, std::ios::binary) << text;

    return bundle;
}

fs::path makeHugeTurtleBundle (const fs::path& bundle, size_t nameBytes)
{
    fs::create_directories (bundle);
    std::ofstream manifest (bundle / "manifest.ttl", std::ios::binary);
    manifest << "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
                "@prefix lv2:  <http://lv2plug.in/ns/lv2core#> .\n\n"
                "<urn:brimvax:fixture:HugeTurtle> a lv2:Plugin ;\n    doap:name \"";
    // The name is written in 1 MiB chunks. For example, nameBytes of 2.5 MiB writes 1, 1, then 0.5
    // MiB, and 0 leaves the name empty.
    const std::string chunk (1 << 20, 'x');

    for (size_t written = 0; written < nameBytes; written += chunk.size())
        manifest.write (chunk.data(), (std::streamsize) std::min (chunk.size(), nameBytes - written));

    manifest << "\" .\n";
    return bundle;
}
