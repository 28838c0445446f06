#pragma once

// The Plug-ins page: a row per plug-in type with its check box, sorted by any column, and the
// details of the selected one, to read or copy. It shows what the manager's state holds and
// hands what the user does (a click on a check box, a sort, a selection, Return) to the component.

#include "brimvax_PluginManagerState.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace brimvax
{

class PluginManagerComponent;

class PluginsPage : public juce::Component,
                    private juce::TableListBoxModel
{
public:
    explicit PluginsPage (PluginManagerComponent&);
    ~PluginsPage() override;

    juce::TableListBox table;

    // A note over the empty table for a first-time user: where it looked and what to do; an
    // empty text hides it.
    void showEmptyNote (const juce::String&);

    // The facts of the selected plug-in (the first one) in the details box.
    void showDetails();

    juce::TextEditor details;
    juce::TextButton copyButton { "Copy the details" };

    void resized() override;

private:
    int getNumRows() override;
    void paintRowBackground (juce::Graphics&, int row, int width, int height, bool selected) override;
    void paintCell (juce::Graphics&, int row, int column, int width, int height, bool selected) override;
    juce::Component* refreshComponentForCell (int row, int column, bool selected, juce::Component* existing) override;
    void selectedRowsChanged (int) override;
    void sortOrderChanged (int column, bool ascending) override;
    void returnKeyPressed (int) override;
    void cellClicked (int row, int column, const juce::MouseEvent&) override;
    juce::String getCellTooltip (int row, int column) override;

    PluginManagerComponent& owner;
    juce::Label emptyNote;
};

} // namespace brimvax
