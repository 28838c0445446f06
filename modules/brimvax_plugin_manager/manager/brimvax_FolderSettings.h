#pragma once

// The folders a manager searches, kept in its settings as two lists, so that the standard
// folders stay listed beside the ones a user adds, and each can be removed on its own: the
// folders the user added ("folders", one a line) and the standard folders the user removed
// ("removedStandardFolders"). Each change is applied to what the settings file holds at that
// moment (read again, changed, saved at once), so that two programs sharing it keep each other's.

#include <juce_data_structures/juce_data_structures.h>

#include <optional>
#include <string>
#include <vector>

namespace brimvax
{

struct FolderSettings
{
    // The standard folders not removed, then the folders added.
    static std::vector<std::string> foldersOf (juce::PropertySet&, const std::vector<std::string>& standard);

    static void add (juce::PropertySet&, const std::string& folder, const std::vector<std::string>& standard);
    static void remove (juce::PropertySet&, const std::string& folder, const std::vector<std::string>& standard);
};

} // namespace brimvax
