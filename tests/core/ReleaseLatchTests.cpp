#include "core/ReleaseLatch.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quillbridge {
namespace {

using namespace std::chrono_literals;

TEST(ReleaseLatchTests, WaitEndsOnceEveryTokenIsReleasedOnWhateverThreadAndNamesWhatIsStillHeld) {
    ReleaseLatch latch;
    // Nothing handed out: nothing to wait for.
    latch.wait(1ms, [](const std::vector<std::string>&) { ADD_FAILURE() << "no token was handed out"; });

    auto session = std::make_shared<ReleaseLatch::Token>(latch.token("session"));
    ReleaseLatch::Token recorder = latch.token("recorder");
    ReleaseLatch::Token recorderCopy = recorder;
    // A copy keeps the token held: the recorder is released only once both go.
    recorder.reset();

    std::vector<std::vector<std::string>> reports;
    std::thread releaser;
    latch.wait(5ms, [&](const std::vector<std::string>& held) {
        reports.push_back(held);
        if (reports.size() == 1) {
            // The session goes on another thread; the recorder's last copy after the next report.
            releaser = std::thread([session] { session->reset(); });
            session.reset();
        } else if (held == std::vector<std::string>{"recorder"}) {
            recorderCopy.reset();
        }
    });
    releaser.join();
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front(), (std::vector<std::string>{"session", "recorder"}));
    EXPECT_EQ(reports.back(), std::vector<std::string>{"recorder"});
    EXPECT_FALSE(recorderCopy);
}

TEST(ReleaseLatchTests, ATokenMayOutliveItsLatch) {
    ReleaseLatch::Token token;
    {
        ReleaseLatch latch;
        token = latch.token("late");
    }
    token.reset();
}

}  // namespace
}  // namespace quillbridge
