namespace brimvax
{

BackgroundScan::BackgroundScan (Events& e) : events (e) {}

BackgroundScan::~BackgroundScan()
{
    stop();

    if (current != nullptr)
    {
        std::unique_lock l (current->mutex);
        current->owner = nullptr;
        const bool ended = current->endedChanged.wait_for (l, std::chrono::milliseconds (endWaitMs), [this] { return current->ended; });
        l.unlock();

        if (ended)
            join();
        else if (thread.joinable())
            thread.detach();   // it holds `current` itself, and ends on its own
    }

    cancelPendingUpdate();
}

bool BackgroundScan::start (LibraryScanOptions options)
{
    if (running)
        return false;

    join();
    running = true;
    current = std::make_shared<Run>();
    current->owner = this;
    current->scan = std::make_unique<LibraryScan> (std::move (options), static_cast<LibraryScan::Listener*> (current.get()));
    thread = std::thread ([run = current]
    {
        auto result = run->scan->run();
        run->post (Ended { std::move (result) });
        const std::lock_guard l (run->mutex);
        run->ended = true;
        run->endedChanged.notify_all();
    });
    return true;
}

void BackgroundScan::stop()
{
    if (current != nullptr)
        current->scan->stop();
}

void BackgroundScan::skip (const std::string& file)
{
    if (current != nullptr)
        current->scan->skip (file);
}

void BackgroundScan::join()
{
    if (thread.joinable())
        thread.join();
}

void BackgroundScan::Run::planned (size_t toScan, size_t unchanged)            { post (Planned { toScan, unchanged }); }
void BackgroundScan::Run::scanStarted (const std::string& file)                 { post (Started { file }); }
void BackgroundScan::Run::scanFinished (const std::string& file, const ScanResult& r) { post (Finished { file, r }); }
void BackgroundScan::Run::scanSkipped (const std::string& file)                 { post (Skipped { file }); }

void BackgroundScan::Run::post (Event&& e)
{
    const std::lock_guard l (mutex);

    if (owner == nullptr)
        return;

    queue.push_back (std::move (e));
    owner->triggerAsyncUpdate();   // under the lock: the owner cannot go meanwhile
}

void BackgroundScan::handleAsyncUpdate()
{
    if (current == nullptr)
        return;

    std::vector<Event> batch;

    {
        const std::lock_guard l (current->mutex);
        batch.swap (current->queue);
    }

    for (auto& e : batch)
    {
        if (auto* p = std::get_if<Planned> (&e))        events.scanPlanned (p->toScan, p->unchanged);
        else if (auto* s = std::get_if<Started> (&e))   events.scanStarted (s->file);
        else if (auto* f = std::get_if<Finished> (&e))  events.scanFinished (f->file, f->result);
        else if (auto* k = std::get_if<Skipped> (&e))   events.scanSkipped (k->file);
        else if (auto* d = std::get_if<Ended> (&e))
        {
            // The thread has posted its last event: it ends now, so joining costs nothing.
            join();
            running = false;
            events.libraryScanEnded (d->result);
            return;   // the last event of the run; the callee may even have deleted this object
        }
    }
}

} // namespace brimvax
