#include "core/DeadlineWatch.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace quillbridge {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineWatchTests, AWaitThatOutlastsTheLimitHasTheOverrunCalledOnceOnAThreadOfItsOwn) {
    std::atomic<int> calls{0};
    std::promise<std::thread::id> called;
    auto overrunThread = called.get_future();
    {
        // The wait goes on (the test's thread waits for the call) while the watch calls the overrun.
        const DeadlineWatch watch(1ms, [&] {
            if (++calls == 1) {
                called.set_value(std::this_thread::get_id());
            }
        });
        ASSERT_EQ(overrunThread.wait_for(30s), std::future_status::ready) << "the overrun was never called";
        EXPECT_NE(overrunThread.get(), std::this_thread::get_id());
    }
    EXPECT_EQ(calls, 1);
}

TEST(DeadlineWatchTests, AWaitThatEndsInTimeCallsNothingAndIsNotHeldUpByTheLimit) {
    std::atomic<int> calls{0};
    {
        // Destroyed at once: the watch's thread is woken, not left to sleep out the hour.
        const DeadlineWatch watch(std::chrono::hours(1), [&] { ++calls; });
    }
    EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace quillbridge
