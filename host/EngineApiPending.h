#pragma once

// TEMPORARY, removed when the engine's brimvax_Formats.h is merged: the names this face uses from
// it, so that the command line builds and its VST3 path is tested before the engine lands.

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace brimvax
{

juce::File defaultCacheFileFor (const std::string& format);

inline std::vector<std::string> formatsOfThisPlatform()
{
   #if JUCE_MAC
    return { "VST3", "AudioUnit" };
   #else
    return { "VST3" };   // LV2 and LADSPA once the engine scans them
   #endif
}

inline bool usesFormatScanner (const std::string& format)   { return format == "LV2" || format == "LADSPA"; }

inline constexpr const char* formatScannerName = "brimvax-format-scanner";

inline juce::File cacheFileFor (const std::string& format, const juce::File& given)
{
    if (given == juce::File())
        return defaultCacheFileFor (format);

    if (format == "VST3")
        return given;

    return given.getSiblingFile (given.getFileNameWithoutExtension() + "-" + juce::String (format) + given.getFileExtension());
}

struct LibraryScanOptions;
inline void setFormatScanner (LibraryScanOptions&, const juce::File&) {}   // LibraryScanOptions::formatScanner

} // namespace brimvax
