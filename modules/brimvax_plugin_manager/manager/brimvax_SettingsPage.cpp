/*
 * Builds the Settings page over the owner's options. The folder list is painted from entries(),
 * and adding or removing a folder changes either the folders given for this run or the kept
 * settings; the three limits and the scan-at-start toggle go through apply and keep. keep changes
 * the local copy at once and posts a read-modify-write of the settings file to the owner's worker,
 * whose result comes back on the message thread, where a count of pending saves decides when the
 * file's folders replace the ones shown. refresh and showNote redraw the page from the options
 * after each change.
 */
namespace brimvax
{

SettingsPage::SettingsPage (PluginManagerComponent& o) : owner (o)
{
    // The page is its own list model; the destructor unsets it before the page goes.
    folderList.setModel (this);
    folderList.setTitle ("Folders to search");
    newFolder.setTitle ("Folder to add");
    newFolder.setTextToShowWhenEmpty ("A folder to add, e.g. ~/.vst3", juce::Colours::grey);
    newFolder.onReturnKey = [this] { add(); };
    addButton.onClick = [this] { add(); };
    removeButton.onClick = [this] { remove(); };
    browseButton.onClick = [this] { browse(); };
    addAnywayButton.onClick = [this]
    {
        // Both are taken out first, as ask with empty text empties askedFolder and hides the
        // question.
        const auto folder = std::exchange (askedFolder, {}), format = askedFormat;
        ask ({}, {});
        addFolder (format, folder);
    };
    dontAddButton.onClick = [this] { owner.setStatus ("Not added: " + textOf (std::exchange (askedFolder, {}))); ask ({}, {}); };
    addButton.setTitle ("Add folder");
    formatBox.setTitle ("Format of the folder to add");
    formatBox.setTooltip ("The format whose plug-ins the folder holds");

    // Ids run from 1 in the order of the formats, so id 1 is the first; add reads the format back
    // from the box's text.
    for (const auto& f : owner.options.formats)
        formatBox.addItem (textOf (f), formatBox.getNumItems() + 1);

    formatBox.setSelectedId (1, juce::dontSendNotification);
    removeButton.setTitle ("Remove the selected folder");
    browseButton.setTitle ("Choose a folder to add");
    addAnywayButton.setTitle ("Add the folder anyway");
    dontAddButton.setTitle ("Do not add the folder");
    question.setTitle ("Add this folder?");

    // Long texts wrap onto a second line rather than being squeezed.
    question.setMinimumHorizontalScale (1.0f);
    note.setMinimumHorizontalScale (1.0f);
    scanAtStart.setTitle ("Scan for new or changed plug-ins at start");
    scanAtStart.onClick = [this]
    {
        const bool on = scanAtStart.getToggleState();

        // Only a toggle that differs from the kept value (true when unset) is saved.
        if (on != scansAtStart())
            keep ([on] (ManagerSettings& s) { s.scanAtStart = on; });
    };

    // Digits only: at most 3 for jobs, 8 with a point for seconds and 7 for MiB; the ranges are
    // checked in apply.
    jobs.setInputRestrictions (3, "0123456789");
    timeout.setInputRestrictions (8, "0123456789.");
    memory.setInputRestrictions (7, "0123456789");

    for (auto* e : { &jobs, &timeout, &memory })
    {
        // Leaving any of the three fields, or pressing return in one, takes all three at once.
        e->onFocusLost = [this] { apply(); };
        e->onReturnKey = [this] { apply(); };
    }

    limitProblem.setTitle ("Why the limit is not taken");
    limitProblem.setColour (juce::Label::textColourId, readableOn (juce::Colours::orange, findColour (juce::ResizableWindow::backgroundColourId)));
    addChildComponent (limitProblem);
    jobs.setTitle ("Scans at once");
    timeout.setTitle ("Time limit per plug-in, in seconds");
    memory.setTitle ("Memory limit per plug-in, in MiB");
    note.setTitle ("Where the settings are kept");
    jobsLabel.setText ("Scans at once", juce::dontSendNotification);
    timeoutLabel.setText ("Time limit (s)", juce::dontSendNotification);
    memoryLabel.setText ("Memory limit (MiB)", juce::dontSendNotification);
    foldersLabel.setText ("Folders to search", juce::dontSendNotification);

    for (auto* c : std::initializer_list<juce::Component*> { &foldersLabel, &folderList, &newFolder, &formatBox, &browseButton, &addButton, &removeButton,
                                                             &jobsLabel, &jobs, &timeoutLabel, &timeout, &memoryLabel, &memory, &scanAtStart, &note })
        addAndMakeVisible (c);

    for (auto* c : std::initializer_list<juce::Component*> { &question, &addAnywayButton, &dontAddButton })
        addChildComponent (c);

    // load comes before refresh, so the fields show the kept limits.
    load();
    refresh();
}

SettingsPage::~SettingsPage()
{
    folderList.setModel (nullptr);
}

void SettingsPage::load()
{
    auto& o = owner.options;
    // Folders in the options come from the host; the list then shows and edits those, and folder
    // changes are not saved.
    foldersForThisRun = ! o.folders.empty();

    // A default File means there is no settings file: kept stays default and nothing is saved.
    if (o.settingsFile != juce::File())
    {
        auto read = SettingsFile::load (o.settingsFile);
        kept = std::move (read.settings);
        problem = textOf (read.problem);
    }

    showFolders();

    // What the host gives for this run (the command line) stands; the rest is what was kept.
    if (kept.jobs && ! o.jobsGiven)                        o.jobs = *kept.jobs;
    if (kept.timeoutSeconds && ! o.timeoutGiven)           o.timeoutSeconds = *kept.timeoutSeconds;
    if (kept.memoryLimitBytes && ! o.memoryLimitGiven)     o.memoryLimitBytes = *kept.memoryLimitBytes;
}

void SettingsPage::showFolders()
{
    // Folders given for this run are searched for every format.
    auto& o = owner.options;

    // Each format gets the run's folders, or what the kept settings give from its standard
    // folders.
    for (const auto& format : o.formats)
        owner.folders[format] = foldersForThisRun ? o.folders : kept.foldersWith (format, owner.standardFolders (format));
}

std::vector<std::pair<std::string, std::string>> SettingsPage::entries() const
{
    std::vector<std::pair<std::string, std::string>> list;

    // Run folders have an empty format, which the list paints as All formats.
    if (foldersForThisRun)
    {
        for (const auto& f : owner.options.folders)
            list.emplace_back (std::string(), f);

        return list;
    }

    // Rows follow the order of the formats, then each format's folders; a format absent from
    // owner.folders has no rows.
    for (const auto& format : owner.options.formats)
        if (const auto f = owner.folders.find (format); f != owner.folders.end())
            for (const auto& folder : f->second)
                list.emplace_back (format, folder);

    return list;
}

void SettingsPage::refresh()
{
    // Memory is shown in MiB, the bytes shifted right by 20: 1073741824 shows 1024.
    const auto& o = owner.options;
    // A limit typed out of range is left as typed until it is mended.
    for (const auto& [editor, value] : { std::pair { &jobs, juce::String (o.jobs) }, std::pair { &timeout, juce::String (o.timeoutSeconds) },
                                         std::pair { &memory, juce::String (o.memoryLimitBytes >> 20) } })
        if (editor != badLimit)
            editor->setText (value, false);
    scanAtStart.setToggleState (scansAtStart(), juce::dontSendNotification);
    // updateContent takes the new row count; repaint redraws rows whose count stayed the same but
    // whose text changed.
    folderList.updateContent();
    folderList.repaint();
    showNote();
}

void SettingsPage::showNote()
{
    const auto& file = owner.options.settingsFile;
    juce::String text;

    // A problem comes first, then a missing file, then folders given for the run.
    if (problem.isNotEmpty())
        text = problem;
    else if (file == juce::File())
        text = "These settings hold until the window is closed.";
    else if (foldersForThisRun)
        text = "The folders given for this run are searched, and changes to them are not kept; the other settings are kept in "
             + file.getFullPathName() + ".";
    else
        text = "Kept in " + file.getFullPathName() + ".";

    const auto background = findColour (juce::ResizableWindow::backgroundColourId);
    const auto colour = findColour (juce::Label::textColourId);
    note.setColour (juce::Label::textColourId, problem.isNotEmpty() ? readableOn (juce::Colours::orange, background) : dimmedText (colour, background));
    note.setText (text, juce::dontSendNotification);
    note.setTooltip (text);
}

void SettingsPage::resized()
{
    // Cut from the outside in: the title at the top, then from the bottom the note, the toggle,
    // three limit rows, the question when shown and the adding row; the folder list gets the rest.
    // neededHeight adds up the same heights, with 4 * 22 for the list.
    auto r = getLocalBounds().reduced (8);
    foldersLabel.setBounds (r.removeFromTop (24));
    note.setBounds (r.removeFromBottom (44));
    scanAtStart.setBounds (r.removeFromBottom (30).withWidth (400));
    auto limits = r.removeFromBottom (3 * 30);

    if (question.isVisible())
    {
        auto asking = r.removeFromBottom (64).withTrimmedTop (4);
        auto buttons = asking.removeFromRight (230);
        dontAddButton.setBounds (buttons.removeFromRight (110).withSizeKeepingCentre (110, 28));
        addAnywayButton.setBounds (buttons.withTrimmedRight (6).withSizeKeepingCentre (110, 28));
        question.setBounds (asking.withTrimmedRight (6));
    }

    auto adding = r.removeFromBottom (32).withTrimmedTop (4);
    folderList.setBounds (r);
    removeButton.setBounds (adding.removeFromRight (110));
    addButton.setBounds (adding.removeFromRight (70).withTrimmedRight (6));
    browseButton.setBounds (adding.removeFromRight (100).withTrimmedRight (6));
    // A format box is shown only when there are several formats and folders are kept per format;
    // run folders serve every format.
    formatBox.setVisible (owner.options.formats.size() > 1 && ! foldersForThisRun);

    if (formatBox.isVisible())
        formatBox.setBounds (adding.removeFromRight (100).withTrimmedRight (6));

    newFolder.setBounds (adding.withTrimmedRight (6));

    // Rows of 30 less 3 above and below: label 160, field 100, and the reason, after 8 more,
    // beside the field out of range.
    for (auto [label, editor] : { std::pair { &jobsLabel, &jobs }, { &timeoutLabel, &timeout }, { &memoryLabel, &memory } })
    {
        auto line = limits.removeFromTop (30).reduced (0, 3);
        label->setBounds (line.removeFromLeft (160));
        editor->setBounds (line.removeFromLeft (100));

        if (editor == badLimit)
            limitProblem.setBounds (line.withTrimmedLeft (8));
    }
}

int SettingsPage::getNumRows()
{
    // Rebuilt from entries on each call, so the count follows any change of folders.
    return (int) entries().size();
}

void SettingsPage::paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected)
{
    const auto list = entries();

    // A row outside the entries draws nothing.
    if (row < 0 || (size_t) row >= list.size())
        return;

    if (selected)
        g.fillAll (findColour (juce::TextEditor::highlightColourId));

    // By format: its name, then the folder, marked when it is one of the format's standard ones.
    const auto& [format, folder] = list[(size_t) row];
    const auto standard = format.empty() ? std::vector<std::string>() : owner.standardFolders (format);
    const bool isStandard = std::find (standard.begin(), standard.end(), folder) != standard.end();
    // With one format there is no format column, and the folder starts at x 4.
    const auto formatWidth = owner.options.formats.size() > 1 ? 100 : 0;
    g.setColour (findColour (juce::ListBox::textColourId));

    if (formatWidth > 0)
        g.drawText (format.empty() ? juce::String ("All formats") : textOf (format), 4, 0, formatWidth - 8, height, juce::Justification::centredLeft, true);

    g.drawText (textOf (folder) + (isStandard ? "   (standard)" : ""), 4 + formatWidth, 0, width - 8 - formatWidth, height,
                juce::Justification::centredLeft, true);
}

void SettingsPage::deleteKeyPressed (int)
{
    remove();
}

void SettingsPage::add()
{
    auto text = newFolder.getText().trim();

    // Only ~ and ~/ are expanded: ~/.vst3 becomes the home path followed by /.vst3.
    if (text == "~" || text.startsWith ("~/"))
        text = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName() + text.substring (1);

    if (text.isEmpty())
        return;

    // Relative text is taken from the working directory; getChildFile returns an absolute path as
    // it is.
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (text);

    if (! folder.isDirectory())
    {
        owner.setStatus ("Not a folder: " + folder.getFullPathName());
        return;
    }

    // Cleared only once the folder exists, so a mistyped one stays to be mended.
    newFolder.clear();
    const auto path = folder.getFullPathName().toStdString();

    // With several formats the box's text is the format, as its items are the formats' texts.
    const auto format = owner.options.formats.size() > 1 ? formatBox.getText().toStdString() : owner.options.formats.front();

    // A folder too wide to search waits for an answer; its format is stored here, since ask holds
    // only the folder.
    if (isTooWideToSearch (path, foldersTooWideToSearch()))
    {
        askedFormat = format;
        ask (folder.getFullPathName() + " holds much more than plug-ins: searching it can take a long time, and every bundle in it"
             " is loaded by a scanner. Add it anyway?", path);
    }
    else
    {
        addFolder (format, path);
    }
}

void SettingsPage::ask (const juce::String& text, const std::string& folder)
{
    // Empty text hides the question and its buttons and forgets the folder.
    askedFolder = folder;
    question.setText (text, juce::dontSendNotification);

    for (auto* c : std::initializer_list<juce::Component*> { &question, &addAnywayButton, &dontAddButton })
        c->setVisible (text.isNotEmpty());

    // The view it is scrolled in makes room for the question (a size that does not change lays
    // nothing out, so the page does so itself as well).
    if (auto* view = findParentComponentOfClass<juce::Viewport>())
        view->resized();

    resized();
}

void SettingsPage::addFolder (const std::string& format, const std::string& folder)
{
    // Run folders change in the options alone, once each, and are not saved.
    if (foldersForThisRun)
    {
        auto& given = owner.options.folders;

        if (std::find (given.begin(), given.end(), folder) == given.end())
            given.push_back (folder);
    }
    else
    {
        const auto standard = owner.standardFolders (format);
        // The standard folders are taken here and captured, since the change runs again on the
        // worker against the file's settings.
        keep ([format, folder, standard] (ManagerSettings& s) { s.addFolder (format, folder, standard); });
    }

    showFolders();
    refresh();
    owner.foldersChanged();
}

void SettingsPage::remove()
{
    const auto row = folderList.getSelectedRow();
    const auto list = entries();

    if (row < 0 || (size_t) row >= list.size())
        return;

    const auto [format, folder] = list[(size_t) row];   // a copy: removing it changes the list

    if (foldersForThisRun)
    {
        auto& given = owner.options.folders;
        given.erase (std::remove (given.begin(), given.end(), folder), given.end());
    }
    else
    {
        const auto standard = owner.standardFolders (format);
        keep ([format = format, folder = folder, standard] (ManagerSettings& s) { s.removeFolder (format, folder, standard); });
    }

    showFolders();
    folderList.deselectAllRows();   // the next folder down is not the one chosen
    refresh();
    owner.foldersChanged();
}

void SettingsPage::browse()
{
    // The system's own dialog where there is one (zenity, kdialog), JUCE's otherwise; never a
    // modal loop: the window goes on while it is open.
    chooser = std::make_unique<juce::FileChooser> ("Choose a folder to search for plug-ins",
                                                   juce::File::getSpecialLocation (juce::File::userHomeDirectory));
    chooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                          [safe = juce::Component::SafePointer<SettingsPage> (this)] (const juce::FileChooser& fc)
    {
        // The SafePointer is null if the page went away while the dialog was open; an empty result
        // adds nothing.
        if (safe == nullptr || fc.getResult() == juce::File())
            return;

        safe->newFolder.setText (fc.getResult().getFullPathName(), false);
        // Goes through add, so a chosen folder meets the same checks as a typed one.
        safe->add();
    });
}

void SettingsPage::keep (std::function<void (ManagerSettings&)> change)
{
    // Made to kept at once, so the page shows the change whatever becomes of the save.
    change (kept);
    const auto file = owner.options.settingsFile;

    // Without a file the change lives in kept alone.
    if (file == juce::File())
        return;

    // Counted down on the message thread as each result comes back, whether or not it was kept.
    ++savesPending;

    owner.worker.post (ManagerWorker::Kind::save, [file, change = std::move (change), safe = juce::Component::SafePointer<SettingsPage> (this)]
    {
        // On the worker, SettingsFile::change rereads the file and applies the same change; the
        // result is shared so the message-thread call can hold it.
        auto result = std::make_shared<SettingsFile::Kept> (SettingsFile::change (file, change));

        juce::MessageManager::callAsync ([safe, result]
        {
            if (safe == nullptr)
                return;

            auto& page = *safe;
            --page.savesPending;

            if (! result->kept)
            {
                // The change stays in kept; the reason goes to the note and the status line.
                page.problem = textOf (result->problem);
                page.owner.setStatus (page.problem);
            }
            else
            {
                page.problem = {};

                // What the file holds now: another window's folders too, once this window's
                // changes are all in it.
                if (page.savesPending == 0)
                {
                    page.kept = result->settings;
                    // The owner is told only when the folders differ, e.g. when another window
                    // added one.
                    const auto before = page.owner.folders;
                    page.showFolders();

                    if (page.owner.folders != before)
                        page.owner.foldersChanged();
                }
            }

            page.refresh();
        });
    });
}

bool SettingsPage::apply()
{
    auto& o = owner.options;
    // An empty or non-numeric field reads as 0, which the range checks then judge.
    const auto n = jobs.getText().getIntValue();
    const auto seconds = timeout.getText().getDoubleValue();
    // MiB to bytes is a shift left by 20: 512 gives 536870912, as the checks and options work in
    // bytes.
    const auto mebibytes = memory.getText().getLargeIntValue();
    juce::String problemText;

    // The engine's limits, as the command line checks them.
    juce::TextEditor* bad = nullptr;

    // Only the first value out of range is reported, in the order jobs, time, memory.
    if (const auto p = ScanLimits::jobsProblem (n))
        problemText = "Scans at once " + *p + ".", bad = &jobs;
    else if (const auto t = ScanLimits::timeoutProblem (seconds))
        problemText = "The time limit " + *t + ".", bad = &timeout;
    else if (const auto m = ScanLimits::memoryLimitProblem (mebibytes << 20))
        problemText = "The memory limit " + *m + ".", bad = &memory;

    // Out of range: what was typed stays, to be mended, with the reason beside it.
    badLimit = bad;
    limitProblem.setText (problemText, juce::dontSendNotification);
    limitProblem.setTooltip (problemText);
    limitProblem.setVisible (bad != nullptr);
    // Laid out again so the reason sits beside the field it names.
    resized();

    if (problemText.isNotEmpty())
    {
        owner.setStatus (problemText);
        return false;
    }

    // Only what changed is kept: a value given for this run alone stays out of the file.
    const bool jobsChanged = n != o.jobs;
    const bool timeoutChanged = juce::String (seconds) != juce::String (o.timeoutSeconds);
    // Memory is compared in whole MiB: a run limit of 1572864 bytes shows 1, and stays exact
    // unless another number is typed.
    const bool memoryChanged = mebibytes != (o.memoryLimitBytes >> 20);
    o.jobs = n;
    // The time likewise keeps its former value unless its text differs.
    o.timeoutSeconds = timeoutChanged ? seconds : o.timeoutSeconds;
    o.memoryLimitBytes = memoryChanged ? mebibytes << 20 : o.memoryLimitBytes;

    if (jobsChanged || timeoutChanged || memoryChanged)
        keep ([=, bytes = o.memoryLimitBytes] (ManagerSettings& s)
        {
            if (jobsChanged)    s.jobs = n;
            if (timeoutChanged) s.timeoutSeconds = seconds;
            if (memoryChanged)  s.memoryLimitBytes = bytes;
        });

    refresh();
    return true;
}

} // namespace brimvax
