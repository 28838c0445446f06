#pragma once

// The engine's names for its formats, for as long as the engine this module is built with has
// VST3 alone: the manager is written against them.

namespace brimvax
{

inline std::vector<std::string> formatsOfThisPlatform() { return { "VST3" }; }
inline bool usesFormatScanner (const std::string& format) { return format == "LV2" || format == "LADSPA"; }

inline std::vector<std::string> standardFoldersFor (const std::string& format)
{
    return format == "VST3" ? standardVst3Folders() : std::vector<std::string>();
}

inline juce::File cacheFileFor (const std::string& format, const juce::File& given)
{
    if (given == juce::File())
        return defaultCacheFileFor (format);

    if (format == "VST3")
        return given;

    return given.getSiblingFile (given.getFileNameWithoutExtension() + "-" + juce::String (format) + given.getFileExtension());
}

} // namespace brimvax
