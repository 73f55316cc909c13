// How the menu learns to start the microphone program, asked of a real session: a private session bus with no
// user manager on it (run-desktop-services.sh --session-bus), and a real systemd user manager
// (--systemd-user) with the program's unit where a home prefix puts it and where the manager does not look.
#include "platform/linux/update/MicrophoneProgramStartProbe.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/MissingService.hpp"

namespace quillbridge {
namespace {

namespace fs = std::filesystem;
using Kind = SystemMicrophoneInstallerModel::ProgramStart::Kind;

bool isSet(const char* variable, std::string_view value = {}) {
    const char* text = std::getenv(variable);
    return text != nullptr && *text != '\0' && (value.empty() || value == text);
}

void writeUnit(const fs::path& folder) {
    fs::create_directories(folder);
    std::ofstream(folder / "quillbridge-microphone.service")
        << "[Unit]\nDescription=stand-in for the microphone program\n[Service]\nExecStart=/bin/sleep 600\n";
}

TEST(MicrophoneProgramStartProbeTest, WithoutAUserManagerTheProgramIsStartedByHand) {
    if (!isSet("DBUS_SESSION_BUS_ADDRESS") || isSet("QUILLBRIDGE_TEST_SYSTEMD_USER", "1")) {
        QUILLBRIDGE_MISSING_SERVICE() << "a session bus without a user manager (run-desktop-services.sh "
                                         "--session-bus)";
    }
    const auto start = MicrophoneProgramStartProbe::describe("/usr");
    EXPECT_EQ(start.kind, Kind::byHand);
    EXPECT_EQ(start.programPath, "/usr/bin/quillbridge-microphone");
}

TEST(MicrophoneProgramStartProbeTest, RealUserManagerHasTheUnitOrMustLinkIt) {
    if (!isSet("QUILLBRIDGE_TEST_SYSTEMD_USER", "1") || !isSet("HOME")) {
        QUILLBRIDGE_MISSING_SERVICE() << "a systemd user manager (run-desktop-services.sh --systemd-user)";
    }
    const fs::path home = std::getenv("HOME");
    const fs::path elsewhere = home / "opt" / "quillbridge";
    const auto unitFile = elsewhere / "share/systemd/user/quillbridge-microphone.service";

    // Not installed anywhere yet: the package will put it where the manager looks.
    auto start = MicrophoneProgramStartProbe::describe(elsewhere);
    EXPECT_EQ(start.kind, Kind::userManager);

    // Installed into a prefix the manager does not search: link it first.
    writeUnit(unitFile.parent_path());
    start = MicrophoneProgramStartProbe::describe(elsewhere);
    EXPECT_EQ(start.kind, Kind::unitNotSearched);
    EXPECT_EQ(start.unitFile, unitFile.string());
    EXPECT_EQ(start.programPath, (elsewhere / "bin/quillbridge-microphone").string());

    // Installed into the home prefix, which the manager searches: it has the unit.
    writeUnit(home / ".local/share/systemd/user");
    start = MicrophoneProgramStartProbe::describe(home / ".local");
    EXPECT_EQ(start.kind, Kind::userManager);
    EXPECT_EQ(start.unitFile, (home / ".local/share/systemd/user/quillbridge-microphone.service").string());
}

}  // namespace
}  // namespace quillbridge
