#pragma once

// Where brimvax-scan finds Brimvax_Scanner (or brimvax-format-scanner, which is installed beside
// it) when it is not told: beside itself, as in a build tree, or in ../lib/brimvax/ from its own
// folder, as installed (bin/brimvax-scan and lib/brimvax/Brimvax_Scanner under one prefix).

#include <juce_core/juce_core.h>

#include <string>

// The scanner named `scannerName` for the tool at `toolExecutable` (a symbolic link to the tool is
// followed first): the first of those two that exists, else the one beside it, so that the error
// names a path.
juce::File defaultScannerFor (const juce::File& toolExecutable, const juce::String& scannerName = "Brimvax_Scanner");

// This program's own file, as the system knows it: not argv[0], which is only a name when the
// program was found on the PATH.
juce::File thisExecutable();

// A path given on a command line: a relative one from the working folder.
juce::File fileGiven (const std::string& path);

// The scanner a tool runs: the one given with --scanner (`given`), else the default for this program.
juce::File scannerGiven (const std::string& given);

// The brimvax-format-scanner a tool runs for LV2 and LADSPA: the one beside the Brimvax_Scanner
// given with --scanner (`given`), as they are installed, else the default for this program.
juce::File formatScannerGiven (const std::string& given);
