/*
 * Runs the posted jobs one at a time, in the order posted, on a thread it owns. The mutex guards
 * the queue and the busy and ending flags, and the condition variable wakes the thread when a job
 * is posted or the worker ends.
 */
namespace brimvax
{

ManagerWorker::ManagerWorker() : thread ([this] { run(); }) {}

ManagerWorker::~ManagerWorker()
{
    {
        const std::lock_guard l (mutex);
        ending = true;
    }

    wake.notify_all();
    // join waits for the queued saves, so destruction blocks for as long as they take.
    thread.join();
}

void ManagerWorker::post (Kind kind, std::function<void()> job)
{
    {
        const std::lock_guard l (mutex);
        jobs.emplace_back (kind, std::move (job));
    }

    wake.notify_all();
}

bool ManagerWorker::isIdle() const
{
    const std::lock_guard l (mutex);
    return jobs.empty() && ! busy;
}

void ManagerWorker::run()
{
    std::unique_lock l (mutex);

    for (;;)
    {
        wake.wait (l, [this] { return ending || ! jobs.empty(); });

        // On ending, reads are dropped on each pass, so a read posted while saves finish is
        // dropped too.
        if (ending)
            jobs.erase (std::remove_if (jobs.begin(), jobs.end(), [] (const auto& j) { return j.first == Kind::read; }), jobs.end());

        if (jobs.empty())
        {
            if (ending)
                return;

            continue;
        }

        auto job = std::move (jobs.front().second);
        jobs.pop_front();
        busy = true;
        // The lock is released while the job runs, so post and isIdle do not wait for it; `busy`
        // keeps isIdle false meanwhile.
        l.unlock();
        job();
        l.lock();
        busy = false;
    }
}

} // namespace brimvax
