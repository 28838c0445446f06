#pragma once

// The file that keeps a manager's settings: read without changing anything, and changed by
// read-modify-write under a lock of its own (FILE.lock), so that two windows or programs sharing
// it keep each other's changes. A file that cannot be read, that is not settings or that a newer
// version wrote is left as it is: a change is then not kept, and says why. Blocks on the disk
// (and for a few seconds at most on another program's lock): for a worker thread.

#include "brimvax_ManagerSettings.h"

#include <functional>

namespace brimvax
{

// The settings file of the plug-in manager app: $XDG_CONFIG_HOME/brimvax/plugins.settings, else
// ~/.config/brimvax/plugins.settings (~/Library/Application Support/Brimvax/plugins.settings on
// macOS).
juce::File defaultManagerSettingsFile();

struct SettingsFile
{
    // What the file holds; a missing file holds nothing yet. `problem` is a whole sentence
    // naming the file.
    static ManagerSettings::Read load (const juce::File&);

    struct Kept
    {
        bool kept = false;
        ManagerSettings settings;   // what the file holds now, with the change (when not kept: what was read, with it)
        std::string problem;        // why the change is not kept, or what could not be used of the file
    };

    // Applies `change` to what the file holds at this moment and writes the result whole.
    static Kept change (const juce::File&, const std::function<void (ManagerSettings&)>& change);
};

} // namespace brimvax
