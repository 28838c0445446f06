#pragma once

// The states of the plug-ins of every format a manager lists: each format's are kept beside its
// own cache (PluginStates), and a plug-in's are those of its format.

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

#include <map>
#include <string>

namespace brimvax
{

class FormatStates
{
public:
    // The states beside each format's cache (format -> cache file), read without changing
    // anything; `warning` says what could not be read, of which format.
    static FormatStates load (const std::map<std::string, juce::File>& cacheFiles, std::string& warning);

    // A stamp of every format's states file, for noticing another program's change.
    static juce::int64 stampOf (const std::map<std::string, juce::File>& cacheFiles);

    // A format's states (none kept: every plug-in enabled, none a favourite).
    const PluginStates& of (const std::string& format) const;

    bool isEnabled (const juce::PluginDescription&) const;
    bool isFavourite (const juce::PluginDescription&) const;
    void show (const juce::PluginDescription&, bool enabled);
    void showFavourite (const juce::PluginDescription&, bool favourite);

    // The changes, each format's applied to its own file (PluginStates::apply); false, with
    // `error`, when one cannot be: the others are kept.
    static bool apply (const std::map<std::string, juce::File>& cacheFiles, const std::vector<PluginStates::Change>&, std::string& error);

private:
    std::map<std::string, PluginStates> byFormat;
};

} // namespace brimvax
