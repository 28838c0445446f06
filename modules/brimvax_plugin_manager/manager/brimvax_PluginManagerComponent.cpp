namespace brimvax
{

PluginManagerComponent::PluginManagerComponent (Options o)
    : options (std::move (o)),
      pluginsPage (*this),
      failuresPage (*this)
{
    if (options.cacheFile == juce::File())
        options.cacheFile = defaultCacheFileFor (options.format);

    setTitle ("Plug-in manager");
    setWantsKeyboardFocus (true);
    loadSettings();

    const std::pair<juce::TextButton*, const char*> buttons[] = {
        { &scanButton, "Scan for new or changed plug-ins (F5)" }, { &rescanSelectedButton, "Rescan the selected plug-ins (Return)" },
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
    search.onTextChange = [this] { state.setQuery (search.getText()); showRows(); };
    search.onEscapeKey = [this] { if (isScanning()) cancelScan(); else search.clear(), state.setQuery ({}), showRows(); };
    addAndMakeVisible (search);
    countLabel.setTitle ("Number of plug-ins shown");
    countLabel.setJustificationType (juce::Justification::centredRight);
    addAndMakeVisible (countLabel);
    statusLabel.setTitle ("Scan status");
    addAndMakeVisible (statusLabel);

    settingsPage = std::make_unique<SettingsPage> (*this);
    runningJobs.onSkip = [this] (const std::string& file) { skip (file); };
    const auto tabColour = getLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId);
    tabs.addTab ("Plug-ins", tabColour, &pluginsPage, false);
    tabs.addTab ("Failures", tabColour, &failuresPage, false);
    tabs.addTab ("Settings", tabColour, settingsPage.get(), false);

    // The tab shown is told from the others by more than a shade: its name in the full text
    // colour with a bright outline; the others' names dimmed, but readable.
    auto& bar = tabs.getTabbedButtonBar();
    const auto text = getLookAndFeel().findColour (juce::ListBox::textColourId);
    bar.setColour (juce::TabbedButtonBar::frontTextColourId, text);
    bar.setColour (juce::TabbedButtonBar::frontOutlineColourId, text);
    bar.setColour (juce::TabbedButtonBar::tabTextColourId, dimmedText (text, tabColour));
    addAndMakeVisible (tabs);

    progressBar.setTitle ("Scan progress");
    addChildComponent (progressBar);
    addAndMakeVisible (runningJobs);

    reloadCache();
    startTimer (100);
    watchFolders();
}

PluginManagerComponent::~PluginManagerComponent()
{
    stopTimer();
    scan.stop();   // the scan ends while the rest goes, within BackgroundScan::endWaitMs
}

//==============================================================================
std::vector<std::string> PluginManagerComponent::standardFolders() const
{
    return options.format == "VST3" ? standardVst3Folders() : std::vector<std::string>();
}

void PluginManagerComponent::loadSettings()
{
    if (options.settings != nullptr && options.folders.empty())
        options.folders = FolderSettings::foldersOf (*options.settings, standardFolders());
}

void PluginManagerComponent::addFolder (const std::string& folder)
{
    if (options.settings == nullptr)
    {
        if (std::find (options.folders.begin(), options.folders.end(), folder) == options.folders.end())
            options.folders.push_back (folder);
        watchFolders();
        return;
    }

    FolderSettings::add (*options.settings, folder, standardFolders());
    options.folders = FolderSettings::foldersOf (*options.settings, standardFolders());
    watchFolders();
}

void PluginManagerComponent::removeFolder (const std::string& folderToRemove)
{
    const auto folder = folderToRemove;   // may be one of options.folders, which changes below

    options.folders.erase (std::remove (options.folders.begin(), options.folders.end(), folder), options.folders.end());

    if (options.settings == nullptr)
    {
        watchFolders();
        return;
    }

    FolderSettings::remove (*options.settings, folder, standardFolders());
    options.folders = FolderSettings::foldersOf (*options.settings, standardFolders());
    watchFolders();
}

void PluginManagerComponent::watchFolders()
{
    if (! options.watchFolders)
        return;

    watchedScans.startScan = [this] { return startScan (ScanScope::newOrChanged, {}); };
    watchedScans.showNote = [this] (const juce::String& note) { setStatus (note); };
    watchedScans.watch (options.folders.empty() ? standardFolders() : options.folders, options.watching);
}

//==============================================================================
bool PluginManagerComponent::reloadCache()
{
    // Read without the lock and without changing anything: another program may be scanning into
    // this cache right now, and what it has journalled so far is shown too.
    std::string warning, error;
    const auto stamp = cacheStampOf (options.cacheFile);
    const auto statesStamp = PluginStates::stampOf (options.cacheFile);
    auto loaded = ScanCache::read (options.cacheFile, warning, error);

    if (! loaded)
    {
        setStatus (textOf (error));
        return false;
    }

    std::string statesWarning;
    auto states = PluginStates::load (options.cacheFile, statesWarning);
    lastCacheStamp = stamp;
    lastStatesStamp = statesStamp;
    setStatus (textOf (warning.empty() ? statesWarning : warning));
    state.show (PluginManagerState::build (std::move (*loaded), std::move (states), state.sortColumn(), state.isAscending()));
    showRows();
    showFailures();
    notifyListChanged();   // last: the host's callback may delete this component
    return true;
}

juce::int64 PluginManagerComponent::cacheStampOf (const juce::File& cacheFile)
{
    const auto journal = journalFileFor (cacheFile);
    return cacheFile.getSize() + cacheFile.getLastModificationTime().toMilliseconds() * 7
         + journal.getSize() * 13 + journal.getLastModificationTime().toMilliseconds() * 17;
}

void PluginManagerComponent::pollFiles()
{
    // Another program's scan into the cache, or its change of a plug-in's state: looked for on
    // the worker, read there, and only what changed handed back. Not while this component's own
    // scan writes the cache (it shows its scans itself), nor while earlier work is queued.
    if (! worker.isIdle())
        return;

    const auto cacheFile = options.cacheFile;
    const auto readCache = ! isScanning();
    const auto knownCache = lastCacheStamp, knownStates = lastStatesStamp;
    const auto column = state.sortColumn();
    const auto ascending = state.isAscending();
    const auto generation = localChanges;

    worker.post (ManagerWorker::Kind::read, [=, safe = juce::Component::SafePointer<PluginManagerComponent> (this)]
    {
        const auto cacheStamp = readCache ? cacheStampOf (cacheFile) : knownCache;
        const auto statesStamp = PluginStates::stampOf (cacheFile);

        if (cacheStamp == knownCache && statesStamp == knownStates)
            return;

        std::string warning, error;
        auto states = std::make_shared<PluginStates> (PluginStates::load (cacheFile, warning));
        std::shared_ptr<PluginManagerState::Built> built;

        if (cacheStamp != knownCache)
            if (auto cache = ScanCache::read (cacheFile, warning, error))
                built = std::make_shared<PluginManagerState::Built> (PluginManagerState::build (std::move (*cache), *states, column, ascending));

        juce::MessageManager::callAsync ([=]
        {
            // A change made here meanwhile is not yet in what was read: the next poll reads again.
            if (safe == nullptr || safe->localChanges != generation || safe->savesPending != 0)
                return;

            auto& c = *safe;
            c.lastStatesStamp = statesStamp;

            if (built != nullptr)
            {
                c.lastCacheStamp = cacheStamp;

                if (! c.isScanning())
                {
                    c.state.show (std::move (*built));
                    c.showRows();
                    c.showFailures();
                    c.notifyListChanged();   // last
                    return;
                }
            }

            if (c.state.setStates (std::move (*states)))
            {
                c.showRows();
                c.notifyListChanged();   // last
            }
        });
    });
}

void PluginManagerComponent::notifyListChanged()
{
    if (onPluginListChanged)
        onPluginListChanged();
}

void PluginManagerComponent::showRows()
{
    // The table trims a selection beyond its new end and says so: that is not the user's choice.
    const juce::ScopedValueSetter<bool> updating (updatingTables, true);
    countLabel.setText (state.countText(), juce::dontSendNotification);
    pluginsPage.table.updateContent();

    // The same plug-ins stay selected, wherever the sort or search put them.
    showSelection (pluginsPage.table, state.selectedShownRows());
    showEmptyNote();
}

void PluginManagerComponent::showSelection (juce::TableListBox& table, const std::vector<size_t>& rows)
{
    juce::SparseSet<int> selection;

    for (const auto i : rows)
        selection.addRange ({ (int) i, (int) i + 1 });

    table.setSelectedRows (selection, juce::dontSendNotification);
    table.repaint();
}

void PluginManagerComponent::showEmptyNote()
{
    if (state.numRows() > 0 || isScanning())
    {
        pluginsPage.showEmptyNote ({});
        return;
    }

    juce::StringArray folders;
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();

    for (const auto& f : options.folders.empty() ? standardFolders() : options.folders)
    {
        const auto folder = textOf (f);
        folders.add (folder.startsWith (home + "/") ? "~" + folder.substring (home.length()) : folder);
    }

    pluginsPage.showEmptyNote ("No plug-ins found in " + folders.joinIntoString (", ")
                               + ".\nAdd a folder in Settings (Ctrl+3), or press F5 to look again.");
}

void PluginManagerComponent::showFailures()
{
    const juce::ScopedValueSetter<bool> updating (updatingTables, true);
    failuresPage.table.updateContent();
    showSelection (failuresPage.table, state.selectedFailureRows());
    failuresPage.showDetails();
    tabs.setTabName (1, "Failures (" + withThousands (state.failures().size()) + ")");
}

static std::vector<size_t> selectedRowsOf (const juce::ListBox& table)
{
    std::vector<size_t> selected;

    for (int i = 0; i < table.getNumSelectedRows(); ++i)
        if (const auto r = table.getSelectedRow (i); r >= 0)
            selected.push_back ((size_t) r);

    return selected;
}

void PluginManagerComponent::rememberPluginSelection()
{
    if (! updatingTables)
        state.selectPlugins (selectedRowsOf (pluginsPage.table));
}

void PluginManagerComponent::rememberFailureSelection()
{
    if (! updatingTables)
        state.selectFailures (selectedRowsOf (failuresPage.table));
}

void PluginManagerComponent::setSearchText (const juce::String& text)
{
    search.setText (text, true);
}

void PluginManagerComponent::sortBy (PluginColumn column, bool ascending)
{
    pluginsPage.table.getHeader().setSortColumnId ((int) column, ascending);
}

void PluginManagerComponent::sortRows (PluginColumn column, bool ascending)
{
    state.sortBy (column, ascending);
    showRows();
}

void PluginManagerComponent::sortFailures (FailureColumn column, bool ascending)
{
    state.sortFailuresBy (column, ascending);
    showFailures();
}

void PluginManagerComponent::setEnabled (size_t shownRow, bool enabled)
{
    setEnabledRows ({ shownRow }, enabled);
}

void PluginManagerComponent::setEnabledRows (const std::vector<size_t>& shownRows, bool enabled)
{
    auto changes = state.setEnabled (shownRows, enabled);

    if (changes.empty())
        return;

    ++localChanges;
    ++savesPending;
    pluginsPage.table.updateContent();
    pluginsPage.table.repaint();

    // One save for the whole action, on the worker: read, changed and written under the states'
    // lock, so that another program's changes are kept too.
    worker.post (ManagerWorker::Kind::save, [cacheFile = options.cacheFile, changes = std::move (changes),
                                             safe = juce::Component::SafePointer<PluginManagerComponent> (this)]
    {
        std::string error;
        const bool saved = PluginStates::apply (cacheFile, changes, error);

        juce::MessageManager::callAsync ([=]
        {
            if (safe == nullptr)
                return;

            --safe->savesPending;

            if (! saved)
                safe->setStatus ("Cannot keep which plug-ins are enabled: " + textOf (error));
            else if (safe->savesPending == 0)
                safe->lastStatesStamp = 0;   // read back once: another program's changes are in it too
        });
    });

    notifyListChanged();   // last: the host's callback may delete this component
}

std::unique_ptr<juce::KnownPluginList> PluginManagerComponent::getEnabledPlugins() const
{
    return state.enabledPlugins();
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
    pluginsPage.table.setSelectedRows (rowSetOf (shownRows));
    rememberPluginSelection();
}

void PluginManagerComponent::selectFailures (const std::vector<size_t>& rowsToSelect)
{
    tabs.setCurrentTabIndex (1);
    failuresPage.table.setSelectedRows (rowSetOf (rowsToSelect));
    rememberFailureSelection();
    failuresPage.showDetails();
}

void PluginManagerComponent::showTab (int index)
{
    tabs.setCurrentTabIndex (index);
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

    if (! settingsPage->apply())
        return false;

    auto o = scanOptions (scope, files);
    juce::StringArray gone;

    // A folder that is not there now (an unplugged drive) is left out of this scan, not a reason
    // to scan nothing; it stays in the settings.
    if (scope != ScanScope::these && ! o.paths.empty())
    {
        std::vector<std::string> present;

        const auto standard = standardFolders();

        // A standard folder that is not there is no news: most systems lack one or two.
        for (const auto& f : o.paths)
            if (juce::File (textOf (f)).isDirectory())
                present.push_back (f);
            else if (std::find (standard.begin(), standard.end(), f) == standard.end())
                gone.add (textOf (f));

        if (present.empty())
        {
            juce::StringArray all;

            for (const auto& f : o.paths)
                all.add (textOf (f));

            setStatus ("None of the folders to search is there: " + all.joinIntoString (", "));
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
    typesFound = failed = skipped = 0;
    progress = 0;
    running.clear();
    progressBar.setVisible (true);
    setStatus ("Looking for plug-ins...");
    showEmptyNote();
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
        for (int i = 0; i < failuresPage.table.getNumSelectedRows(); ++i)
            if (const auto r = failuresPage.table.getSelectedRow (i); r >= 0 && (size_t) r < state.failures().size())
                files.insert (state.failures()[(size_t) r].file);
    }
    else
    {
        for (int i = 0; i < pluginsPage.table.getNumSelectedRows(); ++i)
            if (const auto r = pluginsPage.table.getSelectedRow (i); r >= 0 && (size_t) r < state.numShown())
                files.insert (state.shownRow ((size_t) r).file);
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
    watchedScans.scanStarted (file);
}

void PluginManagerComponent::scanFinished (const std::string& file, const ScanResult& result)
{
    running.erase (file);
    ++done;

    if (result.outcome == ScanOutcome::couldNotStart)
        return;   // says nothing of the plug-in; the run stops and does not keep it

    if (result.outcome == ScanOutcome::found)
        typesFound += result.descriptions.size();
    else
        ++failed;

    watchedScans.scanFinished (file, state.cache().found.count (file) > 0, result);
    state.recordScan (file, result);
}

void PluginManagerComponent::scanSkipped (const std::string& file)
{
    running.erase (file);
    ++done;
    ++skipped;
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
             + (result.scanned == 1 ? " bundle" : " bundles") + scanSummary (typesFound, failed, skipped);

    if (! result.warnings.empty())
        text << " (" << textOf (result.warnings.front()) << (result.warnings.size() > 1 ? ", ..." : "") << ")";

    if (missingFolders.isNotEmpty())
        text << " (not there, left out: " << missingFolders << ")";

    setStatus (text);
    resized();

    if (auto next = std::exchange (nextRequest, std::nullopt))
        juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<PluginManagerComponent> (this), request = std::move (*next)]
                                         { if (safe != nullptr) safe->startScan (request.first, request.second); });

    // What a scan that the folder watch started found: told in place of the usual summary.
    if (const auto news = watchedScans.scanEnded (state.cache(), result.cache ? &*result.cache : nullptr, result.stopped); news.isNotEmpty())
        setStatus (news);

    // Exactly what the run left in the cache: only what differs from what is shown is redone.
    if (result.cache)
        state.adopt (*result.cache);

    lastCacheStamp = cacheStampOf (options.cacheFile);
    showScans();
    showEmptyNote();
    notifyListChanged();   // last: the host's callback may delete this component
}

void PluginManagerComponent::setStatus (const juce::String& text)
{
    status = text;
    statusLabel.setText (text, juce::dontSendNotification);
}

juce::String PluginManagerComponent::getStatusText() const { return status; }
juce::String PluginManagerComponent::getCountText() const  { return countLabel.getText(); }

void PluginManagerComponent::showScans()
{
    // Finished scans since the last tick become rows in one pass, so that a burst of thousands of
    // quick scans costs one merge a tick.
    const bool failures = state.failuresChanged();

    if (! state.applyScans())
        return;

    showRows();

    if (failures)
        showFailures();
}

void PluginManagerComponent::timerCallback()
{
    showScans();

    if (++ticks % 10 == 0)
        pollFiles();

    if (isScanning())
    {
        progress = total == 0 ? -1.0 : (double) done / (double) total;
        progressBar.setTextToDisplay (withThousands (done) + " of " + withThousands (total));
        const auto before = runningJobs.wantedHeight();
        runningJobs.reservePlaces (options.jobs);
        runningJobs.update (running, juce::Time::getMillisecondCounter());

        if (runningJobs.wantedHeight() != before)
            resized();
    }
    else if (waitingForLock && ticks % 10 == 0)
    {
        // Once a second: whether the other program has finished (what it has scanned so far is
        // read by pollFiles). Waiting until this scan has started, so that nobody sees neither.
        bool free = false;

        {
            const CacheLock probe (options.cacheFile);
            free = probe.isHeld();

            if (! free && ! probe.heldElsewhere())
            {
                waitingForLock = false;
                setStatus (textOf (probe.error()));
            }
        }

        if (free && ! startScan (lastRequest.first, lastRequest.second))
            waitingForLock = false;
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

    // The buttons in a row that wraps where the window is too narrow for it, so that each one
    // (Cancel during a scan above all) stays in sight at the smallest size.
    juce::FlexBox toolbar;
    toolbar.flexWrap = juce::FlexBox::Wrap::wrap;
    toolbar.alignContent = juce::FlexBox::AlignContent::flexStart;
    const std::initializer_list<juce::TextButton*> buttons { &scanButton, &rescanSelectedButton, &rescanFailedButton, &rescanAllButton, &cancelButton };

    for (auto* b : buttons)
        toolbar.items.add (juce::FlexItem (*b).withWidth ((float) b->getBestWidthForHeight (28) + 10).withHeight (28).withMargin ({ 0, 6, 4, 0 }));

    toolbar.performLayout (r.withHeight (std::max (r.getHeight(), 32 * (int) buttons.size())));
    int toolbarBottom = r.getY();

    for (auto* b : buttons)
        toolbarBottom = std::max (toolbarBottom, b->getBottom());

    r.setTop (toolbarBottom + 2);

    cancelButton.setEnabled (isScanning());
    r.removeFromTop (6);
    auto searchLine = r.removeFromTop (28);
    countLabel.setBounds (searchLine.removeFromRight (200));
    search.setBounds (searchLine.withTrimmedRight (6));
    r.removeFromTop (6);

    statusLabel.setBounds (r.removeFromBottom (24));

    if (isScanning())
    {
        runningJobs.setBounds (r.removeFromBottom (runningJobs.wantedHeight()));
        progressBar.setBounds (r.removeFromBottom (26).reduced (0, 2));
    }
    else
    {
        runningJobs.setBounds ({});
    }

    tabs.setBounds (r);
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

    // Space: enables or disables the selected plug-ins, all alike, as one change.
    if (key == juce::KeyPress (juce::KeyPress::spaceKey) && tabs.getCurrentTabIndex() == 0 && pluginsPage.table.getNumSelectedRows() > 0)
    {
        const auto selected = state.selectedShownRows();
        const bool enable = ! selected.empty() && ! state.shownRow (selected.front()).enabled;
        setEnabledRows (selected, enable);   // last: the host's callback may delete this component
        return true;
    }

    // Return: rescans the selected rows of either table, wherever the keyboard is (the tables
    // take it themselves when they have it).
    if (key == juce::KeyPress (juce::KeyPress::returnKey) && tabs.getCurrentTabIndex() < 2)
        return rescanSelected() || true;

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
