#pragma once

// The Failures page: a row per bundle that gave no plug-in, with its outcome, reason and time,
// the facts of the selected one (and, on request, what it printed), and buttons to rescan the
// selected ones or all failed ones. It shows what the manager's state holds and hands what the
// user does to the component.

#include "brimvax_PluginManagerState.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace brimvax
{

class PluginManagerComponent;

class FailuresPage : public juce::Component,
                     private juce::TableListBoxModel
{
public:
    explicit FailuresPage (PluginManagerComponent&);
    ~FailuresPage() override;

    // The facts of the selected failure in the details box.
    void showDetails();

    juce::TableListBox table;
    juce::TextEditor details;
    juce::TextButton rescanSelectedButton { "Rescan selected" }, rescanAllFailedButton { "Rescan all failed" },
                     showOutputButton { "Show what it printed" };

    void resized() override;

private:
    int getNumRows() override;
    void paintRowBackground (juce::Graphics&, int row, int width, int height, bool selected) override;
    void paintCell (juce::Graphics&, int row, int column, int width, int height, bool selected) override;
    juce::String getCellTooltip (int row, int column) override;
    void sortOrderChanged (int column, bool ascending) override;
    void selectedRowsChanged (int) override;
    void returnKeyPressed (int) override;
    void cellClicked (int row, int column, const juce::MouseEvent&) override;

    PluginManagerComponent& owner;
};

} // namespace brimvax
