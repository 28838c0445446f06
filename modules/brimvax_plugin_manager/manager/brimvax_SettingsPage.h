#pragma once

// The Settings page: where to look for plug-ins, how many scans at once, and the limits of each.
// It edits the component's options and keeps the folders through the component's settings.

#include "brimvax_TextField.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace brimvax
{

class PluginManagerComponent;

class SettingsPage : public juce::Component,
                     private juce::ListBoxModel
{
public:
    explicit SettingsPage (PluginManagerComponent&);
    ~SettingsPage() override;

    // Shows the options as they are.
    void refresh();

    // Takes the three values as typed; false, keeping the values before and saying why in the
    // status line, when one is out of range.
    bool apply();

    void resized() override;

private:
    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics&, int width, int height, bool selected) override;
    void deleteKeyPressed (int) override;
    void add();
    void remove();

    PluginManagerComponent& owner;
    juce::Label foldersLabel, jobsLabel, timeoutLabel, memoryLabel;
    juce::ListBox folderList;
    TextField newFolder, jobs, timeout, memory;
    juce::TextButton addButton { "Add" }, removeButton { "Remove" };
};

} // namespace brimvax
