#pragma once

// What a scan started by the folder watch found, in a line for the status: "2 new plug-ins:
// Tape Echo, Buses", the plug-ins updated, removed or failed beside it, the names cut short
// ("…") when they would not fit a line.

#include <brimvax_plugin_scanning/brimvax_plugin_scanning.h>

namespace brimvax
{

class WatchNews
{
public:
    // A finished scan of a bundle that the list held before (`wasListed`) or did not.
    void scanned (bool wasListed, const ScanResult&);

    // A bundle gone from the folders, with the types the list held of it.
    void removed (const std::vector<juce::PluginDescription>&);

    bool isEmpty() const { return added.empty() && updated.empty() && gone.empty() && failed == 0; }
    juce::String text() const;

    // The names of one kind take at most this many characters before they are cut short.
    static constexpr int maxNamesLength = 60;

private:
    std::vector<std::string> added, updated, gone;
    size_t failed = 0;
};

} // namespace brimvax
