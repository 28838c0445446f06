#pragma once

// brimvax-format-scanner, and JUCE's own formats in a bare process, run as the host runs a
// scanner, and the reports that the format scanner writes read back.

#include "Bundles.h"
#include "ScannerRun.h"

#include <map>
#include <string>
#include <vector>

// The test's environment less the variables that name plug-in folders (LV2_PATH, LADSPA_PATH),
// with HOME at `home`, so that ~/.lv2 and ~/.ladspa are the test's, and `extra` ("NAME=value") added.
std::vector<std::string> formatEnvironment (const fs::path& home, const std::vector<std::string>& extra = {});

// brimvax-format-scanner with formatEnvironment (home) unless `options` has an environment.
ScannerOutcome runFormatScanner (const fs::path& home, const std::vector<std::string>& args, RunOptions options = {});

// bare_format_host FORMAT PATH... the same way.
ScannerOutcome runBareFormatHost (const fs::path& home, const std::vector<std::string>& args, RunOptions options = {});

struct FramedReport
{
    std::string path;                                          // the PluginList's path attribute
    std::string error;                                         // its error attribute (an LV2 bundle's Turtle error)
    std::vector<std::map<std::string, std::string>> plugins;   // each PLUGIN's attributes, decoded
    bool parsed = false;                                       // the XML between the markers parsed
};

// Every complete report on a standard output, in order.
std::vector<FramedReport> framedReports (const std::string& out);

// The plug-ins of a report without their infoUpdateTime, the time of the run, for comparing runs.
std::vector<std::map<std::string, std::string>> comparablePlugins (const FramedReport& report);

// The lines of a program's output, without their line ends.
std::vector<std::string> linesOf (const std::string& text);

// The LV2 fixture bundles and LADSPA fixture libraries, and the corpus's.
fs::path lv2Fixture (const std::string& name);
fs::path ladspaFixture (const std::string& name);
fs::path corpusLv2 (const std::string& name);
fs::path corpusLadspa (const std::string& name);

// An LV2 bundle at `bundle` holding the files given (name, Turtle text), manifest.ttl among them.
fs::path writeLv2Bundle (const fs::path& bundle, const std::map<std::string, std::string>& files);

// A bundle at `bundle` whose manifest declares one plug-in with a name `nameBytes` long: reading
// and describing it takes several times that in memory.
fs::path makeHugeTurtleBundle (const fs::path& bundle, size_t nameBytes);
