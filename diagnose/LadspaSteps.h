#pragma once

// brimvax-diagnose's LADSPA mode: the calls a scan of a LADSPA library makes, taken one at a time,
// each printed as it begins (see BrimvaxDiagnose.cpp for the lines).

#include <string>

// Takes the steps JUCE's LADSPA format and brimvax-format-scanner take on `library`: with
// `allSteps`, every one of them up to the last dlclose; else only those that decide what the
// scan finds (ladspa_descriptor and instantiate), nothing of the plug-ins torn down.
void takeLadspaSteps (const std::string& library, bool allSteps);
