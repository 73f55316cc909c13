/*
 * Tests a pool of worker threads that runs blocking callables away from a coroutine's strand.
 * Inside a Task, runBlocking hands a job to the pool, and the awaiting coroutine resumes on its
 * own strand with the job's value or exception; tryPost queues jobs without awaiting them. The
 * tests fix the behaviour of bounded queues that refuse work, of cancellation that ends the wait
 * while the job finishes and its result is dropped, of destruction that runs queued jobs before
 * joining, and of waitUntilIdle with its progress reports. Gates and promises hold jobs at known
 * points, so each assertion sees a fixed state.
 */
#include "core/BlockingWorkPool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "core/Task.hpp"
#include "support/RunUntil.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;

// A gate a job waits behind until the test opens it. Waiting is bounded so a broken build cannot hang.
class Gate {
public:
    void open() {
        {
            // The flag is written under the mutex, so a waiter cannot test the predicate between
            // this write and the notify and then miss the wake-up.
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        // Returns false when the 30-second bound passes without open(), and callers that return
        // this value let the test see a job that was never released.
        return changed_.wait_for(lock, 30s, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// One coroutine makes four runBlocking calls on a strand: an int result, a move-only unique_ptr, a
// void job and a throwing job. The test checks that the job ran on a thread other than the
// caller's and that each resumption came back on the strand.
TEST(BlockingWorkPoolTests, RunsOnAWorkerAndResumesOnTheCallersStrandWithResultsAndExceptions) {
    asio::io_context io;
    BlockingWorkPool pool;  // joined before the context it resumes callers on goes away
    auto strand = asio::make_strand(io);
    const auto callerThread = std::this_thread::get_id();
    // This stays a default id unless the job writes it, so the later comparison with
    // std::thread::id{} shows that the job really ran.
    std::thread::id workerThread;
    bool resumedOnStrand = false;
    int value = 0;
    std::unique_ptr<std::string> moveOnly;
    bool voidRan = false;
    std::string failure;

    auto task = Task::spawn(strand, [&]() -> asio::awaitable<void> {
        value = co_await runBlocking(pool, [&workerThread] {
            workerThread = std::this_thread::get_id();
            return 42;
        });
        // This is checked right after the first resumption; resuming on the worker thread instead
        // of the strand would leave it false.
        resumedOnStrand = strand.running_in_this_thread();
        moveOnly = co_await runBlocking(pool, [] { return std::make_unique<std::string>("key"); });
        co_await runBlocking(pool, [&voidRan] { voidRan = true; });
        try {
            // The explicit int return type gives runBlocking a non-void result even though the
            // body only throws, and the exception has to surface from this co_await to reach the
            // catch.
            co_await runBlocking(pool, []() -> int { throw std::invalid_argument("bad code"); });
        } catch (const std::invalid_argument& error) {
            failure = error.what();
        }
    });
    ASSERT_TRUE(runUntil(io, [&] { return task.isFinished(); }));

    EXPECT_EQ(task.outcome(), Task::Outcome::completed);
    EXPECT_EQ(value, 42);
    EXPECT_NE(workerThread, callerThread);
    EXPECT_NE(workerThread, std::thread::id{});
    EXPECT_TRUE(resumedOnStrand);
    ASSERT_TRUE(moveOnly);
    EXPECT_EQ(*moveOnly, "key");
    EXPECT_TRUE(voidRan);
    EXPECT_EQ(failure, "bad code");
}

// A single worker runs a job that holds the only reference to result and blocks on the gate.
// Cancelling must end the task as cancelled while the job still holds the pointer. After the gate
// opens and the pool joins, the returned pointer must be released without resuming the body.
TEST(BlockingWorkPoolTests, CancelledWaitEndsAtOnceWhileTheWorkFinishesAndIsDiscarded) {
    auto result = std::make_shared<int>(7);
    std::weak_ptr<int> watch = result;
    Gate gate;
    std::promise<void> started;
    asio::io_context io;
    auto strand = asio::make_strand(io);
    bool resumedAfterWork = false;
    {
        BlockingWorkPool pool(1);
        auto task = Task::spawn(strand, [&]() -> asio::awaitable<void> {
            // The lambda moves result in, so watch expires only once the job and whatever became
            // of its returned pointer have both been destroyed.
            auto work = [&gate, &started, result = std::move(result)]() mutable {
                started.set_value();
                gate.wait();
                return std::move(result);
            };
            co_await runBlocking(pool, std::move(work));
            resumedAfterWork = true;
        });
        io.poll();  // the body starts and hands the work over
        // The worker is known to be inside the job before the cancel, so the cancel cannot land
        // before the job was picked up.
        ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);

        task.cancel();
        ASSERT_TRUE(runUntil(io, [&] { return task.isFinished(); }));
        EXPECT_EQ(task.outcome(), Task::Outcome::cancelled);
        EXPECT_FALSE(watch.expired()) << "the work is still running";

        // The gate is opened inside the scope so the worker can return, and the pool's destructor
        // at the closing brace does not sit on the gate until its 30-second bound.
        gate.open();
    }  // the pool joins its worker here
    // Once io_context runs out of work it stays stopped until restart, so restart lets poll run
    // whatever the finished job posted back, and none of it may resume the cancelled body.
    io.restart();
    io.poll();
    EXPECT_FALSE(resumedAfterWork);
    EXPECT_TRUE(watch.expired()) << "the discarded result was not released";
}

// The pool has one worker and room for one queued job. A third submission is therefore refused,
// both through runBlocking, which throws, and through tryPost, which returns false.
TEST(BlockingWorkPoolTests, FullQueueRefusesAndDestructionRunsWhatWasQueued) {
    Gate gate;
    std::atomic<int> ran{0};
    asio::io_context io;
    std::string refusal;
    int firstResult = 0;
    {
        BlockingWorkPool pool(1, 1);
        std::promise<void> started;
        // One job occupies the worker, a second fills the queue.
        ASSERT_TRUE(pool.tryPost([&] {
            started.set_value();
            gate.wait();
            ++ran;
        }));
        ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
        // This job waits in the queue behind the gated one. The gated job's increment makes ran 1,
        // this job's increment makes it 2, and that value becomes firstResult.
        auto first = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
            firstResult = co_await runBlocking(pool, [&] { return ++ran; });
        });
        io.poll();  // the body starts and queues its work

        // The queue is already full, so the co_await is expected to throw BlockingWorkRefused
        // rather than wait for room, and the catch stores its message.
        auto refused = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
            try {
                co_await runBlocking(pool, [&] { return ++ran; });
            } catch (const BlockingWorkRefused& error) {
                refusal = error.what();
            }
        });
        ASSERT_TRUE(runUntil(io, [&] { return refused.isFinished(); }));
        EXPECT_FALSE(refusal.empty());
        EXPECT_FALSE(pool.tryPost([] {}));

        gate.open();
        ASSERT_TRUE(runUntil(io, [&] { return first.isFinished(); }));
        EXPECT_EQ(firstResult, 2);
    }
    // The count is two because the gated job and the queued job each add one; a third increment
    // would mean the refused job ran after all.
    EXPECT_EQ(ran.load(), 2) << "the refused job must never run";

    // Work queued before destruction still runs before the workers are joined.
    std::atomic<int> finished{0};
    {
        // Sixteen posts fit the sixteen-slot queue, and the destructor at the closing brace must
        // run every one of them before joining, so finished reaches 16.
        BlockingWorkPool pool(2, 16);
        for (int index = 0; index < 16; ++index)
            ASSERT_TRUE(pool.tryPost([&finished] { ++finished; }));
    }
    EXPECT_EQ(finished.load(), 16);
}

// One gated job runs while three wait in the queue. waitUntilIdle, called on another thread, must
// stay blocked until all four jobs have run and the three Capture objects have been destroyed.
TEST(BlockingWorkPoolTests, WaitUntilIdleReturnsOnlyOnceQueuedAndRunningJobsAndTheirCapturesAreDone) {
    BlockingWorkPool pool(1, 8);
    Gate gate;
    std::promise<void> started;
    std::atomic<int> finished{0};
    std::atomic<int> capturesReleased{0};
    // Counts its release: what a job captured is gone before the pool counts the job as done.
    struct Capture {
        std::atomic<int>* released;
        ~Capture() { ++*released; }
    };
    ASSERT_TRUE(pool.tryPost([&] {
        started.set_value();
        gate.wait();
        ++finished;
    }));
    ASSERT_EQ(started.get_future().wait_for(30s), std::future_status::ready);
    for (int index = 0; index < 3; ++index) {
        ASSERT_TRUE(pool.tryPost(
            [&finished, capture = std::make_shared<Capture>(&capturesReleased)] { ++finished; }));
    }
    std::atomic<bool> idle{false};
    std::thread waiter([&] {
        pool.waitUntilIdle();
        idle = true;
    });
    // If idle became true during this pause, the wait would have returned while work remained; the
    // pause can only catch an early return, not prove there is none.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(idle.load()) << "one job still runs and three wait";
    gate.open();
    waiter.join();
    EXPECT_EQ(finished.load(), 4);
    // Seeing three already, right after the join, shows that the captures were released before
    // waitUntilIdle returned, not merely at some later point.
    EXPECT_EQ(capturesReleased.load(), 3);

    // The pool keeps taking work afterwards, and an idle pool answers at once.
    std::promise<void> again;
    ASSERT_TRUE(pool.tryPost([&] { again.set_value(); }));
    EXPECT_EQ(again.get_future().wait_for(30s), std::future_status::ready);
    pool.waitUntilIdle();
}

TEST(BlockingWorkPoolTests, WaitUntilIdleNamesTheJobsItWaitsForWhileItWaits) {
    asio::io_context io;
    BlockingWorkPool pool(2, 8);
    Gate gate;
    std::promise<void> bothStarted;
    std::atomic<int> started{0};
    auto stuck = [&] {
        // The atomic increment lets exactly one of the two jobs see 2, and that job fulfils
        // bothStarted.
        if (++started == 2)
            bothStarted.set_value();
        // Returns the gate's result, so awaited ends up true only if the gate opened within its
        // bound.
        return gate.wait();
    };
    // One posted under its name, one awaited under its name, and one queued behind them.
    ASSERT_TRUE(pool.tryPost("stuck key derivation", stuck));
    bool awaited = false;
    auto caller = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
        awaited = co_await runBlocking(pool, "stuck secret read", stuck);
    });
    // A single handler is enough here for the body to submit its named job, as the later wait on
    // bothStarted confirms.
    io.run_one();
    ASSERT_EQ(bothStarted.get_future().wait_for(30s), std::future_status::ready);
    // Both workers are busy, so this unnamed job waits in the queue and supplies the queued count
    // of 1.
    ASSERT_TRUE(pool.tryPost([] {}));

    std::mutex mutex;
    std::vector<std::pair<std::vector<std::string>, std::size_t>> reports;
    // With a 10 ms period the callback receives the names of the running jobs and the queued
    // count. It opens the gate on its third call, so at least three reports arrive before the wait
    // can end.
    pool.waitUntilIdle(10ms, [&](const std::vector<std::string>& running, std::size_t queued) {
        std::lock_guard lock(mutex);
        reports.emplace_back(running, queued);
        // The wait goes on, reporting, until the stuck jobs end.
        if (reports.size() == 3)
            gate.open();
    });
    ASSERT_GE(reports.size(), 3u);
    auto first = reports.front().first;
    // The names are sorted because the two workers may be listed in either order.
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"stuck key derivation", "stuck secret read"}));
    EXPECT_EQ(reports.front().second, 1u);
    ASSERT_TRUE(runUntil(io, [&] { return caller.isFinished(); }));
    EXPECT_TRUE(awaited);

    // An idle pool reports nothing.
    reports.clear();
    // With nothing queued or running, the callback must never be called.
    pool.waitUntilIdle(1ms, [&](const std::vector<std::string>& running, std::size_t queued) {
        reports.emplace_back(running, queued);
    });
    EXPECT_TRUE(reports.empty());
}

TEST(BlockingWorkPoolTests, WorkersRunJobsSideBySide) {
    // Two jobs that each wait for the other can only both finish when two workers run them at once.
    asio::io_context io;
    BlockingWorkPool pool(2);
    std::mutex mutex;
    std::condition_variable changed;
    int arrived = 0;
    // Each call blocks until both calls have arrived. With a single worker, the first call would
    // wait out its 30 seconds and return false; true from both calls shows they overlapped.
    auto meet = [&] {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        return changed.wait_for(lock, 30s, [&] { return arrived == 2; });
    };
    bool first = false;
    bool second = false;
    auto a = Task::spawn(io.get_executor(),
                         [&]() -> asio::awaitable<void> { first = co_await runBlocking(pool, meet); });
    auto b = Task::spawn(io.get_executor(),
                         [&]() -> asio::awaitable<void> { second = co_await runBlocking(pool, meet); });
    ASSERT_TRUE(runUntil(
        io, [&] { return a.isFinished() && b.isFinished(); }, 60s));
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
}

}  // namespace
}  // namespace quillbridge
