#pragma once

// The plug-in formats a run can scan, and what differs between them: the program that describes
// them, the folders they are installed in, and what one of their bundles is.

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace brimvax
{

// The formats of this platform, in the order faces list them: VST3, LV2 and LADSPA on Linux;
// VST3, AudioUnit and LV2 on macOS.
std::vector<std::string> formatsOfThisPlatform();

bool isFormatOfThisPlatform (const std::string& format);

// LV2 and LADSPA are described by brimvax-format-scanner, not Brimvax_Scanner, which registers
// VST3 and Audio Unit only.
bool usesFormatScanner (const std::string& format);

inline constexpr const char* formatScannerName = "brimvax-format-scanner";

// What the program that describes `format` prints on standard error, on a line of its own, when
// given fewer than two arguments.
const char* usageLineFor (const std::string& format);

// The format's standard folders, whether they exist or not: VST3's; for LV2 the folders of
// LV2_PATH when it names any (its absolute entries, and those starting with "~" for HOME), else ~/.lv2, /usr/local/lib/lv2, /usr/lib/lv2 and Debian's multiarch
// folder; for LADSPA the same with LADSPA_PATH and "ladspa". Audio Units have none.
std::vector<std::string> standardFoldersFor (const std::string& format);

// What a run's scanners of `format` get in their environment so that its plug-ins find their
// data where a host that searched the same folders would let them look (blop's oscillators find
// their wavetables beside their libraries through LADSPA_PATH): for LADSPA and LV2, LADSPA_PATH or
// LV2_PATH of `folders` (the folders the run was given, in order), then the standard folders, each
// once; an entry with a ':' in it cannot be one of the path's and is left out. Nothing for the
// other formats. The LV2 program reads only the bundles it is given, whatever LV2_PATH holds.
std::vector<std::string> searchPathEntriesFor (const std::string& format, const std::vector<std::string>& folders);

// The cache of `format` in a run given the cache file `given` (juce::File() for none): VST3 keeps
// the file given; another format the file beside it with "-FORMAT" before its extension, so that
// the formats of one run never share a cache or its lock; with none given, defaultCacheFileFor.
juce::File cacheFileFor (const std::string& format, const juce::File& given);

} // namespace brimvax
