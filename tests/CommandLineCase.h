#pragma once

// A row of a table of command lines, for Brimvax_Scanner and brimvax-format-scanner alike: the
// arguments, and the exit status and standard error the program must end with, with nothing on
// standard output.

#include "ScannerRun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct CommandLineCase
{
    const char* label;
    std::vector<std::string> args;
    int status;
    std::string err;
};

inline void PrintTo (const CommandLineCase& c, std::ostream* os) { *os << c.label; }

inline void expectEndedAs (const CommandLineCase& c, const ScannerOutcome& outcome)
{
    EXPECT_EQ (outcome.status, c.status) << testing::PrintToString (outcome);
    EXPECT_EQ (outcome.err, c.err);
    EXPECT_EQ (outcome.out, "");
}

inline std::string commandLineCaseName (const testing::TestParamInfo<CommandLineCase>& info)
{
    return info.param.label;
}
