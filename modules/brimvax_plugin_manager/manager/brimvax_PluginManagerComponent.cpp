namespace brimvax
{

namespace
{

// The key of the folders in the settings: one folder a line.
constexpr const char* foldersKey = "folders";

juce::String textOf (const std::string& bytes) { return juce::String::fromUTF8 (bytes.c_str(), (int) bytes.size()); }

// Text a plug-in chose, with what would hide or reorder it shown as escapes.
juce::String shownOf (const std::string& bytes, bool keepLineBreaks = false) { return textOf (visibleText (bytes, keepLineBreaks)); }

juce::String shortName (const std::string& file)
{
    return juce::File::createFileWithoutCheckingPath (shownOf (file)).getFileName();
}

juce::String factsText (const FailureRow& row)
{
    const auto& f = row.failure;
    juce::String text;
    text << shownOf (row.file) << "\n\n" << nameOf (f.outcome) << ": " << shownOf (f.detail) << "\n";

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
            types.add (textOf (t));

        text << "Types: " << types.joinIntoString (", ") << "\n";
    }

    if (f.exitStatus)
        text << "Exit status: " << *f.exitStatus << "\n";

    if (f.signal)
        text << "Signal number: " << *f.signal << "\n";

    text << "Took " << juce::String (f.seconds, 1) << " s";

    if (f.scannedAt != 0)
        text << ", scanned " << juce::Time (f.scannedAt).formatted ("%Y-%m-%d %H:%M:%S");

    return text << "\n";
}

} // namespace

//==============================================================================
class PluginManagerComponent::PluginTableModel : public juce::TableListBoxModel
{
public:
    explicit PluginTableModel (PluginManagerComponent& o) : owner (o) {}

    int getNumRows() override { return (int) owner.shown.size(); }

    void paintRowBackground (juce::Graphics& g, int row, int, int, bool selected) override
    {
        const auto& lf = owner.getLookAndFeel();
        g.fillAll (selected ? lf.findColour (juce::TextEditor::highlightColourId)
                            : lf.findColour (juce::ListBox::backgroundColourId).interpolatedWith (juce::Colours::grey, row % 2 ? 0.06f : 0.0f));
    }

    void paintCell (juce::Graphics& g, int row, int column, int width, int height, bool) override
    {
        if (row < 0 || (size_t) row >= owner.shown.size())
            return;

        const auto& r = owner.rows[owner.shown[(size_t) row]];
        g.setColour (owner.getLookAndFeel().findColour (juce::ListBox::textColourId).withAlpha (r.enabled ? 1.0f : 0.5f));
        g.setFont ((float) height * 0.6f);
        g.drawText (cellText (r, (PluginColumn) column), 4, 0, width - 8, height, juce::Justification::centredLeft, true);
    }

    juce::Component* refreshComponentForCell (int row, int column, bool, juce::Component* existing) override
    {
        if (column != (int) PluginColumn::enabled || row < 0 || (size_t) row >= owner.shown.size())
        {
            delete existing;
            return nullptr;
        }

        auto* box = dynamic_cast<juce::ToggleButton*> (existing);

        if (box == nullptr)
        {
            delete existing;
            box = new juce::ToggleButton();
        }

        const auto& r = owner.rows[owner.shown[(size_t) row]];
        box->setToggleState (r.enabled, juce::dontSendNotification);
        box->setTitle ((r.enabled ? "Disable " : "Enable ") + r.description.name);
        box->onClick = [this, box, row]
        {
            owner.setEnabled ((size_t) row, box->getToggleState());
            box->setTitle ((box->getToggleState() ? "Disable " : "Enable ") + owner.rows[owner.shown[(size_t) row]].description.name);
        };
        return box;
    }

    void selectedRowsChanged (int) override { owner.rememberPluginSelection(); }

    void sortOrderChanged (int column, bool ascending) override
    {
        owner.sortColumn = (PluginColumn) column;
        owner.sortAscending = ascending;
        owner.rowsChanged();
    }

    void returnKeyPressed (int) override { owner.rescanSelected(); }

    juce::String getCellTooltip (int row, int column) override
    {
        if (row < 0 || (size_t) row >= owner.shown.size())
            return {};

        return cellText (owner.rows[owner.shown[(size_t) row]], (PluginColumn) column);
    }

private:
    PluginManagerComponent& owner;
};

//==============================================================================
class PluginManagerComponent::FailureTableModel : public juce::TableListBoxModel
{
public:
    explicit FailureTableModel (PluginManagerComponent& o) : owner (o) {}

    int getNumRows() override { return (int) owner.failureRows.size(); }

    void paintRowBackground (juce::Graphics& g, int, int, int, bool selected) override
    {
        g.fillAll (selected ? owner.getLookAndFeel().findColour (juce::TextEditor::highlightColourId)
                            : owner.getLookAndFeel().findColour (juce::ListBox::backgroundColourId));
    }

    void paintCell (juce::Graphics& g, int row, int column, int width, int height, bool) override
    {
        if (row < 0 || (size_t) row >= owner.failureRows.size())
            return;

        const auto& r = owner.failureRows[(size_t) row];
        const auto text = column == (int) FailureColumn::file ? shortName (r.file) : cellText (r, (FailureColumn) column);
        g.setColour (column == (int) FailureColumn::outcome ? juce::Colours::orangered
                                                            : owner.getLookAndFeel().findColour (juce::ListBox::textColourId));
        g.setFont ((float) height * 0.6f);
        g.drawText (text, 4, 0, width - 8, height, juce::Justification::centredLeft, true);
    }

    juce::String getCellTooltip (int row, int column) override
    {
        if (row < 0 || (size_t) row >= owner.failureRows.size())
            return {};

        return cellText (owner.failureRows[(size_t) row], (FailureColumn) column);
    }

    void sortOrderChanged (int column, bool ascending) override
    {
        owner.failureSortColumn = (FailureColumn) column;
        owner.failureSortAscending = ascending;
        owner.setFailureRows (std::move (owner.failureRows));
    }

    void selectedRowsChanged (int) override
    {
        owner.rememberFailureSelection();
        owner.showFailureDetails();
    }
    void returnKeyPressed (int) override { owner.rescanSelected(); }

private:
    PluginManagerComponent& owner;
};

//==============================================================================
// One line per running scan: the bundle, how long it has run, and a Skip button.
class PluginManagerComponent::JobLines : public juce::Component
{
public:
    explicit JobLines (PluginManagerComponent& o) : owner (o) {}

    void update()
    {
        const auto now = juce::Time::getMillisecondCounter();
        size_t i = 0;

        for (const auto& [file, began] : owner.running)
        {
            if (i == lines.size())
            {
                lines.push_back (std::make_unique<Line>());
                addAndMakeVisible (lines.back()->label);
                addAndMakeVisible (lines.back()->skip);
            }

            auto& line = *lines[i++];
            const auto name = shortName (file);
            line.label.setText (name + " (" + juce::String ((now - began) / 1000) + " s)", juce::dontSendNotification);

            if (line.file != file)
            {
                line.file = file;
                line.skip.setTitle ("Skip " + name);
                line.skip.onClick = [this, f = file] { owner.skip (f); };
            }
        }

        lines.resize (i);
        resized();
    }

    void resized() override
    {
        int y = 0;

        for (auto& line : lines)
        {
            line->skip.setBounds (getWidth() - 64, y + 1, 60, lineHeight - 2);
            line->label.setBounds (0, y, getWidth() - 70, lineHeight);
            y += lineHeight;
        }
    }

    int wantedHeight() const { return (int) lines.size() * lineHeight; }

    static constexpr int lineHeight = 24;

private:
    struct Line
    {
        std::string file;
        juce::Label label;
        juce::TextButton skip { "Skip" };
    };

    PluginManagerComponent& owner;
    std::vector<std::unique_ptr<Line>> lines;
};

//==============================================================================
// Where to look for plug-ins, how many scans at once, and the limits of each.
class PluginManagerComponent::SettingsPanel : public juce::Component,
                                              private juce::ListBoxModel
{
public:
    explicit SettingsPanel (PluginManagerComponent& o) : owner (o)
    {
        folderList.setModel (this);
        folderList.setTitle ("Folders to search");
        newFolder.setTitle ("Folder to add");
        newFolder.setTextToShowWhenEmpty ("A folder to add, e.g. ~/.vst3", juce::Colours::grey);
        newFolder.onReturnKey = [this] { add(); };
        addButton.onClick = [this] { add(); };
        removeButton.onClick = [this] { remove(); };
        addButton.setTitle ("Add folder");
        removeButton.setTitle ("Remove the selected folder");

        jobs.setInputRestrictions (3, "0123456789");
        timeout.setInputRestrictions (8, "0123456789.");
        memory.setInputRestrictions (7, "0123456789");

        for (auto* e : { &jobs, &timeout, &memory })
        {
            e->onFocusLost = [this] { apply(); };
            e->onReturnKey = [this] { apply(); };
        }

        jobs.setTitle ("Scans at once");
        timeout.setTitle ("Time limit per plug-in, in seconds");
        memory.setTitle ("Memory limit per plug-in, in MiB");
        jobsLabel.setText ("Scans at once", juce::dontSendNotification);
        timeoutLabel.setText ("Time limit (s)", juce::dontSendNotification);
        memoryLabel.setText ("Memory limit (MiB)", juce::dontSendNotification);
        foldersLabel.setText ("Folders to search", juce::dontSendNotification);

        for (auto* c : std::initializer_list<juce::Component*> { &foldersLabel, &folderList, &newFolder, &addButton, &removeButton,
                                                                 &jobsLabel, &jobs, &timeoutLabel, &timeout, &memoryLabel, &memory })
            addAndMakeVisible (c);

        refresh();
    }

    void refresh()
    {
        const auto& o = owner.options;
        jobs.setText (juce::String (o.jobs), false);
        timeout.setText (juce::String (o.timeoutSeconds), false);
        memory.setText (juce::String (o.memoryLimitBytes >> 20), false);
        folderList.updateContent();
        folderList.repaint();
    }

    void resized() override
    {
        auto r = getLocalBounds().reduced (8);
        foldersLabel.setBounds (r.removeFromTop (24));
        auto limits = r.removeFromBottom (3 * 30);
        auto adding = r.removeFromBottom (32).withTrimmedTop (4);
        folderList.setBounds (r);
        removeButton.setBounds (adding.removeFromRight (110));
        addButton.setBounds (adding.removeFromRight (70).withTrimmedRight (6));
        newFolder.setBounds (adding.withTrimmedRight (6));

        for (auto [label, editor] : { std::pair { &jobsLabel, &jobs }, { &timeoutLabel, &timeout }, { &memoryLabel, &memory } })
        {
            auto line = limits.removeFromTop (30).reduced (0, 3);
            label->setBounds (line.removeFromLeft (160));
            editor->setBounds (line.removeFromLeft (100));
        }
    }

private:
    int getNumRows() override { return (int) owner.options.folders.size(); }

    void paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected) override
    {
        if (row < 0 || (size_t) row >= owner.options.folders.size())
            return;

        if (selected)
            g.fillAll (findColour (juce::TextEditor::highlightColourId));

        g.setColour (findColour (juce::ListBox::textColourId));
        g.drawText (textOf (owner.options.folders[(size_t) row]), 4, 0, width - 8, height, juce::Justification::centredLeft, true);
    }

    void deleteKeyPressed (int) override { remove(); }

    void add()
    {
        auto text = newFolder.getText().trim();

        if (text.startsWith ("~/"))
            text = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName() + text.substring (1);

        if (text.isEmpty())
            return;

        const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (text);

        if (! folder.isDirectory())
        {
            owner.setStatus ("Not a folder: " + folder.getFullPathName());
            return;
        }

        auto& folders = owner.options.folders;
        const auto path = folder.getFullPathName().toStdString();

        if (std::find (folders.begin(), folders.end(), path) == folders.end())
            folders.push_back (path);

        newFolder.clear();
        owner.saveSettings();
        refresh();
    }

    void remove()
    {
        const auto row = folderList.getSelectedRow();
        auto& folders = owner.options.folders;

        if (row < 0 || (size_t) row >= folders.size())
            return;

        folders.erase (folders.begin() + row);
        owner.saveSettings();
        refresh();
    }

public:
    // Takes the three values as typed; false, keeping the values before and saying why in the
    // status line, when one is out of range.
    bool apply()
    {
        auto& o = owner.options;
        const auto n = jobs.getText().getIntValue();
        const auto seconds = timeout.getText().getDoubleValue();
        const auto mebibytes = memory.getText().getLargeIntValue();
        juce::String problem;

        if (n < 1 || n > 256)
            problem = "Scans at once takes a whole number from 1 to 256.";
        else if (! (seconds >= 1 && seconds <= 86400))
            problem = "The time limit takes a number of seconds from 1 to 86400.";
        else if (mebibytes != 0 && mebibytes < 64)
            problem = "The memory limit takes a number of MiB of at least 64, or 0 for none.";

        if (problem.isNotEmpty())
        {
            owner.setStatus (problem);
            refresh();
            return false;
        }

        o.jobs = n;
        o.timeoutSeconds = seconds;
        o.memoryLimitBytes = mebibytes << 20;
        refresh();
        return true;
    }

private:

    PluginManagerComponent& owner;
    juce::Label foldersLabel, jobsLabel, timeoutLabel, memoryLabel;
    juce::ListBox folderList;
    juce::TextEditor newFolder, jobs, timeout, memory;
    juce::TextButton addButton { "Add" }, removeButton { "Remove" };
};

//==============================================================================
PluginManagerComponent::PluginManagerComponent (Options o)
    : options (std::move (o)),
      pluginModel (std::make_unique<PluginTableModel> (*this)),
      failureModel (std::make_unique<FailureTableModel> (*this)),
      jobLines (std::make_unique<JobLines> (*this))
{
    if (options.cacheFile == juce::File())
        options.cacheFile = defaultCacheFileFor (options.format);

    setTitle ("Plug-in manager");
    setWantsKeyboardFocus (true);
    loadSettings();

    const std::pair<juce::TextButton*, const char*> buttons[] = {
        { &scanButton, "Scan for new or changed plug-ins (F5)" }, { &rescanSelectedButton, "Rescan the selected plug-ins" },
        { &rescanFailedButton, "Rescan the plug-ins that failed" }, { &rescanAllButton, "Rescan every plug-in" },
        { &cancelButton, "Cancel the scan (Escape)" } };

    for (auto [button, title] : buttons)
    {
        button->setTitle (title);
        button->setTooltip (title);
        addAndMakeVisible (button);
    }

    scanButton.onClick = [this] { scanNewOrChanged(); };
    rescanSelectedButton.onClick = [this] { rescanSelected(); };
    rescanFailedButton.onClick = [this] { rescanFailed(); };
    rescanAllButton.onClick = [this] { rescanEverything(); };
    cancelButton.onClick = [this] { cancelScan(); };

    search.setTitle ("Search plug-ins");
    search.setTextToShowWhenEmpty ("Search name, manufacturer, category or file (Ctrl+F)", juce::Colours::grey);
    search.onTextChange = [this] { refilter(); };
    search.onEscapeKey = [this] { if (isScanning()) cancelScan(); else search.clear(), refilter(); };
    addAndMakeVisible (search);
    countLabel.setTitle ("Number of plug-ins shown");
    countLabel.setJustificationType (juce::Justification::centredRight);
    addAndMakeVisible (countLabel);
    statusLabel.setTitle ("Scan status");
    addAndMakeVisible (statusLabel);

    auto& header = pluginTable.getHeader();
    header.addColumn ("On", (int) PluginColumn::enabled, 36, 36, 36, juce::TableHeaderComponent::notResizable | juce::TableHeaderComponent::sortable);
    header.addColumn ("Name", (int) PluginColumn::name, 200);
    header.addColumn ("Manufacturer", (int) PluginColumn::manufacturer, 150);
    header.addColumn ("Category", (int) PluginColumn::category, 110);
    header.addColumn ("Format", (int) PluginColumn::format, 60);
    header.addColumn ("Version", (int) PluginColumn::version, 70);
    header.addColumn ("File", (int) PluginColumn::file, 300);
    header.setSortColumnId ((int) PluginColumn::name, true);
    header.setStretchToFitActive (true);
    pluginTable.setModel (pluginModel.get());
    pluginTable.setMultipleSelectionEnabled (true);
    pluginTable.setTitle ("Plug-ins");

    auto& failureHeader = failureTable.getHeader();
    failureHeader.addColumn ("Bundle", (int) FailureColumn::file, 180);
    failureHeader.addColumn ("Outcome", (int) FailureColumn::outcome, 100);
    failureHeader.addColumn ("Reason", (int) FailureColumn::reason, 420);
    failureHeader.addColumn ("Scanned", (int) FailureColumn::when, 130);
    failureHeader.setStretchToFitActive (true);
    failureTable.setModel (failureModel.get());
    failureTable.setMultipleSelectionEnabled (true);
    failureTable.setTitle ("Plug-ins that failed");
    failureDetails.setMultiLine (true);
    failureDetails.setReadOnly (true);
    failureDetails.setTitle ("Why the selected plug-in failed");
    rescanFailureButton.setTitle ("Rescan the selected failed plug-ins");
    rescanAllFailedButton.setTitle ("Rescan all failed plug-ins");
    showOutputButton.setTitle ("Show what the selected plug-in printed");
    rescanFailureButton.onClick = [this] { rescanSelected(); };
    rescanAllFailedButton.onClick = [this] { rescanFailed(); };
    showOutputButton.setClickingTogglesState (true);
    showOutputButton.onClick = [this] { showFailureDetails(); };

    for (auto* c : std::initializer_list<juce::Component*> { &failureTable, &failureDetails, &rescanFailureButton, &rescanAllFailedButton, &showOutputButton })
        failuresPage.addAndMakeVisible (c);

    settingsPanel = std::make_unique<SettingsPanel> (*this);
    const auto tabColour = getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
    tabs.addTab ("Plug-ins", tabColour, &pluginTable, false);
    tabs.addTab ("Failures", tabColour, &failuresPage, false);
    tabs.addTab ("Settings", tabColour, settingsPanel.get(), false);
    addAndMakeVisible (tabs);

    progressBar.setTitle ("Scan progress");
    addChildComponent (progressBar);
    addAndMakeVisible (*jobLines);

    reloadCache();
    startTimer (100);
}

PluginManagerComponent::~PluginManagerComponent()
{
    stopTimer();
    scan.stop();
}

//==============================================================================
void PluginManagerComponent::loadSettings()
{
    if (options.settings == nullptr)
        return;

    if (options.folders.empty())
        for (const auto& f : juce::StringArray::fromLines (options.settings->getValue (foldersKey)))
            if (f.isNotEmpty())
                options.folders.push_back (f.toStdString());
}

void PluginManagerComponent::saveSettings()
{
    if (options.settings == nullptr)
        return;

    juce::StringArray folders;

    for (const auto& f : options.folders)
        folders.add (textOf (f));

    options.settings->setValue (foldersKey, folders.joinIntoString ("\n"));
}

//==============================================================================
bool PluginManagerComponent::reloadCache()
{
    // Read without the lock and without changing anything: another program may be scanning into
    // this cache right now, and what it has journalled so far is shown too.
    std::string warning, error;
    auto loaded = ScanCache::read (options.cacheFile, warning, error);

    if (! loaded)
    {
        setStatus (textOf (error));
        return false;
    }

    std::string statesWarning;
    states = PluginStates::load (options.cacheFile, statesWarning);
    showCache (std::move (*loaded));
    setStatus (textOf (warning.empty() ? statesWarning : warning));
    return true;
}

void PluginManagerComponent::showCache (ScanCache cache)
{
    leaveOutFilesNotThere (cache);   // an unplugged drive's plug-ins stay in the cache, not in the list
    model = std::move (cache);
    changedFiles.clear();
    failuresChanged = false;
    rows = pluginRowsOf (model, states);
    setFailureRows (failureRowsOf (model));
    rowsChanged();

    if (onPluginListChanged)
        onPluginListChanged();
}

void PluginManagerComponent::rowsChanged()
{
    order.resize (rows.size());
    std::iota (order.begin(), order.end(), size_t { 0 });
    sortRows (order, rows, sortColumn, sortAscending);
    refilter();
}

void PluginManagerComponent::setFailureRows (std::vector<FailureRow> newRows)
{
    failureRows = std::move (newRows);
    sortFailures (failureRows, failureSortColumn, failureSortAscending);
    failureTable.updateContent();

    // The same bundles stay selected, wherever the rebuild put them.
    juce::SparseSet<int> selection;

    for (size_t i = 0; i < failureRows.size(); ++i)
        if (selectedFailureFiles.count (failureRows[i].file) != 0)
            selection.addRange ({ (int) i, (int) i + 1 });

    failureTable.setSelectedRows (selection, juce::dontSendNotification);
    failureTable.repaint();
    showFailureDetails();
    tabs.setTabName (1, "Failures (" + withThousands (failureRows.size()) + ")");
}

void PluginManagerComponent::rememberPluginSelection()
{
    selectedPlugins.clear();

    for (int i = 0; i < pluginTable.getNumSelectedRows(); ++i)
        if (const auto r = pluginTable.getSelectedRow (i); r >= 0 && (size_t) r < shown.size())
            selectedPlugins.insert (keyOf (rows[shown[(size_t) r]]));
}

void PluginManagerComponent::rememberFailureSelection()
{
    selectedFailureFiles.clear();

    for (int i = 0; i < failureTable.getNumSelectedRows(); ++i)
        if (const auto r = failureTable.getSelectedRow (i); r >= 0 && (size_t) r < failureRows.size())
            selectedFailureFiles.insert (failureRows[(size_t) r].file);
}

PluginManagerComponent::RowKey PluginManagerComponent::keyOf (const PluginRow& row)
{
    return { row.file, row.description.uniqueId };
}

void PluginManagerComponent::refilter()
{
    const auto matching = filterRows (rows, search.getText());
    std::vector<char> keep (rows.size(), 0);

    for (const auto i : matching)
        keep[i] = 1;

    shown.clear();

    for (const auto i : order)
        if (keep[i])
            shown.push_back (i);

    countLabel.setText (countText (shown.size(), rows.size()), juce::dontSendNotification);
    pluginTable.updateContent();

    // The same plug-ins stay selected, wherever the sort or search put them.
    juce::SparseSet<int> selection;

    if (! selectedPlugins.empty())
        for (size_t i = 0; i < shown.size(); ++i)
            if (selectedPlugins.count (keyOf (rows[shown[i]])) != 0)
                selection.addRange ({ (int) i, (int) i + 1 });

    pluginTable.setSelectedRows (selection, juce::dontSendNotification);
    pluginTable.repaint();
}

void PluginManagerComponent::setSearchText (const juce::String& text)
{
    search.setText (text, true);
}

void PluginManagerComponent::sortBy (PluginColumn column, bool ascending)
{
    pluginTable.getHeader().setSortColumnId ((int) column, ascending);
}

void PluginManagerComponent::setEnabled (size_t shownRow, bool enabled)
{
    if (shownRow >= shown.size())
        return;

    auto& row = rows[shown[shownRow]];
    row.enabled = enabled;
    states.setEnabled (row.description, enabled);

    if (std::string error; ! states.save (error))
        setStatus ("Cannot keep which plug-ins are enabled: " + textOf (error));

    pluginTable.repaintRow ((int) shownRow);

    if (onPluginListChanged)
        onPluginListChanged();
}

std::unique_ptr<juce::KnownPluginList> PluginManagerComponent::getEnabledPlugins() const
{
    return enabledPluginList (model, states);
}

static juce::SparseSet<int> rowSetOf (const std::vector<size_t>& rowNumbers)
{
    juce::SparseSet<int> set;

    for (const auto r : rowNumbers)
        set.addRange ({ (int) r, (int) r + 1 });

    return set;
}

void PluginManagerComponent::selectPlugins (const std::vector<size_t>& shownRows)
{
    tabs.setCurrentTabIndex (0);
    pluginTable.setSelectedRows (rowSetOf (shownRows));
    rememberPluginSelection();
}

void PluginManagerComponent::selectFailures (const std::vector<size_t>& rowsToSelect)
{
    tabs.setCurrentTabIndex (1);
    failureTable.setSelectedRows (rowSetOf (rowsToSelect));
    rememberFailureSelection();
    showFailureDetails();
}

void PluginManagerComponent::showTab (int index)
{
    tabs.setCurrentTabIndex (index);
}

void PluginManagerComponent::showFailureDetails()
{
    const auto selected = failureTable.getSelectedRow();

    if (selected < 0 || (size_t) selected >= failureRows.size())
    {
        failureDetails.clear();
        return;
    }

    const auto& row = failureRows[(size_t) selected];
    auto text = factsText (row);

    if (showOutputButton.getToggleState())
    {
        text << "\nWhat it printed on standard output (the end):\n" << shownOf (row.failure.stdoutTail, true)
             << "\n\nWhat it printed on standard error (the end):\n" << shownOf (row.failure.stderrTail, true) << "\n";
    }

    failureDetails.setText (text, false);
}

//==============================================================================
LibraryScanOptions PluginManagerComponent::scanOptions (ScanScope scope, std::vector<std::string> files) const
{
    LibraryScanOptions o;
    o.format = options.format;
    o.paths = options.folders;   // with `these`, the files given take their place, wherever they are
    o.scanner = options.scanner;
    o.cacheFile = options.cacheFile;
    o.jobs = options.jobs;
    o.timeoutSeconds = options.timeoutSeconds;
    o.memoryLimitBytes = options.memoryLimitBytes;
    o.scope = scope;
    o.files = std::move (files);
    return o;
}

bool PluginManagerComponent::startScan (ScanScope scope, std::vector<std::string> files)
{
    if (scan.isRunning())
    {
        // A cancelled scan ends as soon as its scanners are gone: what is asked for meanwhile
        // starts then, rather than being lost.
        if (! cancelling)
            return false;

        nextRequest = { scope, std::move (files) };
        setStatus ("Cancelling... the scan asked for starts when this one has ended.");
        return true;
    }

    if (! settingsPanel->apply())
        return false;

    auto o = scanOptions (scope, files);
    juce::StringArray gone;

    // A folder that is not there now (an unplugged drive) is left out of this scan, not a reason
    // to scan nothing; it stays in the settings.
    if (scope != ScanScope::these && ! o.paths.empty())
    {
        std::vector<std::string> present;

        for (const auto& f : o.paths)
            (juce::File (textOf (f)).isDirectory() ? present.push_back (f) : gone.add (textOf (f)));

        if (present.empty())
        {
            setStatus ("None of the folders to search is there: " + gone.joinIntoString (", "));
            return false;
        }

        o.paths = std::move (present);
    }

    if (! scan.start (std::move (o)))
        return false;

    missingFolders = gone.joinIntoString (", ");

    lastRequest = { scope, std::move (files) };
    waitingForLock = false;
    done = total = 0;
    progress = 0;
    running.clear();
    progressBar.setVisible (true);
    setStatus ("Looking for plug-ins...");
    resized();
    return true;
}

bool PluginManagerComponent::scanNewOrChanged()  { return startScan (ScanScope::newOrChanged, {}); }
bool PluginManagerComponent::rescanFailed()      { return startScan (ScanScope::failed, {}); }
bool PluginManagerComponent::rescanEverything()  { return startScan (ScanScope::everything, {}); }

bool PluginManagerComponent::scanFiles (const std::vector<std::string>& bundles)
{
    return ! bundles.empty() && startScan (ScanScope::these, bundles);
}

bool PluginManagerComponent::rescanSelected()
{
    std::set<std::string> files;

    if (tabs.getCurrentTabIndex() == 1)
    {
        for (int i = 0; i < failureTable.getNumSelectedRows(); ++i)
            if (const auto r = failureTable.getSelectedRow (i); r >= 0 && (size_t) r < failureRows.size())
                files.insert (failureRows[(size_t) r].file);
    }
    else
    {
        for (int i = 0; i < pluginTable.getNumSelectedRows(); ++i)
            if (const auto r = pluginTable.getSelectedRow (i); r >= 0 && (size_t) r < shown.size())
                files.insert (rows[shown[(size_t) r]].file);
    }

    if (files.empty())
    {
        setStatus ("Select the plug-ins to rescan first.");
        return false;
    }

    return scanFiles ({ files.begin(), files.end() });
}

void PluginManagerComponent::cancelScan()
{
    nextRequest.reset();

    if (waitingForLock)
    {
        waitingForLock = false;
        setStatus ("Cancelled");
    }

    if (isScanning())
    {
        cancelling = true;
        scan.stop();
        setStatus ("Cancelling...");
    }
}

void PluginManagerComponent::skip (const std::string& file)
{
    scan.skip (file);
}

std::vector<std::string> PluginManagerComponent::getRunningScans() const
{
    std::vector<std::string> files;

    for (const auto& [file, began] : running)
        files.push_back (file);

    return files;
}

//==============================================================================
void PluginManagerComponent::scanPlanned (size_t toScan, size_t unchanged)
{
    total = toScan;
    setStatus (toScan == 0 ? juce::String ("Nothing new or changed.")
                           : "Scanning " + withThousands (toScan) + (toScan == 1 ? " bundle" : " bundles")
                                 + (unchanged > 0 ? " (" + withThousands (unchanged) + " unchanged)" : juce::String()));
}

void PluginManagerComponent::scanStarted (const std::string& file)
{
    running[file] = juce::Time::getMillisecondCounter();
}

void PluginManagerComponent::scanFinished (const std::string& file, const ScanResult& result)
{
    running.erase (file);
    ++done;

    if (result.outcome == ScanOutcome::couldNotStart)
        return;   // says nothing of the plug-in; the run stops and does not keep it

    failuresChanged = failuresChanged || result.outcome != ScanOutcome::found || model.failures.count (file) != 0;

    auto copy = result;
    model.record (file, {}, std::move (copy));
    changedFiles.insert (file);
}

void PluginManagerComponent::scanSkipped (const std::string& file)
{
    running.erase (file);
    ++done;
}

void PluginManagerComponent::libraryScanEnded (const LibraryScan::Result& result)
{
    running.clear();
    progressBar.setVisible (false);
    cancelling = false;

    // Told by the run itself: a probe of the lock now could find it free already, and this scan
    // would then not be started again.
    if (result.lockedElsewhere && ! result.stopped)
    {
        // Another program (brimvax-scan, or this manager in another window) is scanning into the
        // same cache: this scan starts once it has finished; meanwhile its results are shown.
        waitingForLock = true;
        lastStamp = cacheStamp();
        setStatus ("Another program is scanning into " + options.cacheFile.getFullPathName()
                   + "; this scan starts when it has finished.");
        resized();
        return;
    }

    juce::String text;

    if (! result.stopReason.empty())
        text = textOf (result.stopReason);
    else if (! result.cacheError.empty())
        text = textOf (result.cacheError);
    else if (! result.usageError.empty())
        text = textOf (result.usageError);
    else if (result.scanned == 0 && ! result.stopped)
        text = "Nothing new or changed.";
    else
        text = (result.stopped ? "Cancelled after " : "Scanned ") + withThousands (result.scanned)
             + (result.scanned == 1 ? " bundle" : " bundles");

    if (! result.warnings.empty())
        text << " (" << textOf (result.warnings.front()) << (result.warnings.size() > 1 ? ", ..." : "") << ")";

    if (missingFolders.isNotEmpty())
        text << " (not there, left out: " << missingFolders << ")";

    setStatus (text);
    resized();

    if (auto next = std::exchange (nextRequest, std::nullopt))
        juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<PluginManagerComponent> (this), request = std::move (*next)]
                                         { if (safe != nullptr) safe->startScan (request.first, request.second); });

    // Last: the host's callback may do anything, even delete this component.
    if (result.cache)
        showCache (*result.cache);   // exactly what the run left in the cache
}

juce::int64 PluginManagerComponent::cacheStamp() const
{
    const auto journal = journalFileFor (options.cacheFile);
    return options.cacheFile.getSize() + options.cacheFile.getLastModificationTime().toMilliseconds() * 7
         + journal.getSize() * 13 + journal.getLastModificationTime().toMilliseconds() * 17;
}

void PluginManagerComponent::setStatus (const juce::String& text)
{
    status = text;
    statusLabel.setText (text, juce::dontSendNotification);
}

juce::String PluginManagerComponent::getStatusText() const { return status; }
juce::String PluginManagerComponent::getCountText() const  { return countLabel.getText(); }

void PluginManagerComponent::timerCallback()
{
    // Finished scans since the last tick become rows in one pass, so that a burst of thousands of
    // quick scans costs one rebuild a tick.
    if (! changedFiles.empty())
    {
        rows.erase (std::remove_if (rows.begin(), rows.end(), [this] (const PluginRow& r) { return changedFiles.count (r.file) != 0; }),
                    rows.end());

        for (const auto& file : changedFiles)
            if (const auto f = model.found.find (file); f != model.found.end())
                for (const auto& d : f->second)
                    rows.push_back ({ file, d, states.isEnabled (d), searchTextOf (d) });

        changedFiles.clear();

        if (failuresChanged)
            setFailureRows (failureRowsOf (model));

        failuresChanged = false;
        rowsChanged();
    }

    if (isScanning())
    {
        progress = total == 0 ? -1.0 : (double) done / (double) total;
        progressBar.setTextToDisplay (withThousands (done) + " of " + withThousands (total));
        const auto before = jobLines->wantedHeight();
        jobLines->update();

        if (jobLines->wantedHeight() != before)
            resized();
    }
    else if (waitingForLock && ++ticksWaiting % 10 == 0)
    {
        // Once a second: whether the other program has finished, and, when its journal or the
        // cache changed, what it has scanned so far.
        const CacheLock probe (options.cacheFile);

        if (probe.isHeld())
        {
            // Started once this probe has let the lock go again.
            waitingForLock = false;
            juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<PluginManagerComponent> (this)]
                                             { if (safe != nullptr) safe->startScan (safe->lastRequest.first, safe->lastRequest.second); });
        }
        else if (! probe.heldElsewhere())
        {
            waitingForLock = false;
            setStatus (textOf (probe.error()));
        }
        else if (const auto stamp = cacheStamp(); stamp != lastStamp)
        {
            lastStamp = stamp;
            reloadCache();
        }
    }
}

//==============================================================================
void PluginManagerComponent::paint (juce::Graphics& g)
{
    g.fillAll (findColour (juce::ResizableWindow::backgroundColourId));
}

void PluginManagerComponent::resized()
{
    auto r = getLocalBounds().reduced (6);
    auto top = r.removeFromTop (30);

    for (auto* b : { &scanButton, &rescanSelectedButton, &rescanFailedButton, &rescanAllButton, &cancelButton })
    {
        b->setBounds (top.removeFromLeft (b->getBestWidthForHeight (28) + 16).withTrimmedRight (6));
        b->changeWidthToFitText();
    }

    cancelButton.setEnabled (isScanning());
    r.removeFromTop (6);
    auto searchLine = r.removeFromTop (28);
    countLabel.setBounds (searchLine.removeFromRight (200));
    search.setBounds (searchLine.withTrimmedRight (6));
    r.removeFromTop (6);

    statusLabel.setBounds (r.removeFromBottom (24));

    if (isScanning())
    {
        jobLines->setBounds (r.removeFromBottom (jobLines->wantedHeight()));
        progressBar.setBounds (r.removeFromBottom (26).reduced (0, 2));
    }
    else
    {
        jobLines->setBounds ({});
    }

    tabs.setBounds (r);

    auto page = failuresPage.getLocalBounds();
    auto buttons = page.removeFromBottom (32).reduced (0, 3);
    rescanFailureButton.setBounds (buttons.removeFromLeft (140));
    rescanAllFailedButton.setBounds (buttons.removeFromLeft (150).withTrimmedLeft (6));
    showOutputButton.setBounds (buttons.removeFromLeft (180).withTrimmedLeft (6));
    failureDetails.setBounds (page.removeFromBottom (juce::jmin (160, page.getHeight() / 3)));
    failureTable.setBounds (page);
}

bool PluginManagerComponent::keyPressed (const juce::KeyPress& key)
{
    if (key == juce::KeyPress ('f', juce::ModifierKeys::commandModifier, 0))
    {
        search.grabKeyboardFocus();
        search.selectAll();
        return true;
    }

    if (key == juce::KeyPress (juce::KeyPress::F5Key))
        return scanNewOrChanged() || true;

    // Ctrl+1, 2, 3: the tabs, whose buttons take no keyboard focus.
    for (int i = 0; i < 3; ++i)
        if (key == juce::KeyPress ('1' + i, juce::ModifierKeys::commandModifier, 0))
        {
            tabs.setCurrentTabIndex (i);
            return true;
        }

    // Space: enables or disables the selected plug-ins, all alike.
    if (key == juce::KeyPress (juce::KeyPress::spaceKey) && tabs.getCurrentTabIndex() == 0 && pluginTable.getNumSelectedRows() > 0)
    {
        const auto first = pluginTable.getSelectedRow (0);
        const bool enable = first >= 0 && (size_t) first < shown.size() && ! rows[shown[(size_t) first]].enabled;

        for (int i = 0; i < pluginTable.getNumSelectedRows(); ++i)
            if (const auto r = pluginTable.getSelectedRow (i); r >= 0)
                setEnabled ((size_t) r, enable);

        pluginTable.updateContent();
        return true;
    }

    if (key == juce::KeyPress (juce::KeyPress::escapeKey) && isScanning())
    {
        cancelScan();
        return true;
    }

    return false;
}

bool PluginManagerComponent::isInterestedInFileDrag (const juce::StringArray& files)
{
    return std::any_of (files.begin(), files.end(), [] (const juce::String& f) { return f.endsWithIgnoreCase (".vst3"); });
}

void PluginManagerComponent::filesDropped (const juce::StringArray& files, int, int)
{
    std::vector<std::string> bundles;

    for (const auto& f : files)
        if (f.endsWithIgnoreCase (".vst3"))
            bundles.push_back (f.toStdString());

    if (! scanFiles (bundles))
        setStatus ("A scan is running; drop the bundles again when it has ended.");
}

} // namespace brimvax
