#pragma once

// One thread that does the manager's file work in the order it was asked for (reading the cache
// and the states another program changed, saving the user's changes), so that none of it runs on
// the message thread. A job hands its result back itself (MessageManager::callAsync with a
// SafePointer to whoever asked).

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace brimvax
{

class ManagerWorker
{
public:
    ManagerWorker();

    // Ends after the running job and the jobs that must not be lost (saves); reads still queued
    // are dropped.
    ~ManagerWorker();

    enum class Kind { read, save };
    void post (Kind, std::function<void()> job);

    // Whether no job is queued or running, for a poll that should not pile up reads.
    bool isIdle() const;

private:
    void run();

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::pair<Kind, std::function<void()>>> jobs;
    bool busy = false, ending = false;
    std::thread thread;   // last: started once the rest exists
};

} // namespace brimvax
