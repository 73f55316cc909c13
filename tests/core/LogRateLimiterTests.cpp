/*
 * Tests a per-site log limiter that lets a set number of records through in each interval and
 * counts the rest without formatting them. Before the first record that passes in a later
 * interval, it writes a "suppressed N similar messages" summary. A ManualClock moves time between
 * intervals, and a log capture checks exactly what reached the logger, including when several
 * threads share one limiter.
 */
#include "core/LogRateLimiter.hpp"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ManualClock.hpp"
#include "support/FormatCounter.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;

class LogRateLimiterTests : public ::testing::Test {
protected:
    ManualClock clock;
    ScopedLogCapture capture{LogLevel::info};
    Logger logger{"QuicTransport"};
};

TEST_F(LogRateLimiterTests, PassesAFewPerIntervalAndSummarisesTheRestWithTheNextThatPasses) {
    // Three records pass per ten-second interval; formatted equal to 3 shows that the seven
    // suppressed calls never formatted their arguments.
    LogRateLimiter limiter(logger, "Refused handshakes", {3, 10s}, &clock);
    int formatted = 0;
    for (int i = 0; i < 10; ++i)
        limiter.info("refused ", i, FormatCounter{&formatted});
    EXPECT_EQ(capture.messages("QuicTransport"),
              (std::vector<std::string>{"refused 0counted", "refused 1counted", "refused 2counted"}));
    EXPECT_EQ(formatted, 3);
    EXPECT_EQ(limiter.suppressedCount(), 7u);

    // Still inside the interval: nothing new passes.
    clock.advance(9s);
    // At 9 seconds the interval has not ended, so this becomes the eighth suppressed call.
    limiter.info("refused 10");
    EXPECT_EQ(capture.records().size(), 3u);

    capture.clear();
    // At 10 seconds a new interval starts, and the summary of the eight suppressed calls precedes
    // the first record that passes.
    clock.advance(1s);
    limiter.info("refused 11");
    limiter.info("refused 12");
    EXPECT_EQ(capture.records(), (std::vector<LogRecord>{
                                     {"Quillbridge", "QuicTransport", LogLevel::info,
                                      "Refused handshakes: suppressed 8 similar messages"},
                                     {"Quillbridge", "QuicTransport", LogLevel::info, "refused 11"},
                                     {"Quillbridge", "QuicTransport", LogLevel::info, "refused 12"},
                                 }));

    // A quiet interval leaves nothing to summarise.
    capture.clear();
    // No calls were suppressed during these 30 seconds, so no summary is written ahead of "again".
    clock.advance(30s);
    limiter.error("again");
    EXPECT_EQ(capture.messages("QuicTransport"), std::vector<std::string>{"again"});
    EXPECT_EQ(capture.records().front().level, LogLevel::error);
}

TEST_F(LogRateLimiterTests, RecordsBelowTheThresholdAreNeitherWrittenNorCounted) {
    LogRateLimiter limiter(logger, "Failed sends", {1, 10s}, &clock);
    int formatted = 0;
    // Debug records fall below the capture's info threshold, so they are dropped before formatting
    // and count neither toward the limit nor toward the suppressed total.
    for (int i = 0; i < 5; ++i)
        limiter.debug(FormatCounter{&formatted});
    EXPECT_EQ(formatted, 0);
    EXPECT_EQ(limiter.suppressedCount(), 0u);
    limiter.info("first");
    limiter.info("second");
    clock.advance(10s);
    limiter.info("third");
    EXPECT_EQ(capture.messages("QuicTransport"),
              (std::vector<std::string>{"first", "Failed sends: suppressed 1 similar messages", "third"}));
}

TEST_F(LogRateLimiterTests, ThreadsSharingASiteTogetherStayWithinTheLimit) {
    LogRateLimiter limiter(logger, "Failed sends", {5, 10s}, &clock);
    constexpr int threadCount = 4;
    constexpr int perThread = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t) {
        threads.emplace_back([&limiter] {
            for (int i = 0; i < perThread; ++i)
                limiter.info("send failed");
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Exactly five of the 2000 calls pass, so threads sharing the limiter cannot each slip records
    // past the limit.
    EXPECT_EQ(capture.records().size(), 5u);
    clock.advance(10s);
    limiter.info("later");
    const auto messages = capture.messages("QuicTransport");
    // Seven messages: the five that passed, the summary of the 1995 suppressed calls, and "later".
    ASSERT_EQ(messages.size(), 7u);
    EXPECT_EQ(messages[5], "Failed sends: suppressed " + std::to_string(threadCount * perThread - 5) +
                               " similar messages");
}

}  // namespace
}  // namespace quillbridge
