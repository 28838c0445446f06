namespace brimvax
{

PluginManagerComponent::PluginManagerComponent (Options o)
    : options (std::move (o)),
      pluginsPage (*this),
      failuresPage (*this)
{
    if (options.formats.empty())
        options.formats = formatsOfThisPlatform();

    setTitle ("Plug-in manager");

    const std::pair<juce::TextButton*, const char*> buttons[] = {
        { &scanButton, "Scan for new or changed plug-ins (F5)" }, { &rescanSelectedButton, "Rescan the selected plug-ins (Return)" },
        { &rescanFailedButton, "Rescan the plug-ins that failed (Ctrl+R)" }, { &rescanAllButton, "Rescan every plug-in (Shift+F5)" },
        { &cancelButton, "Cancel the scan (Escape)" }, { &exportButton, "Export what is shown, as CSV or JSON (Ctrl+E)" },
        { &showFailuresButton, "Show the Failures page (Ctrl+2)" } };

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
    showFailuresButton.onClick = [this] { showTab (1); };
    exportButton.onClick = [this] { chooseExportFile(); };
    showFailuresButton.setVisible (false);

    search.setTitle ("Search plug-ins");
    search.setTextToShowWhenEmpty ("Search name, manufacturer, category or file (Ctrl+F)", juce::Colours::grey);
    // The search filters both tables: each shows, and counts, what it lets through.
    search.onTextChange = [this] { state.setQuery (search.getText()); showRows(); showFailures(); };
    search.onEscapeKey = [this] { if (isScanning()) cancelScan(); else search.clear(), state.setQuery ({}), showRows(), showFailures(); };
    addAndMakeVisible (search);
    setUpFilters();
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
    settingsView = std::make_unique<ScrollingView> (*settingsPage, [this] (int) { return settingsPage->neededHeight(); });
    settingsView->setTitle ("Settings");
    tabs.addTab ("Settings", tabColour, settingsView.get(), false);

    // The tab bar is one stop of the Tab key (the tab shown; Left and Right go from tab to tab,
    // Return shows the one in focus), after the page: the bar is no focus container of its own.
    tabs.getTabbedButtonBar().setFocusContainerType (juce::Component::FocusContainerType::none);
    tabs.getTabbedButtonBar().addChangeListener (this);
    tabs.getTabbedButtonBar().setExplicitFocusOrder (2);

    for (int i = 0; i < tabs.getNumTabs(); ++i)
        if (auto* tab = tabs.getTabbedButtonBar().getTabButton (i))
            tab->setTooltip (tab->getButtonText() + " (Ctrl+" + juce::String (i + 1) + ")");

    for (auto* page : std::initializer_list<juce::Component*> { &pluginsPage, &failuresPage, settingsView.get() })
        page->setExplicitFocusOrder (1);

    showTabStop();

    // The tab shown is told from the others by more than a shade: its name in the full text
    // colour with a bright outline; the others' names dimmed, but readable.
    auto& bar = tabs.getTabbedButtonBar();
    const auto text = getLookAndFeel().findColour (juce::ListBox::textColourId);
    bar.setColour (juce::TabbedButtonBar::frontTextColourId, text);
    bar.setColour (juce::TabbedButtonBar::frontOutlineColourId, text);
    bar.setColour (juce::TabbedButtonBar::tabTextColourId, dimmedText (text, tabColour));
    addAndMakeVisible (tabs);

    // The Tab key's order: the buttons, the search, the page's results (so that the search
    // reaches them in one stop, as Down does), the tab bar, then the filters.
    int order = 1;

    for (auto* c : std::initializer_list<juce::Component*> { &scanButton, &rescanSelectedButton, &rescanFailedButton, &rescanAllButton,
                                                             &cancelButton, &exportButton, &search, &tabs, &formatFilter, &stateFilter,
                                                             &kindFilter, &outcomeFilter, &runningView, &showFailuresButton })
        c->setExplicitFocusOrder (order++);

    search.onDownKey = [this] { return focusResults(); };

    progressBar.setTitle ("Scan progress");
    addChildComponent (progressBar);
    runningView.setTitle ("Running scans");
    runningView.setWantsKeyboardFocus (false);   // its Skip buttons are the stops
    addAndMakeVisible (runningView);

    reloadCache();
    showButtons();
    juce::Desktop::getInstance().addFocusChangeListener (this);
    startTimer (1000);
    watchFolders();
}

PluginManagerComponent::~PluginManagerComponent()
{
    // The keyboard is taken from the controls before they go, rather than handed from one to
    // another of them (through this component's traverser) as each is removed.
    if (hasKeyboardFocus (true))
        juce::Component::unfocusAllComponents();

    juce::Desktop::getInstance().removeFocusChangeListener (this);
    tabs.getTabbedButtonBar().removeChangeListener (this);
    stopTimer();
    scan.stop();   // the scan ends while the rest goes, within BackgroundScan::endWaitMs
}

//==============================================================================
juce::File PluginManagerComponent::cacheFileOf (const std::string& format) const
{
    // One format alone keeps its cache where it is told; several, each beside the one given.
    if (options.formats.size() == 1 && options.cacheFile != juce::File())
        return options.cacheFile;

    return cacheFileFor (format, options.cacheFile);
}

std::map<std::string, juce::File> PluginManagerComponent::cacheFiles() const
{
    std::map<std::string, juce::File> files;

    for (const auto& f : options.formats)
        files[f] = cacheFileOf (f);

    return files;
}

void PluginManagerComponent::foldersChanged()
{
    // Read again with the folders walked on the worker: a removed folder's plug-ins leave the
    // lists, an added one's that the cache knows come in. During a scan, once it has ended.
    lastCacheStamp = 0;
    pollFiles();
    watchFolders();
    showEmptyNote();   // names the folders as they are now
}

void PluginManagerComponent::watchFolders()
{
    if (! options.watchFolders)
        return;

    watchedScans.startScan = [this] { return startScan ({ ScanScope::newOrChanged, {}, {} }); };
    watchedScans.showNote = [this] (const juce::String& note) { setStatus (note); };
    watchedScans.watch (folders, options.watching);
}

//==============================================================================
bool PluginManagerComponent::reloadCache()
{
    // Read without the lock and without changing anything: another program may be scanning into
    // these caches right now, and what it has journalled so far is shown too.
    // The folders are walked for what they hold meanwhile, on a thread of their own.
    auto inFolders = std::async (std::launch::async, [f = folders] { return ListedFiles::inFolders (f); });
    const auto files = cacheFiles();
    const auto stamp = cacheStampOf (files);
    const auto statesStamp = FormatStates::stampOf (files);
    PluginManagerState::Caches caches;
    std::string warning, error;

    for (const auto& [format, file] : files)
    {
        std::string w, e;

        if (auto loaded = ScanCache::read (file, w, e))
            caches[format] = std::move (*loaded);
        else if (error.empty())
            error = e;

        if (warning.empty())
            warning = w;
    }

    if (! error.empty())
    {
        inFolders.wait();
        setStatus (textOf (error));
        return false;
    }

    std::string statesWarning;
    auto states = FormatStates::load (files, statesWarning);
    lastCacheStamp = stamp;
    lastStatesStamp = statesStamp;
    listed = inFolders.get();
    listed.add (scannedByHand);
    setStatus (textOf (warning.empty() ? statesWarning : warning));
    state.show (PluginManagerState::build (std::move (caches), std::move (states), state.sortColumn(), state.isAscending(), listed));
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

juce::int64 PluginManagerComponent::cacheStampOf (const std::map<std::string, juce::File>& files)
{
    juce::uint64 stamp = 0;   // unsigned: the stamps mixed may wrap

    for (const auto& [format, file] : files)
        stamp = stamp * 31 + (juce::uint64) cacheStampOf (file);

    return (juce::int64) stamp;
}

void PluginManagerComponent::pollFiles()
{
    // Another program's scan into the cache, or its change of a plug-in's state: looked for on
    // the worker, read there, and only what changed handed back. Not while this component's own
    // scan writes the cache (it shows its scans itself), nor while earlier work is queued.
    if (! worker.isIdle())
        return;

    const auto files = cacheFiles();
    const auto readCache = ! isScanning();
    const auto knownCache = lastCacheStamp, knownStates = lastStatesStamp;
    const auto column = state.sortColumn();
    const auto ascending = state.isAscending();
    const auto generation = localChanges;
    const auto searched = folders;
    const auto byHand = scannedByHand;

    const auto userShown = otherUser;

    worker.post (ManagerWorker::Kind::read, [=, safe = juce::Component::SafePointer<PluginManagerComponent> (this)]
    {
        const auto cacheStamp = readCache ? cacheStampOf (files) : knownCache;
        const auto statesStamp = FormatStates::stampOf (files);

        // Another program scanning into a cache while this one is not: said at once, before
        // this component's own scan would have to wait for it.
        OtherUser user;

        if (readCache)
            for (const auto& [format, file] : files)
                if (user.holder.empty())
                    user = { otherCacheUser (file), file.getFullPathName() };

        if (user.holder != userShown.holder)
            juce::MessageManager::callAsync ([=] { if (safe != nullptr) safe->showOtherUser (user); });

        if (cacheStamp == knownCache && statesStamp == knownStates)
            return;

        std::string warning, error;
        auto states = std::make_shared<FormatStates> (FormatStates::load (files, warning));
        std::shared_ptr<PluginManagerState::Built> built;
        std::shared_ptr<ListedFiles> inFolders;

        if (cacheStamp != knownCache)
        {
            PluginManagerState::Caches caches;

            for (const auto& [format, file] : files)
                if (auto cache = ScanCache::read (file, warning, error))
                    caches[format] = std::move (*cache);

            if (error.empty())
            {
                inFolders = std::make_shared<ListedFiles> (ListedFiles::inFolders (searched));
                inFolders->add (byHand);
                built = std::make_shared<PluginManagerState::Built> (PluginManagerState::build (std::move (caches), *states, column, ascending, *inFolders));
            }
        }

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

                // Walked for folders changed meanwhile: read again.
                if (searched != c.folders)
                    c.lastCacheStamp = 0;
                else if (! c.isScanning())
                {
                    c.listed = *inFolders;
                    c.state.show (std::move (*built));
                    c.showRows();
                    c.showFailures();

                    if (c.waitingForLock)
                        c.showWaiting();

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
    showCount();
    showFilterChoices();
    pluginsPage.table.updateContent();

    // The same plug-ins stay selected, wherever the sort or search put them.
    showSelection (pluginsPage.table, state.selectedShownRows());
    pluginsPage.showDetails();
    showEmptyNote();
    showButtons();
}

void PluginManagerComponent::showSelection (juce::TableListBox& table, const std::vector<size_t>& rows)
{
    juce::SparseSet<int> selection;

    for (const auto i : rows)
        selection.addRange ({ (int) i, (int) i + 1 });

    table.setSelectedRows (selection, juce::dontSendNotification);
    table.repaint();
}

void PluginManagerComponent::setUpFilters()
{
    const std::tuple<juce::ComboBox*, const char*, std::vector<const char*>> filters[] = {
        { &formatFilter, "Filter by format", { "All formats" } },
        { &stateFilter, "Filter by state", { "Enabled and disabled", "Enabled only", "Disabled only", "Favourites only" } },
        { &kindFilter, "Filter by kind", { "Instruments and effects", "Instruments only", "Effects only" } },
        { &outcomeFilter, "Filter failures by outcome", { "Every outcome" } } };

    for (const auto& [box, title, items] : filters)
    {
        box->setTitle (title);
        box->setTooltip (title);
        int id = 1;

        for (const auto* item : items)
            box->addItem (item, id++);

        box->setSelectedId (1, juce::dontSendNotification);
        box->onChange = [this] { filtersChanged(); };
        addChildComponent (box);
    }
}

void PluginManagerComponent::showFilterChoices()
{
    // The formats and outcomes there are now, looked for once each time the cache is shown anew;
    // a choice that is gone stays until another is made.
    if (std::exchange (choicesShownFor, state.cacheGeneration()) == state.cacheGeneration())
        return;

    const auto refill = [] (juce::ComboBox& box, const juce::String& first, const juce::StringArray& choices)
    {
        juce::StringArray now { first };
        now.addArray (choices);
        juce::StringArray shown;

        for (int i = 0; i < box.getNumItems(); ++i)
            shown.add (box.getItemText (i));

        const auto chosen = box.getText();

        if (! now.contains (chosen))
            now.add (chosen);

        if (now == shown)
            return;

        box.clear (juce::dontSendNotification);

        for (int i = 0; i < now.size(); ++i)
            box.addItem (now[i], i + 1);

        box.setSelectedId (now.indexOf (chosen) + 1, juce::dontSendNotification);
    };

    std::set<juce::String> formats;

    std::set<int> outcomes;

    for (const auto& [format, cache] : state.caches())
    {
        for (const auto& [file, types] : cache.found)
            for (const auto& d : types)
                formats.insert (d.pluginFormatName);

        for (const auto& [file, f] : cache.failures)
            outcomes.insert ((int) f.outcome);
    }

    juce::StringArray formatNames, outcomeNames;

    for (const auto& f : formats)
        formatNames.add (f);

    for (const auto o : outcomes)
        outcomeNames.add (outcomeInWords ((ScanOutcome) o));

    refill (formatFilter, "All formats", formatNames);
    refill (outcomeFilter, "Every outcome", outcomeNames);
}

void PluginManagerComponent::filtersChanged()
{
    RowFilter f;
    f.format = formatFilter.getSelectedId() > 1 ? formatFilter.getText() : juce::String();
    f.state = (RowFilter::State) juce::jmax (0, stateFilter.getSelectedId() - 1);
    f.kind = (RowFilter::Kind) juce::jmax (0, kindFilter.getSelectedId() - 1);

    if (outcomeFilter.getSelectedId() > 1)
        for (int o = 0; o <= (int) ScanOutcome::cannotLoad; ++o)
            if (outcomeInWords ((ScanOutcome) o) == outcomeFilter.getText())
                f.outcome = (ScanOutcome) o;

    state.setFilter (f);
    showRows();
    showFailures();
}

void PluginManagerComponent::showEmptyNote()
{
    // Plug-ins that the search or the filters leave out: said, with the way back to them.
    if (state.numRows() > 0 && state.numShown() == 0)
    {
        const auto query = search.getText().trim();
        pluginsPage.showEmptyNote ("No plug-in of the " + withThousands (state.numRows()) + " listed matches "
                                   + (query.isEmpty() ? juce::String ("the filters") : "\"" + query + "\" and the filters")
                                   + ".\nClear the search (Escape) or choose other filters to see them.");
        return;
    }

    if (state.numRows() > 0 || isScanning())
    {
        pluginsPage.showEmptyNote ({});
        return;
    }

    juce::StringArray names;
    const auto home = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getFullPathName();

    for (const auto& [format, searched] : folders)
        for (const auto& f : searched)
        {
            const auto folder = textOf (f);
            names.addIfNotAlreadyThere (folder.startsWith (home + "/") ? "~" + folder.substring (home.length()) : folder);
        }

    // No cache of any format yet: nothing has looked there, so nothing is said to be missing.
    const auto files = cacheFiles();
    const bool scannedBefore = std::any_of (files.begin(), files.end(), [] (const auto& f) { return f.second.existsAsFile(); });
    pluginsPage.showEmptyNote (scannedBefore ? "No plug-ins found in " + names.joinIntoString (", ")
                                                   + ".\nAdd a folder in Settings (Ctrl+3), or press F5 to look again."
                                             : "Not scanned yet. Press F5 to look for plug-ins in " + names.joinIntoString (", ")
                                                   + ".\nAdd a folder in Settings (Ctrl+3) first if yours are elsewhere.");
}

void PluginManagerComponent::showFailures()
{
    const juce::ScopedValueSetter<bool> updating (updatingTables, true);
    failuresPage.table.updateContent();
    showSelection (failuresPage.table, state.selectedFailureRows());
    failuresPage.showDetails();
    const auto all = state.numAllFailures(), shown = state.failures().size();
    tabs.setTabName (1, "Failures (" + (shown == all ? withThousands (all) : withThousands (shown) + " of " + withThousands (all)) + ")");
    showCount();
    showFilterChoices();
    showButtons();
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

    showButtons();
}

void PluginManagerComponent::rememberFailureSelection()
{
    if (! updatingTables)
        state.selectFailures (selectedRowsOf (failuresPage.table));

    showButtons();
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
    saveStates (state.setEnabled (shownRows, enabled));   // last: the host's callback may delete this component
}

void PluginManagerComponent::setFavouriteRows (const std::vector<size_t>& shownRows, bool favourite)
{
    saveStates (state.setFavourite (shownRows, favourite));   // last
}

void PluginManagerComponent::saveStates (std::vector<PluginStates::Change> changes)
{
    if (changes.empty())
        return;

    ++localChanges;
    ++savesPending;
    pluginsPage.table.updateContent();
    pluginsPage.table.repaint();
    pluginsPage.showDetails();

    // One save for the whole action, on the worker: read, changed and written under the states'
    // lock, so that another program's changes are kept too.
    worker.post (ManagerWorker::Kind::save, [files = cacheFiles(), changes = std::move (changes),
                                             safe = juce::Component::SafePointer<PluginManagerComponent> (this)]
    {
        std::string error;
        const bool saved = FormatStates::apply (files, changes, error);

        juce::MessageManager::callAsync ([=]
        {
            if (safe == nullptr)
                return;

            --safe->savesPending;

            if (! saved)
            {
                // Not kept: the check boxes show again what is kept, as the next run would.
                ++safe->localChanges;

                if (safe->state.undo (changes))
                    safe->showRows();

                safe->setStatus ("Cannot keep which plug-ins are enabled, and the change is undone: " + textOf (error));
                safe->notifyListChanged();   // last: the host's callback may delete this component
            }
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

std::unique_ptr<juce::KnownPluginList> PluginManagerComponent::getFavouritePlugins() const
{
    return state.favouritePlugins();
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

    if (index == 1 && showFailuresButton.isVisible())
    {
        showFailuresButton.setVisible (false);
        resized();
    }

    // The keyboard goes with the page (to its table, or the first field of the settings), not
    // left on a tab or a control now hidden.
    if (auto* page = tabs.getCurrentContentComponent(); page != nullptr && page->isShowing() && ! page->hasKeyboardFocus (true))
        (index == 2 ? static_cast<juce::Component&> (*settingsPage) : *this).grabKeyboardFocus();
}

//==============================================================================
bool PluginManagerComponent::startScan (AskedScan request)
{
    if (scan.isRunning())
    {
        // A cancelled scan ends as soon as its scanners are gone: what is asked for meanwhile
        // starts then, rather than being lost.
        if (! cancelling)
        {
            setStatus ("A scan is running: wait for it to end, or cancel it (Escape).");
            return false;
        }

        nextRequest = std::move (request);
        setStatus ("Cancelling... the scan asked for starts when this one has ended.");
        return true;
    }

    if (! settingsPage->apply())
        return false;

    LibraryScanOptions common;
    common.scanner = options.scanner;
    common.jobs = options.jobs;
    common.timeoutSeconds = options.timeoutSeconds;
    common.memoryLimitBytes = options.memoryLimitBytes;
    auto planned = runsOf (request, options.formats, folders, common, cacheFiles());

    if (planned.problem.isNotEmpty())
    {
        setStatus (planned.problem);
        return false;
    }

    const auto numRuns = planned.runs.size();

    if (planned.runs.empty() || ! scan.start (std::move (planned.runs)))
        return false;

    scanProgress = ScanProgress (numRuns);

    missingFolders = planned.missing.joinIntoString (", ");
    scannedFolders = request.scope == ScanScope::these ? FilesByFormat {} : folders;

    lastRequest = std::move (request);
    otherUserSaid = false;
    waitingForLock = false;
    lockedFormats.clear();
    done = total = unchanged = 0;
    typesFound = failed = skipped = 0;
    progress = 0;
    running.clear();
    progressBar.setVisible (true);
    showFailuresButton.setVisible (false);
    setStatus ("Looking for plug-ins...");
    showEmptyNote();
    startTimer (100);
    resized();
    showButtons();
    return true;
}

bool PluginManagerComponent::scanNewOrChanged()  { return startScan ({ ScanScope::newOrChanged, {}, {} }); }
bool PluginManagerComponent::rescanFailed()
{
    // The failures listed, those of the folders searched (and of bundles dropped here), not
    // every failure the cache knows.
    FilesByFormat files;

    for (const auto& f : state.failures())
        files[f.format].push_back (f.file);

    if (files.empty())
    {
        setStatus ("No plug-in has failed.");
        return false;
    }

    return startScan ({ ScanScope::these, std::move (files), {} });
}

bool PluginManagerComponent::rescanEverything()  { return startScan ({ ScanScope::everything, {}, {} }); }

bool PluginManagerComponent::scanFiles (const std::vector<std::string>& bundles)
{
    FilesByFormat files;

    for (const auto& b : bundles)
        if (const auto format = formatOfPluginFile (b, options.formats); ! format.empty())
            files[format].push_back (b);

    if (files.empty() || ! startScan ({ ScanScope::these, files, {} }))
        return false;

    // A bundle from outside the folders stays listed while this component lives, spelled as the
    // scans spell it.
    for (const auto& [format, given] : files)
        for (const auto& b : given)
            if (! listed.contains (b))
            {
                const auto path = juce::File::getCurrentWorkingDirectory().getChildFile (textOf (b)).getFullPathName().toStdString();
                scannedByHand.insert (bundleSpelling (format, path));
            }

    listed.add (scannedByHand);
    return true;
}

FilesByFormat PluginManagerComponent::selectedFiles() const
{
    std::map<std::string, std::set<std::string>> files;

    if (tabs.getCurrentTabIndex() == 1)
    {
        for (const auto r : state.selectedFailureRows())
            files[state.failures()[r].format].insert (state.failures()[r].file);
    }
    else
    {
        for (const auto r : state.selectedShownRows())
            files[state.shownRow (r).description.pluginFormatName.toStdString()].insert (state.shownRow (r).file);
    }

    FilesByFormat byFormat;

    for (const auto& [format, set] : files)
        byFormat[format] = { set.begin(), set.end() };

    return byFormat;
}

bool PluginManagerComponent::rescanSelected()
{
    const auto files = selectedFiles();

    if (files.empty())
    {
        setStatus ("Select the plug-ins to rescan first.");
        return false;
    }

    return startScan ({ ScanScope::these, files, {} });
}

juce::PopupMenu PluginManagerComponent::rowMenu()
{
    juce::PopupMenu menu;
    const auto byFormat = selectedFiles();
    std::vector<std::string> files;

    for (const auto& [format, of] : byFormat)
        files.insert (files.end(), of.begin(), of.end());

    const bool failuresShown = tabs.getCurrentTabIndex() == 1;

    if (files.empty() || tabs.getCurrentTabIndex() > 1)
        return menu;

    const auto safe = juce::Component::SafePointer<PluginManagerComponent> (this);
    const auto first = textOf (files.front());
    const bool canStart = ! isScanning() || cancelling;
    const auto withKey = [] (const juce::String& text, const char* key)
    {
        juce::PopupMenu::Item item (text);
        item.shortcutKeyDescription = key;
        return item;
    };

    menu.addItem (withKey (files.size() == 1 ? "Rescan" : "Rescan " + withThousands (files.size()) + " bundles", "Return")
                      .setEnabled (canStart)
                      .setAction ([safe] { if (safe != nullptr) safe->rescanSelected(); }));

    if (! failuresShown)
    {
        const auto rows = state.selectedShownRows();
        const bool enable = ! rows.empty() && ! state.shownRow (rows.front()).enabled;
        menu.addItem (withKey (enable ? "Enable" : "Disable", "Space")
                          .setAction ([safe, rows, enable] { if (safe != nullptr) safe->setEnabledRows (rows, enable); }));
        const bool favourite = ! rows.empty() && ! state.shownRow (rows.front()).favourite;
        menu.addItem (withKey (favourite ? "Mark as a favourite" : "No longer a favourite", "Ctrl+D")
                          .setAction ([safe, rows, favourite] { if (safe != nullptr) safe->setFavouriteRows (rows, favourite); }));
    }

    menu.addSeparator();
    menu.addItem (juce::PopupMenu::Item ("Show the bundle in the file manager").setEnabled (juce::File (first).exists())
                      .setAction ([first] { juce::File (first).revealToUser(); }));
    menu.addItem (juce::PopupMenu::Item (files.size() == 1 ? "Copy the path" : "Copy the paths")
                      .setAction ([files]
                      {
                          juce::StringArray paths;
                          for (const auto& f : files)
                              paths.add (textOf (f));
                          juce::SystemClipboard::copyTextToClipboard (paths.joinIntoString ("\n"));
                      }));

    if (failuresShown)
    {
        const auto rows = state.selectedFailureRows();
        const auto reason = rows.empty() ? juce::String() : shownOf (state.failures()[rows.front()].failure.detail);
        menu.addItem (juce::PopupMenu::Item ("Copy the reason").setAction ([reason] { juce::SystemClipboard::copyTextToClipboard (reason); }));
    }
    else
    {
        menu.addItem (withKey ("Copy the details", "Ctrl+Shift+C")
                          .setAction ([safe] { if (safe != nullptr) juce::SystemClipboard::copyTextToClipboard (safe->pluginsPage.details.getText()); }));
    }

    // Only a bundle that is gone can leave the list: one that is there would be found again.
    FilesByFormat gone;
    size_t numGone = 0;

    for (const auto& [format, of] : byFormat)
        for (const auto& f : of)
            if (! juce::File (textOf (f)).exists())
                gone[format].push_back (f), ++numGone;

    menu.addSeparator();
    menu.addItem (juce::PopupMenu::Item (numGone <= 1 ? "Remove from the list (the bundle is gone)"
                                                      : "Remove " + withThousands (numGone) + " bundles that are gone from the list")
                      .setEnabled (! gone.empty() && canStart)
                      .setAction ([safe, gone] { if (safe != nullptr) safe->forgetGone (gone); }));
    return menu;
}

void PluginManagerComponent::showRowMenu (juce::Point<int> screenPosition)
{
    auto menu = rowMenu();

    if (menu.getNumItems() == 0)
        return;

    menu.showMenuAsync (juce::PopupMenu::Options().withTargetScreenArea ({ screenPosition.x, screenPosition.y, 1, 1 })
                                                  .withParentComponent (getTopLevelComponent()));
}

void PluginManagerComponent::chooseExportFile()
{
    const auto name = tabs.getCurrentTabIndex() == 1 ? "brimvax-failures.csv" : "brimvax-plug-ins.csv";
    exportChooser = std::make_unique<juce::FileChooser> ("Export what is shown (.csv or .json)",
                                                         juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (name),
                                                         "*.csv;*.json");
    exportChooser->launchAsync (juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                    | juce::FileBrowserComponent::warnAboutOverwriting,
                                [safe = juce::Component::SafePointer<PluginManagerComponent> (this)] (const juce::FileChooser& chooser)
                                {
                                    if (safe != nullptr && chooser.getResult() != juce::File())
                                        safe->exportTo (chooser.getResult());
                                });
}

void PluginManagerComponent::exportTo (const juce::File& file)
{
    std::vector<const PluginRow*> rows;

    for (size_t i = 0; i < state.numShown(); ++i)
        rows.push_back (&state.shownRow (i));

    std::string text;
    juce::String what;
    const auto count = [] (size_t n, const char* one, const char* many) { return withThousands (n) + " " + (n == 1 ? one : many); };

    if (file.hasFileExtension ("json"))
    {
        // Each format's part: the plug-ins shown of it, its failures from its own cache, its states.
        std::map<std::string, FormatReport> parts;
        size_t numFailures = 0;

        for (const auto& format : options.formats)
            parts[format] = { format, {}, state.states().of (format) };

        for (const auto* r : rows)
            parts[r->description.pluginFormatName.toStdString()].report.plugins.push_back ({ r->description, r->file });

        FilesByFormat failedFiles;

        for (const auto& f : state.failures())
            failedFiles[f.format].push_back (f.file);

        for (const auto& [format, files] : failedFiles)
            if (const auto* cache = state.cacheOf (format))
            {
                parts[format].report.failures = reportOf (*cache, files, 0, 0).failures;
                numFailures += parts[format].report.failures.size();
            }

        std::vector<FormatReport> inOrder;

        for (const auto& format : options.formats)
            inOrder.push_back (std::move (parts[format]));

        text = jsonText (inOrder);
        what = count (rows.size(), "plug-in", "plug-ins") + " and " + count (numFailures, "failure", "failures");
    }
    else if (tabs.getCurrentTabIndex() == 1)
    {
        text = csvOf (state.failures());
        what = count (state.failures().size(), "failure", "failures");
    }
    else
    {
        text = csvOf (rows);
        what = count (rows.size(), "plug-in", "plug-ins");
    }

    // Written whole to a file beside it and moved over it, so that a failed write leaves what was there.
    worker.post (ManagerWorker::Kind::save, [file, text = std::move (text), what, safe = juce::Component::SafePointer<PluginManagerComponent> (this)]
    {
        juce::TemporaryFile temporary (file);
        bool written = false;

        if (juce::FileOutputStream out (temporary.getFile()); out.openedOk())
            written = out.write (text.data(), text.size()) && (out.flush(), out.getStatus().wasOk());

        written = written && temporary.overwriteTargetFileWithTemporary();

        juce::MessageManager::callAsync ([=]
        {
            if (safe != nullptr)
                safe->setStatus (written ? "Exported " + what + " to " + file.getFullPathName()
                                         : "Cannot write " + file.getFullPathName() + ": nothing was exported");
        });
    });
}

void PluginManagerComponent::forgetGone (FilesByFormat files)
{
    // On the worker, under each cache's lock: the cache is read, changed and written whole.
    worker.post (ManagerWorker::Kind::save, [cacheFiles = cacheFiles(), files = std::move (files),
                                             safe = juce::Component::SafePointer<PluginManagerComponent> (this)]
    {
        std::string error;
        std::optional<size_t> forgotten = 0;

        for (const auto& [format, of] : files)
        {
            const auto cacheFile = cacheFiles.find (format);

            if (cacheFile == cacheFiles.end() || ! forgotten)
                continue;

            if (const auto n = ScanCache::forgetGone (cacheFile->second, of, error))
                *forgotten += *n;
            else
                forgotten.reset();
        }

        juce::MessageManager::callAsync ([=]
        {
            if (safe == nullptr)
                return;

            if (! forgotten)
            {
                safe->setStatus ("Cannot remove from the list: " + textOf (error));
                return;
            }

            const auto n = *forgotten;
            const auto text = "Removed " + withThousands (n) + (n == 1 ? " bundle" : " bundles") + " that is gone from the list.";
            safe->reloadCache();   // last but the status: the host's callback may delete this component
            if (safe != nullptr)
                safe->setStatus (n == 1 ? text : text.replace ("that is gone", "that are gone"));
        });
    });
}

void PluginManagerComponent::cancelScan()
{
    nextRequest.reset();

    if (waitingForLock)
    {
        waitingForLock = false;
        setStatus ("Cancelled");
        showButtons();
    }

    if (isScanning())
    {
        cancelling = true;
        scan.stop();
        setStatus ("Cancelling...");
        showButtons();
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
void PluginManagerComponent::scanPlanned (const std::string& format, size_t toScan, size_t unchangedOfFormat)
{
    scanProgress.planned (format, toScan);
    // Each format's run plans in its turn: the sums so far.
    total += toScan;
    unchanged += unchangedOfFormat;
    setStatus (total == 0 ? juce::String ("Nothing new or changed.")
                          : "Scanning " + withThousands (total) + (total == 1 ? " bundle" : " bundles")
                                + (unchanged > 0 ? " (" + withThousands (unchanged) + " unchanged)" : juce::String()));
}

void PluginManagerComponent::scanStarted (const std::string&, const std::string& file)
{
    running[file] = juce::Time::getMillisecondCounter();
    watchedScans.scanStarted (file);
}

void PluginManagerComponent::scanFinished (const std::string& format, const std::string& file, const ScanResult& result)
{
    running.erase (file);
    ++done;
    scanProgress.ended (format);

    if (result.outcome == ScanOutcome::couldNotStart)
        return;   // says nothing of the plug-in; the run stops and does not keep it

    if (result.outcome == ScanOutcome::found)
        typesFound += result.descriptions.size();
    else
        ++failed;

    watchedScans.scanFinished (file, state.isFound (file), result);
    state.recordScan (format, file, result);
}

void PluginManagerComponent::scanSkipped (const std::string& format, const std::string& file)
{
    running.erase (file);
    ++done;
    scanProgress.ended (format);
    ++skipped;
}

void PluginManagerComponent::libraryScanEnded (const BackgroundScan::Results& results)
{
    running.clear();
    progressBar.setVisible (false);
    cancelling = false;
    startTimer (1000);   // nothing to show a few times a second until the next scan
    const auto result = totalsOf (results);

    // Told by the runs themselves: a probe of a lock now could find it free already, and this
    // scan would then not be started again.
    if (! result.lockedFormats.empty())
    {
        // Another program (brimvax-scan, or this manager in another window) is scanning into a
        // cache of these formats: their scan starts once it has finished; meanwhile its results
        // are shown. The holder wrote the lock file as its run began: what the cache holds from
        // then on is its progress. What the other formats' runs did is shown now.
        const auto lockFile = juce::File (cacheFileOf (result.lockedFormats.front()).getFullPathName() + ".lock");

        if (! waitingForLock)
            if (waitingSince = lockFile.getLastModificationTime().toMilliseconds(); waitingSince == 0)
                waitingSince = juce::Time::currentTimeMillis();

        for (const auto& [format, r] : results)
            if (r.cache)
                state.adopt (format, *r.cache, listed);

        lastRequest.onlyFormats = result.lockedFormats;

        waitingForLock = true;
        lockedFormats = result.lockedFormats;
        lockHolder = textOf (result.lockHolder.empty() ? std::string ("another program") : result.lockHolder);
        showScans();
        showWaiting();
        resized();
        notifyListChanged();   // last
        return;
    }

    juce::String text;

    if (! result.stopReasons.empty() && ! result.anyWentOn)
        text = textOf (result.stopReasons.front().second);
    else if (! result.cacheError.empty())
        text = textOf (result.cacheError);
    else if (! result.usageError.empty())
        text = textOf (result.usageError);
    else if (result.scanned + skipped == 0 && ! result.stopped)
        text = result.removed == 0 ? juce::String ("Nothing new or changed.")
                                   : "Nothing new or changed" + scanSummary (0, 0, 0, result.removed);
    else   // a skipped bundle was scanned too, though not kept
        text = (result.stopped ? "Cancelled after " : "Scanned ") + withThousands (result.scanned + skipped)
             + (result.scanned + skipped == 1 ? " bundle" : " bundles") + scanSummary (typesFound, failed, skipped, result.removed);

    // A format that could not be scanned beside those that were (its scanner missing, say).
    if (result.anyWentOn)
        for (const auto& [format, reason] : result.stopReasons)
            text << " (" << textOf (format) << ": " << textOf (reason) << ")";

    if (! result.warnings.empty())
        text << " (" << textOf (result.warnings.front()) << (result.warnings.size() > 1 ? ", ..." : "") << ")";

    if (missingFolders.isNotEmpty())
        text << " (not there, left out: " << missingFolders << ")";

    setStatus (text);

    // As JUCE's own list does with an alert, but without stopping anything: failures are offered.
    showFailuresButton.setVisible (failed > 0 && tabs.getCurrentTabIndex() != 1);
    resized();

    if (auto next = std::exchange (nextRequest, std::nullopt))
        juce::MessageManager::callAsync ([safe = juce::Component::SafePointer<PluginManagerComponent> (this), request = std::move (*next)]
                                         { if (safe != nullptr) safe->startScan (request); });

    // What the runs found in the folders is what they hold now, unless they changed meanwhile.
    const bool foldersKept = scannedFolders.empty() || scannedFolders == folders;

    // A run that could not go to its end found nothing: its format's files stay listed as they were.
    if (! scannedFolders.empty() && foldersKept)
    {
        if (result.allFinished)
            listed = ListedFiles (result.listed);
        else
            listed.add ({ result.listed.begin(), result.listed.end() });

        listed.add (scannedByHand);
    }

    // What a scan that the folder watch started found: told in place of the usual summary.
    WatchedScans::CachesBeforeAndAfter caches;

    for (const auto& [format, r] : results)
        caches.emplace_back (state.cacheOf (format), r.cache ? &*r.cache : nullptr);

    if (const auto news = watchedScans.scanEnded (caches, result.stopped); news.isNotEmpty())
        setStatus (news);

    // Exactly what each run left in its cache: only what differs from what is shown is redone.
    for (const auto& [format, r] : results)
        if (r.cache)
            state.adopt (format, *r.cache, listed);

    lastCacheStamp = foldersKept ? cacheStampOf (cacheFiles()) : 0;
    showScans();
    showEmptyNote();
    showButtons();
    notifyListChanged();   // last: the host's callback may delete this component
}

void PluginManagerComponent::setStatus (const juce::String& text)
{
    status = text;
    statusLabel.setText (text, juce::dontSendNotification);
    statusLabel.setTooltip (text);   // the whole of it, when the line is too narrow
}

void PluginManagerComponent::showWaiting()
{
    const auto format = lockedFormats.empty() ? options.formats.front() : lockedFormats.front();
    const auto* cache = state.cacheOf (format);
    const auto since = cache != nullptr ? scannedSince (*cache, waitingSince) : 0;
    setStatus (lockHolder + " is scanning into " + cacheFileOf (format).getFullPathName()
               + (since > 0 ? " (" + withThousands (since) + (since == 1 ? " bundle" : " bundles") + " so far)" : juce::String())
               + "; this scan starts when it has finished.");
    showButtons();
}

void PluginManagerComponent::showOtherUser (const OtherUser& user)
{
    const auto before = std::exchange (otherUser, user);

    // A scan of this component's own (waiting for that program, or run after it) says what
    // happened itself: its status is not overwritten.
    if (isScanning() || waitingForLock)
    {
        otherUserSaid = false;
        return;
    }

    if (user.holder.empty())
    {
        if (std::exchange (otherUserSaid, false))
            setStatus (textOf (before.holder) + " has finished scanning into " + before.cacheFile + ".");
    }
    else
    {
        otherUserSaid = true;
        setStatus (textOf (user.holder) + " is scanning into " + user.cacheFile + "; what it finds is shown as it goes.");
    }
}

void PluginManagerComponent::showButtons()
{
    ManagerActivity a;
    a.scanning = isScanning();
    a.cancelling = cancelling;
    a.waitingForLock = waitingForLock;
    a.failuresListed = ! state.failures().empty();
    a.pluginsSelected = ! state.selectedShownRows().empty();
    a.failuresSelected = ! state.selectedFailureRows().empty();
    a.failuresShown = tabs.getCurrentTabIndex() == 1;
    const auto b = buttonStatesFor (a);

    const std::pair<juce::Button*, bool> buttons[] = {
        { &scanButton, b.scan }, { &rescanSelectedButton, b.rescanSelected }, { &rescanFailedButton, b.rescanFailed },
        { &rescanAllButton, b.rescanEverything }, { &cancelButton, b.cancel }, { &pluginsPage.copyButton, b.copyDetails },
        { &failuresPage.rescanSelectedButton, b.rescanSelectedFailures }, { &failuresPage.rescanAllFailedButton, b.rescanFailed } };

    for (auto [button, enabled] : buttons)
        button->setEnabled (enabled);
}

juce::Component* PluginManagerComponent::focusedControl() const
{
    auto* focused = juce::Component::getCurrentlyFocusedComponent();

    if (focused == nullptr || ! isParentOf (focused) || ! focused->isShowing())
        return nullptr;

    // A table's rows and cells are the table's.
    if (auto* list = focused->findParentComponentOfClass<juce::ListBox>())
        return list;

    return focused;
}

void PluginManagerComponent::showCount()
{
    // What the page shown lists: the failures on theirs, the plug-ins elsewhere.
    countLabel.setText (tabs.getCurrentTabIndex() == 1 ? state.failureCountText() : state.countText(), juce::dontSendNotification);
}

void PluginManagerComponent::showTabStop()
{
    for (int i = 0; i < tabs.getNumTabs(); ++i)
        if (auto* tab = tabs.getTabbedButtonBar().getTabButton (i))
            tab->setWantsKeyboardFocus (i == tabs.getCurrentTabIndex());
}

bool PluginManagerComponent::focusResults()
{
    // The table of the page shown, its first row selected when none is, so that Space and
    // Return act at once; the folders on the Settings page.
    const auto tab = tabs.getCurrentTabIndex();
    juce::ListBox* list = tab == 0 ? static_cast<juce::ListBox*> (&pluginsPage.table)
                        : tab == 1 ? static_cast<juce::ListBox*> (&failuresPage.table)
                                   : &settingsPage->folders();

    if (list == nullptr || ! list->isShowing())
        return false;

    if (list->getNumSelectedRows() == 0 && list->getListBoxModel() != nullptr && list->getListBoxModel()->getNumRows() > 0)
        list->selectRow (0);

    list->grabKeyboardFocus();
    return true;
}

void PluginManagerComponent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    showTabStop();
    showCount();
    resized();
    showButtons();
}

void PluginManagerComponent::globalFocusChanged (juce::Component*)
{
    if (outlined.getComponent() != focusedControl())
        repaint();
}

std::unique_ptr<juce::ComponentTraverser> PluginManagerComponent::createKeyboardFocusTraverser()
{
    // The keyboard goes first to the table of the page shown, so that Space and Return act on
    // its rows at once; then Tab and Shift+Tab go from control to control in the window's order.
    struct TableFirst : public juce::KeyboardFocusTraverser
    {
        explicit TableFirst (PluginManagerComponent& o) : owner (o) {}

        juce::Component* getDefaultComponent (juce::Component* parent) override
        {
            const auto tab = owner.tabs.getCurrentTabIndex();
            juce::Component* table = tab == 0 ? &owner.pluginsPage.table : tab == 1 ? &owner.failuresPage.table : nullptr;

            if (parent == &owner && table != nullptr && table->isShowing())
                return table;

            return juce::KeyboardFocusTraverser::getDefaultComponent (parent);
        }

        PluginManagerComponent& owner;
    };

    return std::make_unique<TableFirst> (*this);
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
    // Ten times a second while a scan runs, once a second otherwise.
    const bool secondGone = getTimerInterval() >= 1000 || ++ticks % 10 == 0;
    showScans();

    if (secondGone)
        pollFiles();

    if (isScanning())
    {
        progress = scanProgress.fraction();
        progressBar.setTextToDisplay (withThousands (done) + " of " + withThousands (total));
        const auto before = runningJobs.wantedHeight();
        runningJobs.reservePlaces (options.jobs);
        runningJobs.update (running, juce::Time::getMillisecondCounter());

        if (runningJobs.wantedHeight() != before)
            resized();
        else
            runningView.resized();
    }
    else if (waitingForLock && secondGone)
    {
        // Once a second: whether the other program has finished (what it has scanned so far is
        // read by pollFiles). Waiting until this scan has started, so that nobody sees neither.
        bool free = true;

        for (const auto& format : lockedFormats)
        {
            const CacheLock probe (cacheFileOf (format));
            free = free && probe.isHeld();

            if (! probe.isHeld() && ! probe.heldElsewhere())
            {
                waitingForLock = false;
                setStatus (textOf (probe.error()));
                showButtons();
                return;
            }
        }

        if (free && ! startScan (lastRequest))
        {
            waitingForLock = false;
            showButtons();
        }
    }
}

//==============================================================================
void PluginManagerComponent::paint (juce::Graphics& g)
{
    g.fillAll (findColour (juce::ResizableWindow::backgroundColourId));
}

void PluginManagerComponent::paintOverChildren (juce::Graphics& g)
{
    // The control the keyboard is in, outlined along the inside of its edge: over whatever the
    // control draws there itself, and within its bounds, so that a control that moves (a page
    // laying itself out again) repaints its old outline away with itself.
    outlined = focusedControl();

    if (outlined == nullptr)
        return;

    const auto area = getLocalArea (outlined->getParentComponent(), outlined->getBounds()).toFloat().reduced (1.0f);
    g.setColour (readableOn (juce::Colour (0xff4fc3f7), findColour (juce::ResizableWindow::backgroundColourId), 3.0));
    g.drawRoundedRectangle (area, 3.0f, 2.0f);
}

void PluginManagerComponent::resized()
{
    auto r = getLocalBounds().reduced (6);

    // The buttons in a row that wraps where the window is too narrow for it, so that each one
    // (Cancel during a scan above all) stays in sight at the smallest size.
    juce::FlexBox toolbar;
    toolbar.flexWrap = juce::FlexBox::Wrap::wrap;
    toolbar.alignContent = juce::FlexBox::AlignContent::flexStart;
    const std::initializer_list<juce::TextButton*> buttons { &scanButton, &rescanSelectedButton, &rescanFailedButton, &rescanAllButton, &cancelButton,
                                                             &exportButton };

    for (auto* b : buttons)
        toolbar.items.add (juce::FlexItem (*b).withWidth ((float) b->getBestWidthForHeight (28) + 10).withHeight (28).withMargin ({ 0, 6, 4, 0 }));

    toolbar.performLayout (r.withHeight (std::max (r.getHeight(), 32 * (int) buttons.size())));
    int toolbarBottom = r.getY();

    for (auto* b : buttons)
        toolbarBottom = std::max (toolbarBottom, b->getBottom());

    r.setTop (toolbarBottom + 2);
    r.removeFromTop (6);
    // The search, then its filters (the Failures tab's own there), then the count; the filters
    // narrower in a narrow window, so that the search keeps room to type in.
    auto searchLine = r.removeFromTop (28);
    const bool failuresShown = tabs.getCurrentTabIndex() == 1;
    const auto filterWidth = getWidth() < 900 ? 96 : 150;
    countLabel.setBounds (searchLine.removeFromRight (getWidth() < 900 ? 130 : 200));

    for (auto* filter : { &kindFilter, &stateFilter, &formatFilter })
    {
        filter->setVisible (! failuresShown);
        filter->setBounds (searchLine.removeFromRight (filterWidth).withTrimmedLeft (6));
    }

    outcomeFilter.setVisible (failuresShown);
    outcomeFilter.setBounds (failuresShown ? juce::Rectangle<int> (formatFilter.getX(), searchLine.getY(), kindFilter.getRight() - formatFilter.getX(), 28)
                                           : juce::Rectangle<int>());
    search.setBounds (searchLine.withTrimmedRight (6));
    r.removeFromTop (6);

    auto statusLine = r.removeFromBottom (24);

    if (showFailuresButton.isVisible())
        showFailuresButton.setBounds (statusLine.removeFromRight (showFailuresButton.getBestWidthForHeight (22) + 12).reduced (0, 1));

    statusLabel.setBounds (statusLine);

    // The running scans' lines take at most a fifth of the window (a line at least), scrolled
    // beyond it, so that the tables keep their room whatever a batch of bundles adds; none once
    // the scan has ended.
    if (isScanning())
    {
        const auto most = juce::jmax (RunningJobs::lineHeight, getHeight() / 5 / RunningJobs::lineHeight * RunningJobs::lineHeight);
        runningView.setBounds (r.removeFromBottom (juce::jmin (runningJobs.wantedHeight(), most)));
        runningView.resized();
        progressBar.setBounds (r.removeFromBottom (26).reduced (0, 2));
    }
    else
    {
        runningView.setBounds ({});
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

    if (key == juce::KeyPress (juce::KeyPress::F5Key, juce::ModifierKeys::shiftModifier, 0))
        return rescanEverything() || true;

    if (key == juce::KeyPress ('r', juce::ModifierKeys::commandModifier, 0))
        return rescanFailed() || true;

    if (key == juce::KeyPress ('c', juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier, 0) && tabs.getCurrentTabIndex() == 0)
    {
        pluginsPage.copyButton.triggerClick();
        return true;
    }

    // Ctrl+D: the selected plug-ins become favourites, or stop being ones, all alike.
    if (key == juce::KeyPress ('d', juce::ModifierKeys::commandModifier, 0) && tabs.getCurrentTabIndex() == 0 && ! state.selectedShownRows().empty())
    {
        const auto selected = state.selectedShownRows();
        setFavouriteRows (selected, ! state.shownRow (selected.front()).favourite);   // last
        return true;
    }

    if (key == juce::KeyPress ('e', juce::ModifierKeys::commandModifier, 0))
    {
        chooseExportFile();
        return true;
    }

    if (key == juce::KeyPress ('o', juce::ModifierKeys::commandModifier, 0) && tabs.getCurrentTabIndex() == 1)
    {
        failuresPage.showOutputButton.triggerClick();
        return true;
    }

    // Shift+F10 (the context-menu key is not passed on by JUCE on Linux): the rows' menu, at the
    // first selected row.
    if (key == juce::KeyPress (juce::KeyPress::F10Key, juce::ModifierKeys::shiftModifier, 0) && tabs.getCurrentTabIndex() < 2)
    {
        auto& table = tabs.getCurrentTabIndex() == 0 ? pluginsPage.table : failuresPage.table;
        const auto row = table.getSelectedRow();
        const auto area = row >= 0 ? table.getRowPosition (row, false) : table.getLocalBounds();
        showRowMenu (table.localPointToGlobal (area.getCentre()));
        return true;
    }

    // Left and Right on the tab in focus: the tab beside it, shown, with the keyboard on it.
    if (auto* focused = juce::Component::getCurrentlyFocusedComponent();
        focused != nullptr && focused->getParentComponent() == &tabs.getTabbedButtonBar()
        && (key == juce::KeyPress (juce::KeyPress::leftKey) || key == juce::KeyPress (juce::KeyPress::rightKey)))
    {
        const auto next = juce::jlimit (0, tabs.getNumTabs() - 1, tabs.getCurrentTabIndex() + (key.getKeyCode() == juce::KeyPress::leftKey ? -1 : 1));
        tabs.setCurrentTabIndex (next);
        showTabStop();

        if (auto* tab = tabs.getTabbedButtonBar().getTabButton (next))
            tab->grabKeyboardFocus();

        return true;
    }

    // Ctrl+1, 2, 3: the tabs, with the keyboard in the page's table.
    for (int i = 0; i < 3; ++i)
        if (key == juce::KeyPress ('1' + i, juce::ModifierKeys::commandModifier, 0))
        {
            showTab (i);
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
    return std::any_of (files.begin(), files.end(), [this] (const juce::String& f) { return ! formatOfPluginFile (f.toStdString(), options.formats).empty(); });
}

void PluginManagerComponent::filesDropped (const juce::StringArray& files, int, int)
{
    std::vector<std::string> bundles;

    for (const auto& f : files)
        bundles.push_back (f.toStdString());   // those of no format listed here are left out

    if (! scanFiles (bundles))
        setStatus ("A scan is running; drop the bundles again when it has ended.");
}

} // namespace brimvax
