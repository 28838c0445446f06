#pragma once

// What brimvax-diagnose prints, whichever format's steps it takes: its facts, one a line, fields
// separated by tabs, on the descriptor that was standard output when it started; and, with the
// fault handlers installed, what ends the process (a fatal signal, an uncaught exception).

#include <initializer_list>
#include <string>
#include <string_view>

namespace diagnoseOutput
{

// Keeps standard output for the facts and makes descriptor 1 standard error, before any of the
// plug-in's code runs, so that its text cannot pass for a fact. False when that failed.
bool moveStandardOutputAside();

// Prints one fact, each field one bounded line; ends the process with status 4 when the facts
// can no longer be written.
void fact (std::initializer_list<std::string_view> fields);

// The plug-in's binary, as given to dlopen: where a fault or a throw elsewhere is followed back to.
void setBinary (const std::string& path);

// Prints, on the way out, a fatal signal's number, address and place (and the innermost frame
// in the binary), or an uncaught exception's type and what().
void installFaultHandlers();

} // namespace diagnoseOutput
