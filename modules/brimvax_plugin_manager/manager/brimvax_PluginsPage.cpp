/*
 * Draws and drives the Plug-ins table from the manager's state. Every row count, cell and tooltip
 * is read through owner.getState() by shown index, so the table shows whatever filter and order
 * the state holds. Clicks on check boxes or stars, sorts, selections, Return and right clicks are
 * handed to the owning component, which changes the state. The page itself only paints and
 * refreshes its details box. The constructor sets the columns, marks Name ascending as the first
 * sort, and fills the details box once.
 */
namespace brimvax
{

PluginsPage::PluginsPage (PluginManagerComponent& o) : owner (o)
{
    auto& header = table.getHeader();
    header.addColumn ("On", (int) PluginColumn::enabled, 36, 36, 36, juce::TableHeaderComponent::notResizable | juce::TableHeaderComponent::sortable);
    // The star column, like the check-box column, is fixed and not resizable, so stretch-to-fit
    // shares width only among the text columns.
    header.addColumn (juce::String::fromUTF8 ("\xe2\x98\x85"), (int) PluginColumn::favourite, 28, 28, 28,
                      juce::TableHeaderComponent::notResizable | juce::TableHeaderComponent::sortable);
    header.addColumn ("Name", (int) PluginColumn::name, 200);
    header.addColumn ("Manufacturer", (int) PluginColumn::manufacturer, 150);
    header.addColumn ("Category", (int) PluginColumn::category, 110);
    header.addColumn ("Format", (int) PluginColumn::format, 60);
    header.addColumn ("Version", (int) PluginColumn::version, 70);
    header.addColumn ("File", (int) PluginColumn::file, 300);
    header.setSortColumnId ((int) PluginColumn::name, true);
    header.setStretchToFitActive (true);
    table.setModel (this);
    table.setMultipleSelectionEnabled (true);
    table.setTitle ("Plug-ins");
    addAndMakeVisible (table);
    emptyNote.setJustificationType (juce::Justification::centred);
    emptyNote.setTitle ("No plug-ins");
    addChildComponent (emptyNote);
    details.setMultiLine (true);
    details.setReadOnly (true);
    details.setTitle ("Details of the selected plug-in");
    addAndMakeVisible (details);
    copyButton.setTitle ("Copy the details of the selected plug-in");
    copyButton.setTooltip ("Copy the details of the selected plug-in (Ctrl+Shift+C)");
    copyButton.onClick = [this] { juce::SystemClipboard::copyTextToClipboard (details.getText()); };
    addAndMakeVisible (copyButton);
    // Fills the box before any selection exists, so it starts with the prompt rather than blank.
    showDetails();
}

void PluginsPage::showDetails()
{
    const auto& state = owner.getState();
    const auto selected = state.selectedShownRows();

    if (selected.empty())
    {
        details.setText ("Select a plug-in to see its details.", false);
        return;
    }

    // Several selected: how many, then the first one's details.
    const auto& row = state.shownRow (selected.front());
    // With three rows selected the box begins "3 plug-ins selected; the first of them:" and then
    // shows selected.front()'s facts; a single selection gets no prefix.
    const auto count = selected.size() > 1 ? withThousands (selected.size()) + " plug-ins selected; the first of them:\n\n" : juce::String();
    // timingOfFound may give null, which pluginDetailsText takes as "not known".
    details.setText (count + pluginDetailsText (row, state.timingOfFound (row.file)), false);
}

void PluginsPage::showEmptyNote (const juce::String& text)
{
    emptyNote.setText (text, juce::dontSendNotification);
    emptyNote.setVisible (text.isNotEmpty());
}

PluginsPage::~PluginsPage()
{
    table.setModel (nullptr);
}

void PluginsPage::resized()
{
    auto page = getLocalBounds();
    // The details strip is a third of the page's height, at most 150: a 600-pixel page gives 150,
    // a 300-pixel one 100.
    auto below = page.removeFromBottom (juce::jmin (150, page.getHeight() / 3));
    copyButton.setBounds (below.removeFromRight (copyButton.getBestWidthForHeight (28) + 12).removeFromTop (28).withTrimmedLeft (6));
    details.setBounds (below.withTrimmedTop (4));
    table.setBounds (page);
    // The note lies over the table's body below its header, inset by 24 so it reads as part of the
    // table.
    emptyNote.setBounds (page.withTrimmedTop (table.getHeaderHeight()).reduced (24));
}

int PluginsPage::getNumRows()
{
    return (int) owner.getState().numShown();
}

void PluginsPage::paintRowBackground (juce::Graphics& g, int row, int, int, bool selected)
{
    // Odd rows are striped; rowColoursFor picks a background that the row's text colours are
    // checked against.
    g.fillAll (rowColoursFor (getLookAndFeel(), row % 2 != 0, selected).background);
}

void PluginsPage::paintCell (juce::Graphics& g, int row, int column, int width, int height, bool selected)
{
    const auto& state = owner.getState();

    // The state can hold fewer rows than the table last asked for, so an index past numShown()
    // paints nothing.
    if (row < 0 || (size_t) row >= state.numShown())
        return;

    // A disabled row's text is dimmed, and slanted so that colour alone does not say it, but
    // stays readable on its background (the selection's too).
    const auto& r = state.shownRow ((size_t) row);
    const auto colours = rowColoursFor (getLookAndFeel(), row % 2 != 0, selected);
    g.setColour (r.enabled ? colours.text : colours.dimmed);
    // The font is 60% of the row's height and italic for a disabled row.
    const juce::Font font (juce::FontOptions ((float) height * 0.6f, r.enabled ? juce::Font::plain : juce::Font::italic));
    g.setFont (font);
    // A favourite's star, filled; a hollow one, dimmed, to click on.
    if (column == (int) PluginColumn::favourite)
    {
        g.setColour (r.favourite ? colours.star : colours.dimmed);
        g.setFont (juce::FontOptions ((float) height * 0.7f));
        g.drawText (juce::String::fromUTF8 (r.favourite ? "\xe2\x98\x85" : "\xe2\x98\x86"), 0, 0, width, height, juce::Justification::centred, false);
        return;
    }

    const auto text = cellText (r, (PluginColumn) column);
    // Only the file column is cut in the middle, keeping the bundle's name; other cells get
    // drawText's ellipsis. The 8 pixels are 4 of padding on each side.
    g.drawText (column == (int) PluginColumn::file ? cutInTheMiddle (text, font, (float) width - 8) : text,
                4, 0, width - 8, height, juce::Justification::centredLeft, true);
}

juce::Component* PluginsPage::refreshComponentForCell (int row, int column, bool, juce::Component* existing)
{
    const auto& state = owner.getState();

    // Only the enabled column has a component; any other cell, or a row beyond the state's, gets
    // its old component deleted.
    if (column != (int) PluginColumn::enabled || row < 0 || (size_t) row >= state.numShown())
    {
        delete existing;
        return nullptr;
    }

    // A box from an earlier refresh is reused; anything else is deleted and replaced.
    auto* box = dynamic_cast<juce::ToggleButton*> (existing);

    if (box == nullptr)
    {
        delete existing;
        box = new juce::ToggleButton();

        // The keyboard stays with the table: a clicked box that took it would take Return, meant
        // for the selected rows, for itself, and Tab would stop at every row's box.
        box->setWantsKeyboardFocus (false);
        box->setMouseClickGrabsKeyboardFocus (false);
    }

    const auto& r = state.shownRow ((size_t) row);
    box->setToggleState (r.enabled, juce::dontSendNotification);
    box->setTitle ((r.enabled ? "Disable " : "Enable ") + r.description.name);
    // The name is copied into the lambda, so the title stays right even after the state's rows
    // change. When onClick runs, the toggle state has already flipped, so `on` is the new wish.
    box->onClick = [this, box, row, name = r.description.name]
    {
        table.grabKeyboardFocus();
        const auto on = box->getToggleState();
        box->setTitle ((on ? "Disable " : "Enable ") + name);
        owner.setEnabledRows ({ (size_t) row }, on);   // last: the host's callback may delete the component
    };
    return box;
}

void PluginsPage::selectedRowsChanged (int)
{
    // The selection is recorded before the details are redrawn from it.
    owner.rememberPluginSelection();
    showDetails();
}

void PluginsPage::sortOrderChanged (int column, bool ascending)
{
    // The header's column ids are the PluginColumn values given to addColumn, so the cast is
    // direct.
    owner.sortRows ((PluginColumn) column, ascending);
}

void PluginsPage::returnKeyPressed (int)
{
    owner.rescanSelected();
}

void PluginsPage::cellClicked (int row, int column, const juce::MouseEvent& e)
{
    // A click on a star makes that plug-in a favourite, or no longer one.
    if (column == (int) PluginColumn::favourite && ! e.mods.isPopupMenu())
    {
        const auto& state = owner.getState();

        if (row >= 0 && (size_t) row < state.numShown())
            owner.setFavouriteRows ({ (size_t) row }, ! state.shownRow ((size_t) row).favourite);   // last

        return;
    }

    // A right click: the menu of the selection, which takes the row first if it is not in it.
    if (! e.mods.isPopupMenu())
        return;

    // The clicked row is selected first, so that the menu acts on it, while a click inside a
    // multiple selection keeps all of it.
    if (! table.isRowSelected (row))
        table.selectRow (row);

    owner.showRowMenu (e.getScreenPosition());
}

juce::String PluginsPage::getCellTooltip (int row, int column)
{
    const auto& state = owner.getState();

    if (row < 0 || (size_t) row >= state.numShown())
        return {};

    if (column == (int) PluginColumn::favourite)
        return state.shownRow ((size_t) row).favourite ? "A favourite: click, or Ctrl+D, to take it back" : "Mark as a favourite (click, or Ctrl+D)";

    // The tooltip is the whole cell text, which shows a path that paintCell cut in the middle.
    return cellText (state.shownRow ((size_t) row), (PluginColumn) column);
}

} // namespace brimvax
