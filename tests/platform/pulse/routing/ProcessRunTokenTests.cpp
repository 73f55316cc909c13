// The token of a run of the host, by which a sound server's sink and a restore record name the run that made
// them: read and refused, and told running or ended by what /proc says of its process.
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TestRunTokens.hpp"
#include "platform/linux/pulse/ProcessRunToken.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;

bool isRunningHere(const std::string& text) {
    std::optional<ProcessRunToken> token = ProcessRunToken::parse(text);
    EXPECT_TRUE(token.has_value()) << text;
    return token && token->isRunningHere();
}

TEST(ProcessRunTokenTest, ReadsItsOwnTextAndRefusesWhatIsNotAToken) {
    const ProcessRunToken& self = ProcessRunToken::current();
    EXPECT_EQ(&self, &ProcessRunToken::current()) << "one token for the whole run";
    EXPECT_EQ(tokenField(self.text(), 1), std::to_string(::getpid()));
    EXPECT_EQ(tokenField(self.text(), 2), procStatField(::getpid(), 22));
    std::optional<ProcessRunToken> read = ProcessRunToken::parse(self.text());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, self);
    EXPECT_TRUE(read->isRunningHere());

    const std::string run = testRun;
    for (const std::string& bad :
         {std::string(), std::string("a:1:2"), "a:1:2:" + run + ":x", "a:0:2:" + run, "a:-4:2:" + run,
          "a:99999999999:2:" + run, "a:1:-2:" + run, std::string("a:1:2:0123456789ABCDEF"),
          std::string("a:1:2:0123456789abcde"), ":1:2:" + run, "a b:1:2:" + run, "a'b:1:2:" + run,
          std::string(65, 'a') + ":1:2:" + run, "a:1 :2:" + run}) {
        EXPECT_FALSE(ProcessRunToken::parse(bad).has_value()) << bad;
    }
}

// A process is running while it lives with the token's start time; not once it has ended (a zombie too),
// nor a process that took over the ID, nor another boot's, nor an earlier run of this very process.
TEST(ProcessRunTokenTest, TellsARunningRunFromAnEndedOne) {
    const std::string self = ProcessRunToken::current().text();
    RunningChild child;
    ASSERT_GT(child.pid(), 0);
    const std::string childRun = child.token();
    const std::string boot = tokenField(childRun, 0);
    const std::string startTime = tokenField(childRun, 2);
    ASSERT_FALSE(startTime.empty());
    EXPECT_TRUE(isRunningHere(childRun));
    EXPECT_FALSE(isRunningHere(runTokenText(boot, child.pid(), startTime + "1"))) << "another start time";
    EXPECT_FALSE(isRunningHere(runTokenText("another-boot", child.pid(), startTime)));
    EXPECT_FALSE(isRunningHere(runTokenText(boot, ::getpid(), tokenField(self, 2), "fedcba9876543210")))
        << "an earlier run of this process, before it replaced its program";

    child.letEnd();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (procStatField(child.pid(), 3) != "Z" && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(procStatField(child.pid(), 3), "Z");
    EXPECT_FALSE(isRunningHere(childRun)) << "ended, not yet collected";
    child.end();
    EXPECT_FALSE(isRunningHere(childRun)) << "ended and collected";
}

}  // namespace
}  // namespace quillbridge
