/*
 * Tests how the host's display name is found. Parsing machine-info text takes the last
 * PRETTY_HOSTNAME, trims surrounding whitespace, removes single or double quotes and undoes
 * escaped quotes, and gives nothing when the key is absent. `read` falls back from that file to
 * the host name when the value is blank or the file is missing.
 */
#include "platform/linux/dbus/HostDisplayNameReader.hpp"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ScopedEnvironment.hpp"

namespace quillbridge {
namespace {

TEST(HostDisplayNameReaderTest, ReadsPrettyHostnameFromMachineInfo) {
    struct Case {
        std::string text;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases{
        {"PRETTY_HOSTNAME=Studio\n", "Studio"},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's Desk\"\nDEPLOYMENT=x\n", "Ada's Desk"},
        {"PRETTY_HOSTNAME='Quoted Name'", "Quoted Name"},
        {"PRETTY_HOSTNAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
        {"PRETTY_HOSTNAME=First\nPRETTY_HOSTNAME=Second\n", "Second"},
        {"  PRETTY_HOSTNAME=Indented  \r\n", "Indented"},
        {"ICON_NAME=computer\n", std::nullopt},
        {"", std::nullopt},
        {"PRETTY_HOSTNAME=\n", ""},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(HostDisplayNameReader::prettyHostnameFromMachineInfo(testCase.text), testCase.expected)
            << testCase.text;
    }
}

TEST(HostDisplayNameReaderTest, FallsBackFromMachineInfoToTheHostName) {
    // A system bus that is not there: no hostnamed answers, so the file and then the host name decide,
    // whatever runs on this machine's own system bus.
    const std::string path = ::testing::TempDir() + "machine-info-test";
    const std::string noBus = "unix:path=" + ::testing::TempDir() + "no-system-bus";
    ScopedEnvironment systemBus("DBUS_SYSTEM_BUS_ADDRESS", noBus.c_str());
    {
        std::ofstream file(path);
        file << "PRETTY_HOSTNAME=\"From File\"\n";
    }
    EXPECT_EQ(HostDisplayNameReader::read(path), "From File");
    {
        std::ofstream file(path);
        // Quotes holding only spaces count as no name, so `read` must fall back to the host name.
        file << "PRETTY_HOSTNAME=\"  \"\n";
    }
    char hostName[HOST_NAME_MAX + 1] = {};
    // The buffer starts zeroed and is passed one byte short, so the name stays terminated even if
    // it is truncated.
    ASSERT_EQ(::gethostname(hostName, sizeof hostName - 1), 0);
    EXPECT_EQ(HostDisplayNameReader::read(path), hostName);
    // A missing file falls back to the host name in the same way.
    EXPECT_EQ(HostDisplayNameReader::read(path + ".missing"), hostName);
    std::remove(path.c_str());
}

}  // namespace
}  // namespace quillbridge
