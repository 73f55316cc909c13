/*
 * Tests the coroutine runtime built on asio: ManualClock and SteadyClock sleeps, Task ownership
 * and cancellation, Actor serialization, AsyncChannel and AsyncStream hand-off, and an executor
 * that runs work on a main-thread queue. Most tests spawn coroutines as Tasks on an io_context and
 * run them with drain, which runs only ready handlers, so a ManualClock sleep stays pending until
 * the test calls advance and drains again. Small coroutines record how they ended in plain structs
 * that the test then checks. A sleep cancelled through its Task surfaces in the body as
 * asio::system_error with operation_aborted.
 */
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "core/Actor.hpp"
#include "core/AsyncChannel.hpp"
#include "core/AsyncStream.hpp"
#include "core/Logger.hpp"
#include "core/MainActorExecutor.hpp"
#include "core/ManualClock.hpp"
#include "core/SteadyClock.hpp"
#include "core/Task.hpp"
#include "support/RunUntil.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;

// Runs every handler that is ready, without waiting for anything.
void drain(asio::io_context& io) {
    // restart is needed because a context that has run out of work stays stopped, and poll on it
    // would return without running anything.
    io.restart();
    // poll never blocks on a pending timer, so a ManualClock sleeper stays queued until advanced.
    io.poll();
}

// How a sleeping body ended.
struct SleepRecord {
    int resumed = 0;
    int aborted = 0;
};

asio::awaitable<void> sleepAndRecord(Clock& clock, Clock::Duration duration, SleepRecord& record) {
    try {
        co_await clock.sleepFor(duration);
        ++record.resumed;
    } catch (const asio::system_error& error) {
        if (error.code() == asio::error::operation_aborted)
            ++record.aborted;
        // Rethrowing keeps the abort visible to the Task, whose outcome then reads cancelled
        // rather than completed.
        throw;
    }
}

// name is taken by value so the coroutine frame owns it across the suspension.
asio::awaitable<void> sleepThenAppend(Clock& clock, Clock::Duration duration, std::vector<std::string>& order,
                                      std::string name) {
    co_await clock.sleepFor(duration);
    order.push_back(std::move(name));
}

// ---- ManualClock

TEST(ManualClockTests, SixtySecondTimeOutFiresOnlyWhenTimeIsAdvanced) {
    asio::io_context io;
    ManualClock clock;
    auto start = clock.now();
    SleepRecord record;
    Task task = Task::spawn(io.get_executor(), sleepAndRecord(clock, 60s, record));

    drain(io);
    EXPECT_EQ(clock.pendingSleeperCount(), 1u);
    // The deadline is fixed at spawn time: start plus 60s.
    EXPECT_EQ(clock.nextDeadline(), start + 60s);
    // 59 of 60 seconds: the deadline is not reached, so nothing resumes.
    clock.advance(59s);
    drain(io);
    EXPECT_EQ(record.resumed, 0);
    EXPECT_TRUE(task.isRunning());

    // The total now reaches exactly 60s, and a deadline equal to now counts as due.
    clock.advance(1s);
    drain(io);
    EXPECT_EQ(record.resumed, 1);
    EXPECT_EQ(task.outcome(), Task::Outcome::completed);
    EXPECT_EQ(clock.now(), start + 60s);
    EXPECT_EQ(clock.pendingSleeperCount(), 0u);
}

TEST(ManualClockTests, DeadlineAlreadyReachedCompletesWithoutAdvancing) {
    // A zero and a negative duration both complete on the first drain, with no sleeper queued.
    for (auto duration : {Clock::Duration{0s}, Clock::Duration{-5s}}) {
        asio::io_context io;
        ManualClock clock;
        SleepRecord record;
        Task task = Task::spawn(io.get_executor(), sleepAndRecord(clock, duration, record));
        drain(io);
        EXPECT_EQ(record.resumed, 1) << duration.count();
        EXPECT_EQ(clock.pendingSleeperCount(), 0u);
    }
}

TEST(ManualClockTests, ResumesDueSleepersInDeadlineOrderWithTiesInArrivalOrder) {
    asio::io_context io;
    ManualClock clock;
    std::vector<std::string> order;
    std::vector<Task> tasks;
    struct Sleeper {
        const char* name;
        Clock::Duration duration;
    };
    // Deadlines 30, 10, 20, 10 and 5 seconds, spawned in this order.
    for (auto [name, duration] : {Sleeper{"30s", 30s}, Sleeper{"10s-first", 10s}, Sleeper{"20s", 20s},
                                  Sleeper{"10s-second", 10s}, Sleeper{"5s", 5s}}) {
        tasks.push_back(Task::spawn(io.get_executor(), sleepThenAppend(clock, duration, order, name)));
    }
    drain(io);
    ASSERT_EQ(clock.pendingSleeperCount(), 5u);

    // At 25s the due ones are 5, 10, 10 and 20; the two 10s sleepers resume in the order they were
    // spawned.
    clock.advance(25s);
    drain(io);
    EXPECT_EQ(order, (std::vector<std::string>{"5s", "10s-first", "10s-second", "20s"}));
    EXPECT_EQ(clock.pendingSleeperCount(), 1u);

    clock.advanceTo(clock.now() - 10s);  // time never moves back
    // A negative advance is ignored as well.
    clock.advance(-1s);
    drain(io);
    EXPECT_EQ(order.size(), 4u);

    // Had either backward move counted, 5 more seconds would fall short of the 30s deadline; since
    // neither did, now reaches 30s and the last sleeper resumes.
    clock.advance(5s);
    drain(io);
    EXPECT_EQ(order.back(), "30s");
}

// running_in_this_thread is true only while a handler of that context runs on the calling thread.
asio::awaitable<void> sleepThenNoteThread(Clock& clock, asio::io_context& expected, bool& ranThere) {
    co_await clock.sleepFor(1s);
    ranThere = expected.get_executor().running_in_this_thread();
}

TEST(ManualClockTests, SleeperResumesOnItsOwnExecutor) {
    asio::io_context first;
    asio::io_context second;
    ManualClock clock;
    bool ranOnSecond = false;
    Task task = Task::spawn(second.get_executor(), sleepThenNoteThread(clock, second, ranOnSecond));
    drain(second);

    // Advanced from another thread, the resumption is posted to the sleeper's context and runs only there.
    std::thread([&] { clock.advance(1s); }).join();
    // Draining the other context runs nothing: the resumption went to second.
    drain(first);
    EXPECT_TRUE(task.isRunning());
    drain(second);
    EXPECT_TRUE(ranOnSecond);
    EXPECT_EQ(task.outcome(), Task::Outcome::completed);
}

TEST(ManualClockTests, CancelledSleepLeavesTheQueueAndLaterAdvanceDoesNotResumeIt) {
    asio::io_context io;
    ManualClock clock;
    SleepRecord cancelled;
    SleepRecord kept;
    Task cancelledTask = Task::spawn(io.get_executor(), sleepAndRecord(clock, 10s, cancelled));
    Task keptTask = Task::spawn(io.get_executor(), sleepAndRecord(clock, 10s, kept));
    drain(io);
    ASSERT_EQ(clock.pendingSleeperCount(), 2u);

    cancelledTask.cancel();
    drain(io);
    // The cancelled sleeper leaves the queue on the next drain, before any time moves.
    EXPECT_EQ(clock.pendingSleeperCount(), 1u);
    EXPECT_EQ(cancelled.aborted, 1);
    EXPECT_EQ(cancelledTask.outcome(), Task::Outcome::cancelled);

    // The advance resumes only the sleeper that was not cancelled.
    clock.advance(10s);
    drain(io);
    EXPECT_EQ(cancelled.resumed, 0);
    EXPECT_EQ(kept.resumed, 1);
}

TEST(ManualClockTests, CancellationRacingAnAdvanceResumesTheSleeperExactlyOnce) {
    // Both orders within one turn of the executor: the advance has already queued the resumption when the
    // cancellation arrives, or the cancellation has already removed the sleeper when time moves.
    for (bool advanceFirst : {true, false}) {
        asio::io_context io;
        ManualClock clock;
        SleepRecord record;
        Task task = Task::spawn(io.get_executor(), sleepAndRecord(clock, 1s, record));
        drain(io);
        if (advanceFirst) {
            clock.advance(1s);
            // The resumption is already queued but not yet run when the cancel arrives.
            task.cancel();
        } else {
            task.cancel();
            // Here the cancel is processed before time moves, so the advance finds no sleeper.
            drain(io);
            clock.advance(1s);
        }
        drain(io);
        // Exactly one of the two counters moved, never both and never neither.
        EXPECT_EQ(record.resumed + record.aborted, 1) << advanceFirst;
        EXPECT_TRUE(task.isFinished());
        EXPECT_EQ(clock.pendingSleeperCount(), 0u);
    }
}

asio::awaitable<void> sleepRepeatedly(Clock& clock, int rounds, std::atomic<int>& wakeUps) {
    for (int round = 0; round < rounds; ++round) {
        co_await clock.sleepFor(1ms);
        ++wakeUps;
    }
}

TEST(ManualClockTests, AdvancingFromAnotherThreadWhileTasksAreCancelledLosesAndRepeatsNothing) {
    asio::io_context io;
    ManualClock clock;
    std::atomic<int> wakeUps{0};
    std::vector<Task> tasks;
    // 64 tasks of 50 one-millisecond sleeps each: at most 3200 wake-ups.
    for (int index = 0; index < 64; ++index)
        tasks.push_back(Task::spawn(io.get_executor(), sleepRepeatedly(clock, 50, wakeUps)));

    std::atomic<bool> stop{false};
    std::thread advancer([&] {
        while (!stop) {
            clock.advance(1ms);
            std::this_thread::yield();
        }
    });
    // Cancel every other task once it has slept a few times, while the other thread keeps advancing.
    int cancelled = 0;
    bool done = runUntil(io, [&] {
        // The k-th cancel targets task 2k and waits until wakeUps exceeds 40k: task 0 after the
        // first wake-up, task 2 after 41, and so on, while the other thread keeps advancing.
        if (cancelled < 32 && wakeUps > cancelled * 40)
            tasks[2 * cancelled++].cancel();
        // The predicate holds only once no task is still running.
        for (auto& task : tasks) {
            if (task.isRunning())
                return false;
        }
        return true;
    });
    // Stop must be set before the join, or the advancer would loop forever.
    stop = true;
    advancer.join();
    ASSERT_TRUE(done);

    int completed = 0;
    for (auto& task : tasks)
        completed += task.outcome() == Task::Outcome::completed ? 1 : 0;
    // The 32 odd-numbered tasks are never cancelled, so at least 32 complete; an even one may also
    // finish before its cancel arrives.
    EXPECT_GE(completed, 32);
    EXPECT_EQ(clock.pendingSleeperCount(), 0u);
    // More than 3200 would mean some sleeper resumed twice.
    EXPECT_LE(wakeUps, 64 * 50);
}

TEST(ManualClockTests, DestroyingTheClockAbortsItsSleepers) {
    asio::io_context io;
    SleepRecord record;
    // Held in an optional so the test can destroy the clock while a task still waits on it.
    std::optional<ManualClock> clock(std::in_place);
    Task task = Task::spawn(io.get_executor(), sleepAndRecord(*clock, 1h, record));
    drain(io);
    clock.reset();
    drain(io);
    EXPECT_EQ(record.aborted, 1);
    EXPECT_EQ(task.outcome(), Task::Outcome::cancelled);
}

// ---- SteadyClock

TEST(SteadyClockTests, SleepsAFewMilliseconds) {
    asio::io_context io;
    SteadyClock clock;
    auto start = clock.now();
    SleepRecord record;
    Task task = Task::spawn(io.get_executor(), sleepAndRecord(clock, 5ms, record));
    ASSERT_TRUE(runUntil(io, [&] { return task.isFinished(); }));
    EXPECT_EQ(record.resumed, 1);
    // The clock's own reading must show at least the requested 5ms.
    EXPECT_GE(clock.now() - start, 5ms);
}

// ---- Task

TEST(TaskTests, CancellingASleepingTaskEndsItAtOnceWithEitherClock) {
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Clock>()> makeClock;
    };
    for (const auto& [name, makeClock] : {Case{"manual", [] { return std::make_unique<ManualClock>(); }},
                                          Case{"steady", [] { return std::make_unique<SteadyClock>(); }}}) {
        asio::io_context io;
        auto clock = makeClock();
        SleepRecord record;
        Task task = Task::spawn(io.get_executor(), sleepAndRecord(*clock, 1h, record));
        drain(io);
        ASSERT_TRUE(task.isRunning()) << name;

        task.cancel();
        EXPECT_TRUE(task.isCancellationRequested());
        // Nothing else is pending: the context runs out of work as soon as the sleep has ended.
        io.restart();
        // Without the abort, the one-hour steady timer would keep the context busy until run_for's
        // 10s limit, and aborted would still be 0.
        io.run_for(10s);
        EXPECT_EQ(record.aborted, 1) << name;
        EXPECT_EQ(task.outcome(), Task::Outcome::cancelled) << name;
    }
}

TEST(TaskTests, DestroyingTheTaskCancelsIt) {
    asio::io_context io;
    ManualClock clock;
    SleepRecord record;
    {
        Task task = Task::spawn(io.get_executor(), sleepAndRecord(clock, 60s, record));
        drain(io);
        ASSERT_EQ(clock.pendingSleeperCount(), 1u);
    }
    // The task was destroyed at the end of the scope; this drain runs the abort it requested.
    drain(io);
    EXPECT_EQ(record.aborted, 1);
    EXPECT_EQ(clock.pendingSleeperCount(), 0u);
}

TEST(TaskTests, ReassigningCancelsThePreviousTask) {
    asio::io_context io;
    ManualClock clock;
    SleepRecord first;
    SleepRecord second;
    Task task = Task::spawn(io.get_executor(), sleepAndRecord(clock, 60s, first));
    drain(io);
    // Move-assigning a new Task over a running one cancels the old body: first aborts, and only
    // the new sleeper stays queued.
    task = Task::spawn(io.get_executor(), sleepAndRecord(clock, 60s, second));
    drain(io);
    EXPECT_EQ(first.aborted, 1);
    EXPECT_TRUE(task.isRunning());
    EXPECT_EQ(clock.pendingSleeperCount(), 1u);
}

TEST(TaskTests, CancelledBeforeItFirstRunsTheBodyStopsAtItsFirstAwait) {
    asio::io_context io;
    ManualClock clock;
    SleepRecord record;
    Task task = Task::spawn(io.get_executor(), sleepAndRecord(clock, 1s, record));
    // Cancelled before any drain, so the body has not started; its first sleep aborts at once and
    // never queues.
    task.cancel();
    drain(io);
    EXPECT_EQ(task.outcome(), Task::Outcome::cancelled);
    EXPECT_EQ(record.aborted, 1);
    EXPECT_EQ(clock.pendingSleeperCount(), 0u);
}

asio::awaitable<void> fail(std::string text) {
    // This await makes fail a coroutine, so the throw happens when the Task runs it inside drain,
    // not when fail is called to build the spawn argument.
    co_await asio::this_coro::executor;
    throw std::runtime_error(text);
}

TEST(TaskTests, FailureIsLoggedAndNeverReachesTheExecutor) {
    ScopedLogCapture capture;
    asio::io_context io;
    Task named = Task::spawn(io.get_executor(), fail("boom"), "watcher");
    Task unnamed = Task::spawn(io.get_executor(), fail("bang"));
    // A failing body never throws out of poll; the Task catches and logs it.
    EXPECT_NO_THROW(drain(io));
    EXPECT_EQ(named.outcome(), Task::Outcome::failed);
    // The optional name goes between "Task" and "failed"; without one the message reads "Task
    // failed: ...".
    EXPECT_EQ(capture.messages("Task"),
              (std::vector<std::string>{"Task watcher failed: boom", "Task failed: bang"}));
    // The first record, from the named task, is logged at error level.
    EXPECT_EQ(capture.records().front().level, LogLevel::error);
}

TEST(TaskTests, CancellationIsNotLoggedAsAFailure) {
    ScopedLogCapture capture;
    asio::io_context io;
    ManualClock clock;
    SleepRecord record;
    Task task = Task::spawn(io.get_executor(), sleepAndRecord(clock, 1s, record));
    drain(io);
    task.cancel();
    drain(io);
    EXPECT_EQ(task.outcome(), Task::Outcome::cancelled);
    // A cancelled task leaves no log record at any level.
    EXPECT_TRUE(capture.records().empty());
}

asio::awaitable<void> joinAndRecord(const Task& task, SleepRecord& record) {
    try {
        co_await task.join();
        ++record.resumed;
    } catch (const asio::system_error& error) {
        if (error.code() == asio::error::operation_aborted)
            ++record.aborted;
        throw;
    }
}

TEST(TaskTests, JoinCompletesWhenTheBodyEndsAndACancelledJoinerStopsWaiting) {
    asio::io_context io;
    ManualClock clock;
    SleepRecord body;
    Task task = Task::spawn(io.get_executor(), sleepAndRecord(clock, 5s, body));
    SleepRecord joined;
    SleepRecord abandoned;
    Task joiner = Task::spawn(io.get_executor(), joinAndRecord(task, joined));
    Task impatient = Task::spawn(io.get_executor(), joinAndRecord(task, abandoned));
    drain(io);
    // Cancelling one joiner ends only its wait; the joined task keeps running.
    impatient.cancel();
    drain(io);
    EXPECT_EQ(abandoned.aborted, 1);
    EXPECT_TRUE(task.isRunning());
    EXPECT_EQ(joined.resumed, 0);

    clock.advance(5s);
    drain(io);
    EXPECT_EQ(joined.resumed, 1);
    EXPECT_TRUE(joiner.isFinished());

    // Joining a finished or an empty task completes at once.
    SleepRecord late;
    // A default-constructed Task holds no body.
    Task empty;
    Task lateJoiner = Task::spawn(io.get_executor(), joinAndRecord(task, late));
    Task emptyJoiner = Task::spawn(io.get_executor(), joinAndRecord(empty, late));
    drain(io);
    // Both late joiners resume at once, so late counts 2.
    EXPECT_EQ(late.resumed, 2);
    EXPECT_TRUE(empty.isFinished());
    // An empty task counts as finished yet has no outcome.
    EXPECT_FALSE(empty.outcome().has_value());
}

// What a body sees about cancellation after it has swallowed an aborted sleep.
struct CancellationChecks {
    bool cancelledAfterAbortedSleep = false;
    bool checkThrew = false;
};

asio::awaitable<void> checkCancellationAfterAwait(Clock& clock, CancellationChecks& checks) {
    try {
        co_await clock.sleepFor(1h);
    } catch (const asio::system_error&) {
    }
    // Catching the abort does not clear the request: the cancellation state still reads cancelled.
    checks.cancelledAfterAbortedSleep = isCancelled(co_await asio::this_coro::cancellation_state);
    try {
        // throwIfCancelled throws operation_aborted only when cancellation was requested.
        co_await throwIfCancelled();
    } catch (const asio::system_error& error) {
        checks.checkThrew = error.code() == asio::error::operation_aborted;
    }
}

TEST(TaskTests, BodyCanAskWhetherItWasCancelled) {
    for (bool cancel : {true, false}) {
        asio::io_context io;
        ManualClock clock;
        CancellationChecks checks;
        Task task = Task::spawn(io.get_executor(), checkCancellationAfterAwait(clock, checks));
        drain(io);
        if (cancel) {
            task.cancel();
        } else {
            clock.advance(1h);
        }
        drain(io);
        EXPECT_EQ(checks.cancelledAfterAbortedSleep, cancel);
        EXPECT_EQ(checks.checkThrew, cancel);
        // Every exception is caught inside the body, so the Task completes normally even when it
        // was cancelled.
        EXPECT_EQ(task.outcome(), Task::Outcome::completed);
    }
}

TEST(TaskTests, SpawnFromALambdaKeepsItsCapturesAlive) {
    asio::io_context io;
    ManualClock clock;
    std::vector<std::string> order;
    // The lambda temporary ends with this statement, yet its coroutine reads name and the captured
    // references after a one-second sleep; the expected output shows spawn keeps the lambda and
    // its captures alive until the body ends.
    Task task = Task::spawn(io.get_executor(),
                            [&clock, &order, name = std::string("captured")]() -> asio::awaitable<void> {
                                co_await clock.sleepFor(1s);
                                order.push_back(name);
                            });
    drain(io);
    clock.advance(1s);
    drain(io);
    EXPECT_EQ(order, std::vector<std::string>{"captured"});
}

// ---- Actor

struct Counter {
    explicit Counter(const asio::any_io_executor& executor) : actor(executor) {}
    Actor actor;
    int value = 0;  // touched only on the actor
    std::atomic<int> offActorTouches{0};
};

asio::awaitable<void> incrementMany(Counter& counter, int times) {
    for (int index = 0; index < times; ++index) {
        // call runs the function on the actor and resumes this coroutine when it returns.
        co_await counter.actor.call([&counter] {
            if (!counter.actor.isCurrent())
                ++counter.offActorTouches;
            // Read, yield, write: if two calls ever overlapped, one increment would be lost and
            // value would end below 8 × 200 = 1600.
            int seen = counter.value;
            std::this_thread::yield();
            counter.value = seen + 1;
        });
    }
}

TEST(ActorTests, StateIsTouchedOnlyOnTheActorEvenFromManyThreads) {
    asio::io_context io;
    Counter counter(io.get_executor());
    std::vector<Task> tasks;
    for (int index = 0; index < 8; ++index)
        tasks.push_back(Task::spawn(io.get_executor(), incrementMany(counter, 200)));
    EXPECT_FALSE(counter.actor.isCurrent());

    std::vector<std::thread> threads;
    // Four threads run the same context at once; run returns on each once every task has finished.
    for (int index = 0; index < 4; ++index)
        threads.emplace_back([&] { io.run(); });
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(counter.value, 8 * 200);
    EXPECT_EQ(counter.offActorTouches, 0);
}

// One actor, two of its coroutines: the first reads a generation counter, sleeps, and re-checks it
// afterwards.
struct Session {
    explicit Session(const asio::any_io_executor& executor) : actor(executor) {}
    Actor actor;
    int generation = 0;
    std::vector<std::string> events;
};

asio::awaitable<void> finishSetUp(Session& session, Clock& clock) {
    // Snapshot taken before the await, to be compared after it.
    int generation = session.generation;
    session.events.push_back("set-up started");
    co_await clock.sleepFor(1s);
    // The result is stale when another coroutine changed the generation during the sleep.
    session.events.push_back(session.generation == generation ? "set-up applied" : "set-up stale");
}

asio::awaitable<void> reset(Session& session) {
    ++session.generation;
    session.events.push_back("reset");
    co_return;
}

TEST(ActorTests, OtherWorkInterleavesAtEveryAwait) {
    asio::io_context io;
    ManualClock clock;
    Session session(io.get_executor());
    // Both coroutines run on the actor's executor.
    Task setUp = Task::spawn(session.actor.executor(), finishSetUp(session, clock));
    drain(io);
    // Spawned while set-up sleeps; it runs on the same actor during that await.
    Task resetter = Task::spawn(session.actor.executor(), reset(session));
    drain(io);
    clock.advance(1s);
    drain(io);
    // The await let reset run between the two halves of set-up, so set-up sees a new generation.
    EXPECT_EQ(session.events, (std::vector<std::string>{"set-up started", "reset", "set-up stale"}));
}

asio::awaitable<int> sleepAndCount(Clock& clock, int& value) {
    co_await clock.sleepFor(1s);
    co_return ++value;
}

asio::awaitable<void> askActor(Actor& actor, Clock& clock, int& value, std::vector<std::string>& results) {
    // run awaits the returned awaitable on the actor and hands back its result: value goes from 41
    // to 42.
    int first = co_await actor.run([&]() { return sleepAndCount(clock, value); });
    results.push_back("result " + std::to_string(first));
    try {
        // An exception thrown on the actor is rethrown here in the caller.
        co_await actor.run([]() -> asio::awaitable<void> {
            co_await asio::this_coro::executor;
            throw std::runtime_error("refused");
        });
    } catch (const std::runtime_error& error) {
        results.push_back(error.what());
    }
    bool onActor = co_await actor.call([&actor] { return actor.isCurrent(); });
    results.push_back(onActor ? "on actor" : "off actor");
    // After the awaited call returns, the caller continues on its own executor, where isCurrent is
    // false.
    results.push_back(actor.isCurrent() ? "resumed on actor" : "resumed on caller");
}

TEST(ActorTests, RunReturnsResultsAndExceptionsToTheCaller) {
    asio::io_context io;
    ManualClock clock;
    Actor actor(io.get_executor());
    int value = 41;
    std::vector<std::string> results;
    Task task = Task::spawn(io.get_executor(), askActor(actor, clock, value, results));
    drain(io);
    clock.advance(1s);
    drain(io);
    EXPECT_EQ(results, (std::vector<std::string>{"result 42", "refused", "on actor", "resumed on caller"}));
    EXPECT_EQ(task.outcome(), Task::Outcome::completed);
}

TEST(ActorTests, CancellingTheCallerCancelsTheWorkItAwaitsOnTheActor) {
    asio::io_context io;
    ManualClock clock;
    Actor actor(io.get_executor());
    int value = 0;
    std::vector<std::string> results;
    Task task = Task::spawn(io.get_executor(), askActor(actor, clock, value, results));
    drain(io);
    ASSERT_EQ(clock.pendingSleeperCount(), 1u);
    task.cancel();
    drain(io);
    // Cancelling the caller reached the sleep inside run: the sleeper is gone, value never moved,
    // nothing was recorded.
    EXPECT_EQ(clock.pendingSleeperCount(), 0u);
    EXPECT_EQ(task.outcome(), Task::Outcome::cancelled);
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(results.empty());
}

TEST(ActorTests, PostedWorkRunsLaterInOrder) {
    asio::io_context io;
    Actor actor(io.get_executor());
    std::vector<int> order;
    for (int index = 0; index < 3; ++index) {
        // post queues the work and returns without running it.
        actor.post([&order, &actor, index] {
            if (actor.isCurrent())
                order.push_back(index);
        });
    }
    EXPECT_TRUE(order.empty());
    drain(io);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// ---- AsyncChannel

asio::awaitable<void> receiveAll(AsyncChannel<std::string>& channel, std::vector<std::string>& received,
                                 bool& ended) {
    // receive yields an empty optional once the channel is closed and emptied, which ends the
    // loop.
    while (auto value = co_await channel.receive())
        received.push_back(*value);
    ended = true;
}

asio::awaitable<void> sendAll(AsyncChannel<std::string>& channel, std::vector<std::string> values,
                              std::vector<bool>& accepted) {
    for (auto& value : values)
        accepted.push_back(co_await channel.send(value));
}

TEST(AsyncChannelTests, ReceiverGetsValuesInOrderAndEndsWhenClosed) {
    asio::io_context io;
    AsyncChannel<std::string> channel;
    std::vector<std::string> received;
    bool ended = false;
    std::vector<bool> accepted;
    // The receiver is spawned first, so it is already waiting when the sends reach this channel,
    // which has no buffer by default.
    Task receiver = Task::spawn(io.get_executor(), receiveAll(channel, received, ended));
    Task sender = Task::spawn(io.get_executor(), sendAll(channel, {"a", "b", "c"}, accepted));
    drain(io);
    EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(ended);

    channel.close();
    drain(io);
    EXPECT_TRUE(ended);
    EXPECT_EQ(receiver.outcome(), Task::Outcome::completed);
    EXPECT_FALSE(channel.isOpen());

    // A send after close resolves to false instead of waiting.
    Task late = Task::spawn(io.get_executor(), sendAll(channel, {"d"}, accepted));
    drain(io);
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false}));
    EXPECT_FALSE(channel.trySend("e"));
}

TEST(AsyncChannelTests, WaitingSendersResumeInOrderAndClosingReleasesTheRest) {
    asio::io_context io;
    // Room for one buffered value.
    AsyncChannel<std::string> channel(1);
    std::vector<bool> firstAccepted;
    std::vector<bool> secondAccepted;
    Task first = Task::spawn(io.get_executor(), sendAll(channel, {"a", "b", "c"}, firstAccepted));
    drain(io);
    Task second = Task::spawn(io.get_executor(), sendAll(channel, {"x"}, secondAccepted));
    drain(io);
    // "a" fills the buffer; "b" and "x" wait.
    EXPECT_EQ(firstAccepted, std::vector<bool>{true});
    EXPECT_TRUE(secondAccepted.empty());
    EXPECT_FALSE(channel.trySend("refused while full"));

    std::vector<std::string> received;
    bool ended = false;
    // This receiver takes exactly two values and ends.
    Task receiver = Task::spawn(io.get_executor(), [&]() -> asio::awaitable<void> {
        for (int count = 0; count < 2; ++count)
            received.push_back(*co_await channel.receive());
    });
    drain(io);
    EXPECT_EQ(received, (std::vector<std::string>{"a", "b"}));
    // Waiting senders are served in the order they waited: "b" moves in after "a" is taken, then
    // "x" after "b", while "c" waits behind them.
    EXPECT_EQ(secondAccepted, std::vector<bool>{true});  // "x" moved into the buffer
    ASSERT_EQ(firstAccepted.size(), 2u);                 // "c" waits

    channel.close();
    drain(io);
    // Closing resolves the still-waiting send of "c" to false.
    EXPECT_EQ(firstAccepted, (std::vector<bool>{true, true, false}));
    EXPECT_TRUE(first.isFinished());
    // What was buffered before the close is still delivered, then the end.
    Task drainer = Task::spawn(io.get_executor(), receiveAll(channel, received, ended));
    drain(io);
    EXPECT_EQ(received, (std::vector<std::string>{"a", "b", "x"}));
    EXPECT_TRUE(ended);
}

TEST(AsyncChannelTests, UnbufferedSendWaitsForAReceiver) {
    asio::io_context io;
    AsyncChannel<std::string> channel;
    std::vector<bool> accepted;
    Task sender = Task::spawn(io.get_executor(), sendAll(channel, {"a"}, accepted));
    drain(io);
    EXPECT_TRUE(sender.isRunning());
    // Without a waiting receiver an unbuffered trySend is refused.
    EXPECT_FALSE(channel.trySend("b"));

    std::vector<std::string> received;
    bool ended = false;
    Task receiver = Task::spawn(io.get_executor(), receiveAll(channel, received, ended));
    drain(io);
    EXPECT_EQ(accepted, std::vector<bool>{true});
    EXPECT_EQ(received, std::vector<std::string>{"a"});
    EXPECT_TRUE(channel.trySend("b"));  // the receiver waits again
    drain(io);
    EXPECT_EQ(received.back(), "b");
}

TEST(AsyncChannelTests, CancelledWaitsThrowOperationAbortedAndLeaveTheChannelAsItWas) {
    asio::io_context io;
    AsyncChannel<std::string> channel(2);
    std::vector<std::string> received;
    bool ended = false;
    Task receiver = Task::spawn(io.get_executor(), receiveAll(channel, received, ended));
    drain(io);
    // Cancelled while waiting on an empty channel.
    receiver.cancel();
    drain(io);
    EXPECT_EQ(receiver.outcome(), Task::Outcome::cancelled);
    EXPECT_FALSE(ended);

    // Still buffered with room for two, and the cancelled receive took nothing.
    EXPECT_TRUE(channel.trySend("kept"));
    EXPECT_TRUE(channel.trySend("also kept"));
    std::vector<bool> accepted;
    // The buffer already holds two values, so this send waits.
    Task sender = Task::spawn(io.get_executor(), sendAll(channel, {"dropped"}, accepted));
    drain(io);
    sender.cancel();
    drain(io);
    EXPECT_EQ(sender.outcome(), Task::Outcome::cancelled);
    EXPECT_TRUE(accepted.empty());
    channel.close();
    Task drainer = Task::spawn(io.get_executor(), receiveAll(channel, received, ended));
    drain(io);
    // The cancelled send never put "dropped" in; only the two buffered values arrive before the
    // end.
    EXPECT_EQ(received, (std::vector<std::string>{"kept", "also kept"}));
}

// ---- AsyncStream

asio::awaitable<void> consume(AsyncStream<int>& stream, std::vector<int>& received, bool& ended) {
    // next yields an empty optional once the stream is finished and its buffer drained.
    while (auto value = co_await stream.next())
        received.push_back(*value);
    ended = true;
}

TEST(AsyncStreamTests, ProducerNeverWaitsAndValuesArriveInOrderUntilFinished) {
    asio::io_context io;
    AsyncStream<int> stream;
    // yield never waits, so the buffer grows to hold all 1000 values before anyone reads.
    for (int value = 0; value < 1000; ++value)
        ASSERT_TRUE(stream.yield(value));
    EXPECT_EQ(stream.bufferedCount(), 1000u);

    std::vector<int> received;
    bool ended = false;
    Task consumer = Task::spawn(io.get_executor(), consume(stream, received, ended));
    drain(io);
    EXPECT_EQ(received.size(), 1000u);
    EXPECT_EQ(received.back(), 999);

    // A value yielded before finish is still delivered.
    stream.yield(1000);
    stream.finish();
    // After finish, yield refuses and returns false.
    EXPECT_FALSE(stream.yield(1001));
    drain(io);
    EXPECT_EQ(received.back(), 1000);
    EXPECT_TRUE(ended);
}

TEST(AsyncStreamTests, BufferedValuesOutliveFinishAndACancelledWaitLosesNothing) {
    asio::io_context io;
    AsyncStream<int> stream;
    std::vector<int> received;
    bool ended = false;
    Task impatient = Task::spawn(io.get_executor(), consume(stream, received, ended));
    drain(io);
    impatient.cancel();
    drain(io);
    EXPECT_EQ(impatient.outcome(), Task::Outcome::cancelled);

    stream.yield(1);
    stream.yield(2);
    stream.finish();
    Task consumer = Task::spawn(io.get_executor(), consume(stream, received, ended));
    drain(io);
    EXPECT_EQ(received, (std::vector<int>{1, 2}));
    EXPECT_TRUE(ended);
}

TEST(AsyncStreamTests, ProducerOnAnotherThread) {
    asio::io_context io;
    AsyncStream<int> stream;
    std::vector<int> received;
    bool ended = false;
    Task consumer = Task::spawn(io.get_executor(), consume(stream, received, ended));
    // Values are produced on another thread while the test thread runs the consumer.
    std::thread producer([&] {
        for (int value = 0; value < 2000; ++value)
            stream.yield(value);
        stream.finish();
    });
    bool done = runUntil(io, [&] { return ended; });
    producer.join();
    ASSERT_TRUE(done);
    ASSERT_EQ(received.size(), 2000u);
    // Order is kept across threads, value by value.
    for (int value = 0; value < 2000; ++value)
        ASSERT_EQ(received[value], value);
}

// ---- Main actor executor

// The main thread's event loop, reduced to a queue that the test drains itself.
class QueuedMainThread final : public MainThreadQueue {
public:
    // Locked because work may be handed in from threads other than the one draining.
    void enqueue(std::move_only_function<void()> work) override {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }

    // Runs what is queued, including work queued meanwhile; returns how many items ran.
    int drain() {
        int count = 0;
        for (;;) {
            std::move_only_function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (work_.empty())
                    return count;
                work = std::move(work_.front());
                work_.pop_front();
            }
            work();
            ++count;
        }
    }

    // Id of the constructing thread, which in these tests is also the thread that drains.
    std::thread::id thread = std::this_thread::get_id();

private:
    std::mutex mutex_;
    std::deque<std::move_only_function<void()>> work_;
};

asio::awaitable<void> noteThreadsAroundSleep(Clock& clock, std::vector<std::thread::id>& threads) {
    threads.push_back(std::this_thread::get_id());
    co_await clock.sleepFor(2ms);
    threads.push_back(std::this_thread::get_id());
}

TEST(MainActorExecutorTests, WorkRunsOnlyWhenTheMainThreadDrainsItsQueue) {
    asio::io_context services;
    auto mainThread = std::make_shared<QueuedMainThread>();
    // The services context is never run in this test; everything goes through the main-thread
    // queue.
    asio::any_io_executor mainActor = MainActorExecutor(mainThread, services);
    ManualClock clock;
    std::vector<std::string> order;
    // Spawning only queues the start; the body runs when the queue is drained.
    Task task = Task::spawn(mainActor, sleepThenAppend(clock, 1s, order, "woke"));
    EXPECT_TRUE(task.isRunning());
    // Draining starts the body and runs it up to its sleep.
    EXPECT_GT(mainThread->drain(), 0);
    clock.advance(1s);
    // The advance has only queued the resumption on the main thread; nothing ran yet.
    EXPECT_TRUE(order.empty());
    mainThread->drain();
    EXPECT_EQ(order, std::vector<std::string>{"woke"});
    EXPECT_EQ(task.outcome(), Task::Outcome::completed);
}

TEST(MainActorExecutorTests, TimerCompletionsComeBackToTheMainThread) {
    asio::io_context services;
    // Keeps services.run from returning while no timer is pending.
    auto guard = asio::make_work_guard(services);
    std::thread serviceThread([&] { services.run(); });
    auto mainThread = std::make_shared<QueuedMainThread>();
    MainActorExecutor mainActor(mainThread, services);
    SteadyClock clock;
    std::vector<std::thread::id> threads;
    Task task = Task::spawn(mainActor, noteThreadsAroundSleep(clock, threads));

    auto giveUp = std::chrono::steady_clock::now() + 10s;
    // Drains until the task ends, giving up after ten seconds of real time.
    while (task.isRunning() && std::chrono::steady_clock::now() < giveUp) {
        if (mainThread->drain() == 0)
            std::this_thread::sleep_for(1ms);
    }
    // Releasing the guard lets run return, so the join below finishes.
    guard.reset();
    serviceThread.join();
    ASSERT_EQ(task.outcome(), Task::Outcome::completed);
    // Both before and after the sleep the body ran on the main thread, though the timer lived on
    // the services thread.
    EXPECT_EQ(threads, (std::vector<std::thread::id>{mainThread->thread, mainThread->thread}));
}

}  // namespace
}  // namespace quillbridge
