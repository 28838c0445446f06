#pragma once

// The report that the scanner must write for a list of plug-in descriptions, built in the test
// from the values and the report's rules (markers, layout, wrapping, escaping), so that the
// scanner's bytes are checked against an expectation that does not come from the scanner.

#include "ScannerRun.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct ExpectedPlugin
{
    std::string name;
    std::optional<std::string> descriptiveName;   // written only when it differs from name
    std::string format = "VST3";
    std::string category, manufacturer, version, file;
    std::uint32_t uniqueId = 0;
    bool isInstrument = false;
    std::int64_t fileTime = 0, infoUpdateTime = 0;
    int numInputs = 0, numOutputs = 0;
    bool isShell = false, hasARAExtension = false;
    std::uint32_t uid = 0;
};

inline const std::string startMarker = "---BRIMVAX_SCANNER_RESULT_START---";
inline const std::string endMarker   = "---BRIMVAX_SCANNER_RESULT_END---";

// The whole standard output of a successful scan; with a `listPath`, the report of
// brimvax-format-scanner for that path, which names it on the PluginList.
std::string expectedReport (const std::vector<ExpectedPlugin>&, const std::string& listPath = {});

// An attribute value as the report writes it: UTF-8 in, pure ASCII out.
std::string escapedValue (const std::string& utf8);

// The values of every infoUpdateTime attribute in a report, in order.
std::vector<std::int64_t> infoUpdateTimes (const std::string& report);

// The report with every infoUpdateTime value left empty, for comparing two runs.
std::string withoutInfoUpdateTimes (const std::string& report);

// uid and uniqueId of a 16-byte class identifier given as 32 hexadecimal digits.
std::uint32_t uidOf (const std::string& cid);
std::uint32_t uniqueIdOf (const std::string& cid);

// Success when standard output holds exactly the report of `plugins` (for `listPath`, as
// expectedReport says), each infoUpdateTime lying within the run.
testing::AssertionResult hasReportOf (const ScannerOutcome&, std::vector<ExpectedPlugin> plugins, const std::string& listPath = {});

// The same, and the run ended with status 0 and nothing on standard error.
testing::AssertionResult isReportOf (const ScannerOutcome&, std::vector<ExpectedPlugin> plugins);

// The descriptions of the demo plug-in, the fixture TapeEcho, found at `file`.
std::vector<ExpectedPlugin> demoPlugins (const std::string& file, std::int64_t fileTime);
