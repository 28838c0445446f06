namespace brimvax
{

BackgroundScan::BackgroundScan (Events& e) : events (e) {}

BackgroundScan::~BackgroundScan()
{
    stop();
    join();
    cancelPendingUpdate();
}

bool BackgroundScan::start (LibraryScanOptions options)
{
    if (running)
        return false;

    join();
    running = true;
    scan = std::make_unique<LibraryScan> (std::move (options), static_cast<LibraryScan::Listener*> (this));
    thread = std::thread ([this] { post (Ended { scan->run() }); });
    return true;
}

void BackgroundScan::stop()
{
    if (scan != nullptr)
        scan->stop();
}

void BackgroundScan::skip (const std::string& file)
{
    if (scan != nullptr)
        scan->skip (file);
}

void BackgroundScan::join()
{
    if (thread.joinable())
        thread.join();
}

void BackgroundScan::planned (size_t toScan, size_t unchanged)            { post (Planned { toScan, unchanged }); }
void BackgroundScan::scanStarted (const std::string& file)                 { post (Started { file }); }
void BackgroundScan::scanFinished (const std::string& file, const ScanResult& r) { post (Finished { file, r }); }
void BackgroundScan::scanSkipped (const std::string& file)                 { post (Skipped { file }); }

void BackgroundScan::post (Event&& e)
{
    {
        const std::lock_guard l (mutex);
        queue.push_back (std::move (e));
    }

    triggerAsyncUpdate();
}

void BackgroundScan::handleAsyncUpdate()
{
    std::vector<Event> batch;

    {
        const std::lock_guard l (mutex);
        batch.swap (queue);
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
        }
    }
}

} // namespace brimvax
