/*
 * Shows the owner's failures as a table with a details box beneath, and passes sorting, selection,
 * rescans and the row menu back to the owner. Each paint, tooltip and details call reads rows from
 * owner.getState().failures() at that moment, so each one checks its index against the list's
 * current size. Selecting rows stores the selection with the owner, then rebuilds the details with
 * factsText, adding the printed output when the toggle is on.
 */
namespace brimvax
{

namespace
{

// Builds the details text from the file, outcome and detail, then every labelled fact that is not
// empty, the types, exit status, how the scan was stopped, the time taken and when it ran.
juce::String factsText (const FailureRow& row)
{
    const auto& f = row.failure;
    juce::String text;
    text << shownOf (row.file) << "\n\n" << outcomeInWords (f.outcome) << ": " << shownOf (f.detail) << "\n";

    const std::pair<const char*, const std::string*> facts[] = {
        { "Step", &f.facts.step }, { "Signal", &f.facts.fault }, { "Module", &f.facts.module },
        { "Function", &f.facts.function }, { "Exception", &f.facts.exception }, { "Waiting in", &f.facts.waitingIn } };

    for (const auto& [label, value] : facts)
        if (! value->empty())
            text << label << ": " << shownOf (*value) << "\n";

    // A binary that cannot load here: the types its module information names, which are not listed.
    if (! f.types.empty())
    {
        juce::StringArray types;

        for (const auto& t : f.types)
            types.add (shownOf (t));

        text << "Types: " << types.joinIntoString (", ") << "\n";
    }

    if (f.exitStatus)
        text << "Exit status: " << *f.exitStatus << "\n";

    // The host's own kill at a limit is said as such, not as the signal it sent.
    if (f.outcome == ScanOutcome::timedOut)
        text << "Stopped at the time limit\n";
    else if (f.outcome == ScanOutcome::outOfMemory)
        text << "Stopped at the memory limit\n";
    else if (f.signal)
        text << "Ended by signal " << *f.signal << " (" << juce::String (strsignal (*f.signal)) << ")\n";

    // Seconds with one decimal: 2.345 becomes "2.3".
    text << "Took " << juce::String (f.seconds, 1) << " s";

    // A zero scan time is left out rather than shown as a date.
    if (f.scannedAt != 0)
        text << ", scanned " << juce::Time (f.scannedAt).formatted ("%Y-%m-%d %H:%M:%S");

    return text << "\n";
}

} // namespace

FailuresPage::FailuresPage (PluginManagerComponent& o) : owner (o)
{
    auto& header = table.getHeader();
    header.addColumn ("Bundle", (int) FailureColumn::file, 180);
    header.addColumn ("Format", (int) FailureColumn::format, 70);
    header.addColumn ("Outcome", (int) FailureColumn::outcome, 170);
    header.addColumn ("Reason", (int) FailureColumn::reason, 420);
    header.addColumn ("Scanned", (int) FailureColumn::when, 130);
    table.setModel (this);
    table.setMultipleSelectionEnabled (true);
    table.setTitle ("Plug-ins that failed");
    details.setMultiLine (true);
    details.setReadOnly (true);
    details.setTitle ("Why the selected plug-in failed");
    // Each tooltip is the title followed by its key, as in "Rescan all failed plug-ins (Ctrl+R)".
    const std::tuple<juce::Button*, const char*, const char*> buttons[] = {
        { &rescanSelectedButton, "Rescan the selected failed plug-ins", "Return" },
        { &rescanAllFailedButton, "Rescan all failed plug-ins", "Ctrl+R" },
        { &showOutputButton, "Show what the selected plug-in printed", "Ctrl+O" } };

    for (const auto& [button, title, key] : buttons)
    {
        button->setTitle (title);
        button->setTooltip (juce::String (title) + " (" + key + ")");
    }

    rescanSelectedButton.onClick = [this] { owner.rescanSelected(); };
    rescanAllFailedButton.onClick = [this] { owner.rescanFailed(); };
    // The output button stays down as a toggle and showDetails reads its state, so a click only
    // has to rebuild the text.
    showOutputButton.setClickingTogglesState (true);
    showOutputButton.onClick = [this] { showDetails(); };

    for (auto* c : std::initializer_list<juce::Component*> { &table, &details, &rescanSelectedButton, &rescanAllFailedButton, &showOutputButton })
        addAndMakeVisible (c);
}

FailuresPage::~FailuresPage()
{
    // Detached first, so the table calls no model method on this page while the page's members are
    // torn down.
    table.setModel (nullptr);
}

void FailuresPage::resized()
{
    auto page = getLocalBounds();
    // A 32-pixel strip less 3 at top and bottom gives 26-pixel buttons, 140, 150 and 180 wide, the
    // last two starting 6 pixels after the one before.
    auto buttons = page.removeFromBottom (32).reduced (0, 3);
    rescanSelectedButton.setBounds (buttons.removeFromLeft (140));
    rescanAllFailedButton.setBounds (buttons.removeFromLeft (150).withTrimmedLeft (6));
    showOutputButton.setBounds (buttons.removeFromLeft (180).withTrimmedLeft (6));
    // The details take a third of what is left, at most 160: a 568-pixel page gives them 160, a
    // 300-pixel one 100.
    details.setBounds (page.removeFromBottom (juce::jmin (160, page.getHeight() / 3)));
    table.setBounds (page);

    // What the other columns leave goes to the reason, the longest text; the others keep the
    // widths they have (a user's too).
    auto& header = table.getHeader();
    const auto reason = (int) FailureColumn::reason;
    const auto others = header.getTotalWidth() - header.getColumnWidth (reason);
    // With 1000 visible pixels and the other four columns at their starting 550, the reason gets
    // 450; it never drops under 200.
    header.setColumnWidth (reason, juce::jmax (200, table.getVisibleRowWidth() - others));
}

void FailuresPage::showDetails()
{
    const auto& failures = owner.getState().failures();
    // The first selected row; -1 when nothing is selected, which clears the box, as does an index
    // past the end of the list.
    const auto selected = table.getSelectedRow();

    if (selected < 0 || (size_t) selected >= failures.size())
    {
        details.clear();
        return;
    }

    const auto& row = failures[(size_t) selected];
    auto text = factsText (row);

    if (showOutputButton.getToggleState())
    {
        // An empty tail shows as "(nothing)" rather than as a blank section.
        const auto printed = [] (const std::string& tail) { return tail.empty() ? juce::String ("(nothing)") : shownOf (tail, true); };
        text << "\nWhat it printed on standard output (the end):\n" << printed (row.failure.stdoutTail)
             << "\n\nWhat it printed on standard error (the end):\n" << printed (row.failure.stderrTail) << "\n";
    }

    details.setText (text, false);
}

int FailuresPage::getNumRows()
{
    return (int) owner.getState().failures().size();
}

void FailuresPage::paintRowBackground (juce::Graphics& g, int, int, int, bool selected)
{
    g.fillAll (rowColoursFor (getLookAndFeel(), false, selected).background);
}

void FailuresPage::paintCell (juce::Graphics& g, int row, int column, int width, int height, bool selected)
{
    const auto& failures = owner.getState().failures();

    // A row outside the current failures list draws nothing.
    if (row < 0 || (size_t) row >= failures.size())
        return;

    const auto& r = failures[(size_t) row];
    // The bundle cell shows the short name; its tooltip, from cellText, gives the full text.
    const auto text = column == (int) FailureColumn::file ? shortName (r.file) : cellText (r, (FailureColumn) column);
    const auto colours = rowColoursFor (getLookAndFeel(), false, selected);
    g.setColour (column == (int) FailureColumn::outcome ? colours.outcome : colours.text);
    // Text at 60 percent of the row height, inset 4 pixels on each side.
    g.setFont ((float) height * 0.6f);
    g.drawText (text, 4, 0, width - 8, height, juce::Justification::centredLeft, true);
}

juce::String FailuresPage::getCellTooltip (int row, int column)
{
    const auto& failures = owner.getState().failures();

    if (row < 0 || (size_t) row >= failures.size())
        return {};

    return cellText (failures[(size_t) row], (FailureColumn) column);
}

void FailuresPage::sortOrderChanged (int column, bool ascending)
{
    owner.sortFailures ((FailureColumn) column, ascending);
}

void FailuresPage::selectedRowsChanged (int)
{
    // The selection is stored with the owner before the details are rebuilt from it.
    owner.rememberFailureSelection();
    showDetails();
}

void FailuresPage::returnKeyPressed (int)
{
    owner.rescanSelected();
}

void FailuresPage::cellClicked (int row, int, const juce::MouseEvent& e)
{
    // A right click: the menu of the selection, which takes the row first if it is not in it.
    if (! e.mods.isPopupMenu())
        return;

    // A right click outside the selection replaces it with that row, so the menu acts on the row
    // clicked; inside the selection, the whole selection is kept.
    if (! table.isRowSelected (row))
        table.selectRow (row);

    owner.showRowMenu (e.getScreenPosition());
}

} // namespace brimvax
