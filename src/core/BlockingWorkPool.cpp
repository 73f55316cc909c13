/*
 * Runs blocking jobs on a fixed set of threads, fed from a bounded FIFO queue. tryPost enqueues
 * under mutex_ and wakes one worker. Each worker records the job's name in its own slot of
 * running_ while the job runs, then signals idle_. The destructor sets stopping_, wakes every
 * worker and joins them; workers finish the queued jobs before they exit. waitUntilIdle blocks
 * until the queue is empty and no job runs, and one overload reports the running and queued jobs
 * at intervals.
 */
#include "core/BlockingWorkPool.hpp"

#include <algorithm>

#include "core/Logger.hpp"

namespace quillbridge {

namespace {

const Logger logger{"BlockingWorkPool"};

}  // namespace

BlockingWorkPool::BlockingWorkPool(std::size_t threadCount, std::size_t queueCapacity)
    : queueCapacity_(std::max<std::size_t>(queueCapacity, 1)) {
    threadCount = std::max<std::size_t>(threadCount, 1);
    // Sized before any worker starts, so each worker writes only its own index without a resize.
    running_.assign(threadCount, nullptr);
    workers_.reserve(threadCount);
    for (std::size_t index = 0; index < threadCount; ++index)
        workers_.emplace_back([this, index] { runWorker(index); });
}

BlockingWorkPool::~BlockingWorkPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_)
        worker.join();
}

bool BlockingWorkPool::tryPost(const char* name, std::move_only_function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        // Example: with capacity 4 and 4 jobs queued, the job is refused and false is returned.
        if (stopping_ || queue_.size() >= queueCapacity_)
            return false;
        // A null name is replaced because a null slot in running_ means an idle worker.
        queue_.push_back(Job{name != nullptr ? name : unnamedJob, std::move(job)});
    }
    wake_.notify_one();
    return true;
}

void BlockingWorkPool::runWorker(std::size_t index) {
    for (;;) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            // Work already queued still runs when the pool stops: its waiters are owed an answer.
            if (queue_.empty())
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
            ++runningJobs_;
            running_[index] = job.name;
        }
        // Exceptions are logged and swallowed, so a failing job never ends its worker thread.
        try {
            job.run();
        } catch (const std::exception& exception) {
            logger.error("Blocking work failed (", job.name, "): ", exception.what());
        } catch (...) {
            logger.error("Blocking work failed (", job.name, ")");
        }
        // What the job captured goes before it counts as done.
        job.run = nullptr;
        {
            std::lock_guard lock(mutex_);
            // Counted down under the lock before idle_ is notified, so the waiters' predicate sees
            // the update.
            --runningJobs_;
            running_[index] = nullptr;
        }
        idle_.notify_all();
    }
}

void BlockingWorkPool::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && runningJobs_ == 0; });
}

void BlockingWorkPool::waitUntilIdle(
    std::chrono::milliseconds reportInterval,
    const std::function<void(const std::vector<std::string>& running, std::size_t queued)>& report) {
    std::unique_lock lock(mutex_);
    const auto isIdle = [this] { return queue_.empty() && runningJobs_ == 0; };
    // wait_for returns false when the interval passes while the pool is still busy, which triggers
    // one report.
    while (!idle_.wait_for(lock, reportInterval, isIdle)) {
        std::vector<std::string> running;
        for (const char* name : running_) {
            if (name != nullptr)
                running.emplace_back(name);
        }
        const std::size_t queued = queue_.size();
        // report runs without the lock, so workers can finish and dequeue jobs while it runs.
        lock.unlock();
        if (report)
            report(running, queued);
        lock.lock();
    }
}

}  // namespace quillbridge
