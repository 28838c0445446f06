namespace brimvax
{

SettingsPage::SettingsPage (PluginManagerComponent& o) : owner (o)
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

SettingsPage::~SettingsPage()
{
    folderList.setModel (nullptr);
}

void SettingsPage::refresh()
{
    const auto& o = owner.options;
    jobs.setText (juce::String (o.jobs), false);
    timeout.setText (juce::String (o.timeoutSeconds), false);
    memory.setText (juce::String (o.memoryLimitBytes >> 20), false);
    folderList.updateContent();
    folderList.repaint();
}

void SettingsPage::resized()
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

int SettingsPage::getNumRows()
{
    return (int) owner.options.folders.size();
}

void SettingsPage::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected)
{
    if (row < 0 || (size_t) row >= owner.options.folders.size())
        return;

    if (selected)
        g.fillAll (findColour (juce::TextEditor::highlightColourId));

    g.setColour (findColour (juce::ListBox::textColourId));
    g.drawText (textOf (owner.options.folders[(size_t) row]), 4, 0, width - 8, height, juce::Justification::centredLeft, true);
}

void SettingsPage::deleteKeyPressed (int)
{
    remove();
}

void SettingsPage::add()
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

    owner.addFolder (folder.getFullPathName().toStdString());
    newFolder.clear();
    refresh();
}

void SettingsPage::remove()
{
    const auto row = folderList.getSelectedRow();
    const auto& folders = owner.options.folders;

    if (row < 0 || (size_t) row >= folders.size())
        return;

    const auto folder = folders[(size_t) row];   // a copy: removing it changes the list
    owner.removeFolder (folder);
    refresh();
}

bool SettingsPage::apply()
{
    auto& o = owner.options;
    const auto n = jobs.getText().getIntValue();
    const auto seconds = timeout.getText().getDoubleValue();
    const auto mebibytes = memory.getText().getLargeIntValue();
    juce::String problem;

    // The engine's limits, as the command line checks them.
    if (const auto p = ScanLimits::jobsProblem (n))
        problem = "Scans at once " + *p + ".";
    else if (const auto t = ScanLimits::timeoutProblem (seconds))
        problem = "The time limit " + *t + ".";
    else if (const auto m = ScanLimits::memoryLimitProblem (mebibytes << 20))
        problem = "The memory limit " + *m + ".";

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

} // namespace brimvax
