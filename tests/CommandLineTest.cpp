// The command line: argument count, format lookup by exact name, extra arguments.

#include "Bundles.h"
#include "CommandLineCase.h"
#include "ExpectedReport.h"

#include <gtest/gtest.h>

namespace
{

// The exact standard error expected, with status 1, whenever the scanner gets fewer than two
// arguments, even if the one it gets is empty.
const std::string usageLine = "Usage: Brimvax_Scanner <format_name> <plugin_path>\n";
// Expected with status 2 when the format name is not matched exactly. The rows show the match is
// sensitive to case and to blanks at either end.
const std::string formatNotFound = "Format not found.\n";

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P (CommandLine, EndsWithStatusAndMessageAndNoReport)
{
    // Runs the real scanner with the row's arguments. expectEndedAs then checks the status and the
    // whole standard error, and requires empty standard output.
    expectEndedAs (GetParam(), runScanner (GetParam().args));
}

// A fixture bundle that scans cleanly, so that in these rows only the format name decides how the
// scanner ends.
const auto demo = fixtureBundle ("TapeEcho").string();

// "PathNotFoundIsSilent" expects status 3 and no message for a missing path under a known format.
// "UnknownNameBeforePath" shows that the format is checked before the path is looked at.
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
), commandLineCaseName);

// Arguments past the second, even ones that look like a format or an option, change neither the
// status nor the report.
TEST (CommandLineArguments, ExtraArgumentsAreIgnored)
{
    const auto plain = runScanner ({ "VST3", demo });
    const auto extra = runScanner ({ "VST3", demo, "AudioUnit", "--verbose", "" });

    // These are asserts, so a failed scan stops the test before the two reports are compared.
    ASSERT_EQ (plain.status, 0) << testing::PrintToString (plain);
    ASSERT_EQ (extra.status, 0) << testing::PrintToString (extra);
    EXPECT_EQ (extra.err, "");

    // Identical but for the moment each description was made.
    EXPECT_EQ (withoutInfoUpdateTimes (extra.out), withoutInfoUpdateTimes (plain.out));
}

} // namespace
