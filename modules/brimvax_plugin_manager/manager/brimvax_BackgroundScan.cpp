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

bool BackgroundScan::start (std::vector<LibraryScanOptions> options)
{
    if (running)
        return false;

    join();
    running = true;
    current = std::make_shared<Run>();
    current->owner = this;
    current->options = std::move (options);
    thread = std::thread ([run = current] { run->runAll(); });
    return true;
}

void BackgroundScan::Run::runAll()
{
    Results results;

    for (auto& o : options)
    {
        auto scan = std::make_shared<LibraryScan> (o, static_cast<LibraryScan::Listener*> (this));

        {
            const std::lock_guard l (mutex);

            if (stopped)
                break;

            this->scan = scan;
            format = o.format;
        }

        results.emplace_back (o.format, scan->run());

        const std::lock_guard l (mutex);
        this->scan = nullptr;
    }

    post (Ended { std::move (results) });
    const std::lock_guard l (mutex);
    ended = true;
    endedChanged.notify_all();
}

// The run going on is called outside the lock, which its listener's calls take.
void BackgroundScan::Run::stop()
{
    std::shared_ptr<LibraryScan> going;

    {
        const std::lock_guard l (mutex);
        stopped = true;
        going = scan;
    }

    if (going != nullptr)
        going->stop();
}

void BackgroundScan::Run::skip (const std::string& file)
{
    std::shared_ptr<LibraryScan> going;

    {
        const std::lock_guard l (mutex);
        going = scan;
    }

    if (going != nullptr)
        going->skip (file);
}

void BackgroundScan::stop()
{
    if (current != nullptr)
        current->stop();
}

void BackgroundScan::skip (const std::string& file)
{
    if (current != nullptr)
        current->skip (file);
}

void BackgroundScan::join()
{
    if (thread.joinable())
        thread.join();
}

// From the run going on (its thread and its workers), while `format` names it.
void BackgroundScan::Run::planned (size_t toScan, size_t unchanged)            { post (Planned { format, toScan, unchanged }); }
void BackgroundScan::Run::scanStarted (const std::string& file)                 { post (Started { format, file }); }
void BackgroundScan::Run::scanFinished (const std::string& file, const ScanResult& r) { post (Finished { format, file, r }); }
void BackgroundScan::Run::scanSkipped (const std::string& file)                 { post (Skipped { format, file }); }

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
        if (auto* p = std::get_if<Planned> (&e))        events.scanPlanned (p->format, p->toScan, p->unchanged);
        else if (auto* s = std::get_if<Started> (&e))   events.scanStarted (s->format, s->file);
        else if (auto* f = std::get_if<Finished> (&e))  events.scanFinished (f->format, f->file, f->result);
        else if (auto* k = std::get_if<Skipped> (&e))   events.scanSkipped (k->format, k->file);
        else if (auto* d = std::get_if<Ended> (&e))
        {
            // The thread has posted its last event: it ends now, so joining costs nothing.
            join();
            running = false;
            events.libraryScanEnded (d->results);
            return;   // the last event of the run; the callee may even have deleted this object
        }
    }
}

} // namespace brimvax
