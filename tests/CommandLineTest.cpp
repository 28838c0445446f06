// The command line: argument count, format lookup by exact name, extra arguments.

#include "Bundles.h"
#include "ExpectedReport.h"
#include "ScannerRun.h"

#include <gtest/gtest.h>

namespace
{

const std::string usageLine = "Usage: Brimvax_Scanner <format_name> <plugin_path>\n";
const std::string formatNotFound = "Format not found.\n";

struct CommandLineCase
{
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string err;
};

void PrintTo (const CommandLineCase& c, std::ostream* os) { *os << c.label; }

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P (CommandLine, EndsWithStatusAndMessageAndNoReport)
{
    const auto& c = GetParam();
    const auto outcome = runScanner (c.args);

    EXPECT_EQ (outcome.status, c.status) << testing::PrintToString (outcome);
    EXPECT_EQ (outcome.err, c.err);
    EXPECT_EQ (outcome.out, "");
}

const auto demo = fixtureBundle ("TapeEcho").string();

INSTANTIATE_TEST_SUITE_P (Table, CommandLine, testing::Values (
    CommandLineCase { "NoArgument",             {},                          1, usageLine },
    CommandLineCase { "OnlyFormatName",         { "VST3" },                  1, usageLine },
    CommandLineCase { "OnlyEmptyFormatName",    { "" },                      1, usageLine },
    CommandLineCase { "LowerCaseName",          { "vst3", demo },            2, formatNotFound },
    CommandLineCase { "LeadingBlank",           { " VST3", demo },           2, formatNotFound },
    CommandLineCase { "TrailingBlank",          { "VST3 ", demo },           2, formatNotFound },
    CommandLineCase { "EmptyName",              { "", demo },                2, formatNotFound },
    CommandLineCase { "UnknownName",            { "VST", demo },             2, formatNotFound },
    CommandLineCase { "LowerCaseAudioUnit",     { "audiounit", "AudioUnit:aufx,dely,appl" }, 2, formatNotFound },
    CommandLineCase { "PathNotFoundIsSilent",   { "VST3", "/nonexistent/Plug.vst3" },        3, "" },
    CommandLineCase { "UnknownNameBeforePath",  { "LV2", "/nonexistent/Plug.vst3" },         2, formatNotFound }
), [] (const auto& info) { return std::string (info.param.label); });

TEST (CommandLineArguments, ExtraArgumentsAreIgnored)
{
    const auto plain = runScanner ({ "VST3", demo });
    const auto extra = runScanner ({ "VST3", demo, "AudioUnit", "--verbose", "" });

    ASSERT_EQ (plain.status, 0) << testing::PrintToString (plain);
    ASSERT_EQ (extra.status, 0) << testing::PrintToString (extra);
    EXPECT_EQ (extra.err, "");

    // Identical but for the moment each description was made.
    EXPECT_EQ (withoutInfoUpdateTimes (extra.out), withoutInfoUpdateTimes (plain.out));
}

} // namespace
