#pragma once

// The Settings page: where to look for plug-ins of each format, how many scans at once, the limits of each, and
// whether to scan at start. It edits the component's options and keeps them in the component's
// settings file (a change is made here at once, and saved on the component's worker thread,
// merged with what the file holds then); what cannot be kept is said on the page.

#include "brimvax_ManagerSettings.h"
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

    // Takes the three values as typed, and keeps them when they changed; false, keeping the
    // values before and saying why in the status line, when one is out of range.
    bool apply();

    // Whether the settings say to scan for new or changed plug-ins at start (by default, yes).
    bool scansAtStart() const { return kept.scanAtStart.value_or (true); }

    // Why the settings are not (all) kept, or what of the file could not be used; empty when all is well.
    juce::String getProblem() const { return problem; }

    // The height its controls need, with room for a few folders: a shorter window scrolls it.
    int neededHeight() const { return 8 + 24 + 4 * 22 + 32 + (question.isVisible() ? 64 : 0) + 3 * 30 + 30 + 44 + 8; }

    juce::ListBox& folders() { return folderList; }

    void resized() override;

private:
    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics&, int width, int height, bool selected) override;
    void deleteKeyPressed (int) override;
    void load();
    void add();
    void addFolder (const std::string& format, const std::string&);
    std::vector<std::pair<std::string, std::string>> entries() const;   // the list's rows: format and folder (format empty: every one)
    void showFolders();                // each format's folders as the settings give them
    void remove();
    void browse();
    void ask (const juce::String& question, const std::string& folder);
    void keep (std::function<void (ManagerSettings&)> change);
    void showNote();

    PluginManagerComponent& owner;
    ManagerSettings kept;              // as last read or saved, with the changes made here
    bool foldersForThisRun = false;    // given by the host (the command line's PATHs): not kept
    juce::String problem;
    int savesPending = 0;

    juce::Label foldersLabel, jobsLabel, timeoutLabel, memoryLabel, note, question;
    juce::Label limitProblem;            // beside the limit typed out of range, which keeps what was typed
    juce::TextEditor* badLimit = nullptr;
    juce::ListBox folderList;
    TextField newFolder, jobs, timeout, memory;
    juce::TextButton addButton { "Add" }, removeButton { "Remove" }, browseButton { "Browse..." },
                     addAnywayButton { "Add anyway" }, dontAddButton { "Don't add" };
    juce::ToggleButton scanAtStart { "Scan for new or changed plug-ins at start" };
    std::string askedFolder, askedFormat;   // waiting for an answer to `question`
    juce::ComboBox formatBox;          // the format a folder is added for
    std::unique_ptr<juce::FileChooser> chooser;
};

} // namespace brimvax
