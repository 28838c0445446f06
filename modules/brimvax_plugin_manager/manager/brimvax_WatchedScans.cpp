namespace brimvax
{

WatchedScans::~WatchedScans()
{
    watcher.reset();   // its thread has ended: nothing more comes from it
    cancelPendingUpdate();
}

std::int64_t WatchedScans::nowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

void WatchedScans::watch (const FolderWatcher::FoldersByFormat& folders, FolderWatcher::Options options)
{
    if (watcher != nullptr && watched == folders)
        return;

    watcher.reset();
    watched = folders;

    if (std::any_of (folders.begin(), folders.end(), [] (const auto& f) { return ! f.second.empty(); }))
    {
        watcher = std::make_unique<FolderWatcher> (folders, static_cast<FolderWatcher::Listener&> (*this), options);

        // A poll sees a bundle change only once per look: quiet means a look that saw nothing.
        settling.setQuietMs (watcher->isPolling() ? watcher->pollMs() + 1000 : 2000);
    }
}

void WatchedScans::folderChanged (const std::string& what)
{
    {
        const std::lock_guard lock (mutex);
        incoming[what] = nowMs();
    }

    triggerAsyncUpdate();
}

void WatchedScans::watchingByPoll (const std::string& why)
{
    {
        const std::lock_guard lock (mutex);
        pollReason = why;
    }

    triggerAsyncUpdate();
}

void WatchedScans::handleAsyncUpdate()
{
    std::map<std::string, std::int64_t> changes;
    std::string why;

    {
        const std::lock_guard lock (mutex);
        changes.swap (incoming);
        why.swap (pollReason);
    }

    if (! why.empty() && watcher != nullptr)
    {
        settling.setQuietMs (watcher->pollMs() + 1000);
        const auto ms = watcher->pollMs();
        const auto text = "Looking for new plug-ins every " + juce::String (ms / 1000.0, ms % 1000 == 0 ? 0 : 1) + " s: " + textOf (why);
        juce::Logger::writeToLog ("brimvax-plugins: " + text);

        if (showNote)
            showNote (text);
    }

    for (const auto& [what, when] : changes)
        if (! isOwnChange (what, when))
            settling.changed (what, when);

    if (const auto due = settling.dueAt())
        checkSoon (*due);
}

void WatchedScans::checkSoon (std::int64_t dueAt)
{
    startTimer ((int) juce::jlimit<std::int64_t> (1, 60000, dueAt - nowMs()));
}

void WatchedScans::timerCallback()
{
    stopTimer();

    if (! settling.isPending())
        return;

    if (! settling.isDue (nowMs()))
    {
        checkSoon (*settling.dueAt());
        return;
    }

    // Another scan runs: this one is started when that one has ended (scanEnded).
    if (startScan == nullptr || ! startScan())
        return;

    settling.take();
    news.emplace();
}

bool WatchedScans::isOwnChange (const std::string& what, std::int64_t when)
{
    const auto now = nowMs();

    for (auto it = ownScans.begin(); it != ownScans.end();)
        it = ! it->second.running && it->second.until + 60000 < now ? ownScans.erase (it) : std::next (it);

    if (ownScans.empty())
        return false;

    // The scans name a bundle by its real path; the watcher, below the folder as it is spelled.
    auto own = ownScans.find (what);

    if (own == ownScans.end() && juce::File (textOf (what)).exists())
        own = ownScans.find (vst3BundleSpelling (what));

    if (own == ownScans.end())
        return false;

    auto& o = own->second;

    if (! o.running && when > o.until)
    {
        o.rescans = 0;   // a change of its own: an update, an install over it
        return false;
    }

    return o.rescans++ > 0;
}

void WatchedScans::scanStarted (const std::string& file)
{
    ownScans[file].running = true;
}

void WatchedScans::scanFinished (const std::string& file, bool wasListed, const ScanResult& result)
{
    auto& o = ownScans[file];
    o.running = false;
    o.until = nowMs() + ownChangeMs;

    if (news)
        news->scanned (wasListed, result);
}

juce::String WatchedScans::scanEnded (const CachesBeforeAndAfter& caches, bool cancelled)
{
    juce::String text;

    // Scans skipped or stopped got no end of their own.
    for (auto& [file, o] : ownScans)
        if (o.running)
            o = { false, nowMs() + ownChangeMs, o.rescans };

    if (auto n = std::exchange (news, std::nullopt); n && ! cancelled)
    {
        // What the list held that the scan forgot: bundles gone from their folders.
        for (const auto& [before, after] : caches)
            if (before != nullptr && after != nullptr)
                for (const auto& [file, types] : before->found)
                    if (after->found.count (file) == 0)
                        n->removed (types);

        text = n->text();
    }

    // Not at once: a scan the user asked for meanwhile goes first.
    if (const auto due = settling.dueAt())
        checkSoon (std::max (*due, nowMs() + 100));

    return text;
}

} // namespace brimvax
