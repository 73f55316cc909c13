/*
 * Exercises the Linux desktop services against live system services: session locking through a
 * logind mock on the system bus, reached with gdbus, and output volume through a sound server. The
 * logind tests skip unless QUILLBRIDGE_TEST_LOGIND is set, and the volume test is gated by
 * QUILLBRIDGE_NEEDS_DESKTOP_SERVICES. Two small helpers run shell commands and count substrings,
 * so the calls the mock recorded can be checked after the code under test ran.
 */
#include "platform/linux/host/DesktopSystemServices.hpp"
#include "support/DesktopServices.hpp"
#include "support/ScopedEnvironment.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quillbridge {
namespace {

// Runs the command through the shell and returns all it printed on standard output, read in
// 512-byte pieces; when popen fails the result is simply empty, so a command that could not start
// looks like one that printed nothing.
std::string run(const std::string& command) {
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr)
            output += buffer;
        pclose(pipe);
    }
    return output;
}

// Counts matches that do not overlap: each search resumes just past the previous match, so "aa" in
// "aaaa" is found at 0, then at 2, then not at 4, giving 2 rather than 3.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

TEST(LogindSessionLockerTest, LocksTheSessionThroughLogindAgainAndAgain) {
    if (std::getenv("QUILLBRIDGE_TEST_LOGIND") == nullptr)
        GTEST_SKIP() << "needs the logind mock: run through tests/support/run-desktop-services.sh --logind";
    // Registers session c7 in the mock, so the XDG_SESSION_ID set below names a session logind
    // knows.
    run("gdbus call --system --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 "
        "--method org.freedesktop.DBus.Mock.AddSession c7 seat0 1000 tester true");
    ScopedEnvironment session("XDG_SESSION_ID", "c7");
    DesktopSystemServices services;
    // The second lock goes over the connection the first one opened.
    EXPECT_TRUE(services.lockScreen());
    EXPECT_TRUE(services.lockScreen());
    std::string calls =
        run("gdbus call --system --dest org.freedesktop.login1 --object-path "
            "/org/freedesktop/login1/session/c7 --method org.freedesktop.DBus.Mock.GetCalls");
    // GetCalls lists the mock's recorded method calls; exactly two Lock entries show that both
    // lockScreen calls reached logind.
    EXPECT_EQ(occurrences(calls, "'Lock'"), 2u) << calls;
}

TEST(LogindSessionLockerTest, MissingSessionOrBusIsAFailure) {
    if (std::getenv("QUILLBRIDGE_TEST_LOGIND") == nullptr)
        GTEST_SKIP() << "needs the logind mock: run through tests/support/run-desktop-services.sh --logind";
    {
        // A session id the mock does not know must make the lock fail and leave a message behind.
        ScopedEnvironment session("XDG_SESSION_ID", "no-such-session");
        LogindSessionLocker locker;
        EXPECT_FALSE(locker.lockSession());
        EXPECT_FALSE(locker.lastError().empty());
    }
    // A locker keeps its connection: only a new one looks for the bus again.
    ScopedEnvironment bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quillbridge-bus");
    // A fresh locker, so it looks for the bus again, now at the unreachable address set above; the
    // error must say there is no system bus.
    LogindSessionLocker locker;
    EXPECT_FALSE(locker.lockSession());
    EXPECT_NE(locker.lastError().find("no system bus"), std::string::npos) << locker.lastError();
}

TEST(PulseOutputVolumeTest, StepsTheDefaultOutputAndTogglesMute) {
    QUILLBRIDGE_NEEDS_DESKTOP_SERVICES(DesktopService::soundServer);
    PulseOutputVolume volume;
    auto before = volume.defaultOutput();
    // Stops the test when there is no default output, since later lines dereference
    // defaultOutput() without checking.
    ASSERT_TRUE(before);
    EXPECT_EQ(before->sinkName, "quillbridge_sink_a");
    ASSERT_TRUE(volume.lowerVolume());
    ASSERT_TRUE(volume.lowerVolume());
    // Two steps down must lower the fraction by twice stepFraction, within 0.01.
    EXPECT_NEAR(volume.defaultOutput()->volumeFraction,
                before->volumeFraction - 2 * PulseOutputVolume::stepFraction, 0.01);
    // Two more raises than lowers; the fraction must end at exactly 1.0, so raising is clamped
    // there instead of passing it.
    for (int step = 0; step < 4; ++step)
        ASSERT_TRUE(volume.raiseVolume());
    EXPECT_NEAR(volume.defaultOutput()->volumeFraction, 1.0, 0.001) << "raising stops at the normal volume";
    bool wasMuted = volume.defaultOutput()->muted;
    ASSERT_TRUE(volume.toggleMute());
    // Each toggle flips the mute state, so two toggles bring it back to where it started.
    EXPECT_EQ(volume.defaultOutput()->muted, !wasMuted);
    ASSERT_TRUE(volume.toggleMute());
    EXPECT_EQ(volume.defaultOutput()->muted, wasMuted);
}

TEST(PulseOutputVolumeTest, WithoutAServerEveryCallFails) {
    // Points the client at a socket path that does not exist, so no server can be reached.
    ScopedEnvironment server("PULSE_SERVER", "unix:/nonexistent/quillbridge-pulse");
    PulseOutputVolume volume;
    EXPECT_FALSE(volume.raiseVolume());
    EXPECT_FALSE(volume.toggleMute());
    // With no server, defaultOutput reports failure as an empty optional.
    EXPECT_EQ(volume.defaultOutput(), std::nullopt);
}

}  // namespace
}  // namespace quillbridge
