/*
 * Tests SystemMicrophoneInstaller against a temporary folder tree per test: carry() writes the
 * metadata and package into the resources folder, install() writes the Info.plist the installer
 * reads from the installed driver, and lambdas report whether the program is loaded, record
 * launched commands and answer how the program starts. Time moves only through a ManualClock
 * advanced one second at a time while the asio context is polled, so package watches run
 * deterministically. The installer is created lazily on first use, so a test sets fields such as
 * the install prefix first and resets it to make a new one. A last fixture points the installer at
 * trees a real install produced, supplied through environment variables.
 */
#include "app/SystemMicrophoneInstaller.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "core/ManualClock.hpp"

namespace quillbridge {
namespace {

using Installation = SystemMicrophoneInstallerModel::InstallationState;
using Package = SystemMicrophoneInstallerModel::Package;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Builds a property list with the identifier and build version, plus a short version when given;
// with a short version the installer reports both, as "1.2 (34)".
std::string propertyList(const std::string& identifier, const std::string& version,
                         std::optional<std::string> shortVersion = std::nullopt) {
    std::string text = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>)" +
                       identifier + "</string>\n<key>CFBundleVersion</key><string>" + version + "</string>\n";
    if (shortVersion) {
        text += "<key>CFBundleShortVersionString</key><string>" + *shortVersion + "</string>\n";
    }
    return text + "</dict></plist>\n";
}

// The identifier the installer expects; metadata or Info.plist with any other identifier is
// treated as foreign.
const std::string ours(SystemMicrophoneInstaller::expectedBundleIdentifier);

class SystemMicrophoneInstallerTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id and test name make the folder unique per test, so runs in parallel or one
        // after another do not share files.
        root_ =
            fs::temp_directory_path() / ("quillbridge-installer-test." + std::to_string(::getpid()) + "." +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(resources());
    }
    void TearDown() override {
        // The installer goes first so a cancelled watch's completion can run in the poll while the
        // tree still exists; only then is the tree removed.
        installer_.reset();
        // A watch still running when the installer went is cancelled: let it end.
        context_.poll();
        fs::remove_all(root_);
    }

    fs::path resources() const { return root_ / "share" / "SystemMicrophone"; }
    fs::path installed() const { return root_ / "installed" / "QuillbridgeMicrophone.driver"; }
    static void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        // The unnamed stream closes at the end of the statement, so the file is complete before
        // the installer reads it.
        std::ofstream(path, std::ios::binary) << text;
    }
    void carry(const std::string& identifier, const std::string& version) {
        write(resources() / SystemMicrophoneInstaller::metadataFileName, propertyList(identifier, version));
        // With this file and ours as identifier the resources count as present; the identifier
        // alone decides that, as the second test shows.
        write(resources() / SystemMicrophoneInstaller::installPackageFileName, "!<arch>\n");
    }
    void install(const std::string& text) { write(installed() / "Contents" / "Info.plist", text); }

    SystemMicrophoneInstaller& installer() {
        if (!installer_) {
            // Arguments in order: executor, clock, resources folder, installed driver path, loaded
            // query, command launcher, helper path, null, install prefix and program-start query;
            // the lambdas read the fixture fields at call time, so tests change them between
            // calls.
            installer_ = SystemMicrophoneInstaller::create(
                {context_.get_executor(), clock_, resources(), installed(), [this] { return loaded_; },
                 [this](const std::vector<std::string>& command) {
                     launched_.push_back(command);
                     return launchSucceeds_;
                 },
                 "/usr/lib/quillbridge/quillbridge-update-helper", nullptr, installPrefix_,
                 [this] {
                     ++programStartQuestions_;
                     return programStart_;
                 }});
            // Counts every change notification, which tests compare before and after an action.
            installer_->addObserver([this] { ++notifications_; });
        }
        return *installer_;
    }
    // Moves time forward in one-second steps, running what fell due.
    void advance(std::chrono::seconds duration) {
        // Whole-second steps fire each due timer at its own second rather than all at once after
        // one jump; advance(3s) polls three times.
        for (auto step = 0s; step < duration; step += 1s) {
            clock_->advance(1s);
            context_.poll();
        }
    }

    fs::path root_;
    asio::io_context context_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    bool loaded_ = false;
    bool launchSucceeds_ = true;
    fs::path installPrefix_ = "/usr";
    SystemMicrophoneInstallerModel::ProgramStart programStart_;
    int programStartQuestions_ = 0;
    int notifications_ = 0;
    std::vector<std::vector<std::string>> launched_;
    std::shared_ptr<SystemMicrophoneInstaller> installer_;
};

TEST_F(SystemMicrophoneInstallerTest, InstalledVersionAgainstTheCarriedOne) {
    struct Case {
        const char* installedVersion;
        const char* carriedVersion;
        Installation state;
    };
    // Components compare as numbers, not text: "1.10" beats "1.9", "007" equals "7", and "1.2.0"
    // counts as newer than "1.2" through its extra component.
    const Case cases[] = {{"9", "10", Installation::updateAvailable},
                          {"10", "9", Installation::newerVersionInstalled},
                          {"1.10", "1.9", Installation::newerVersionInstalled},
                          {"1.9", "1.10", Installation::updateAvailable},
                          {"1.2", "1.2", Installation::installed},
                          {"1.2", "1.2.0", Installation::updateAvailable},
                          {"007", "7", Installation::installed}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(std::string(testCase.installedVersion) + " vs " + testCase.carriedVersion);
        carry(ours, testCase.carriedVersion);
        install(propertyList(ours, testCase.installedVersion));
        // A loaded program means no restart is recommended, whatever the state.
        loaded_ = true;
        installer().refreshState();
        EXPECT_TRUE(installer().hasInstallerResources());
        EXPECT_EQ(installer().state(), testCase.state);
        EXPECT_EQ(installer().installedVersion(), testCase.installedVersion);
        EXPECT_FALSE(installer().restartIsRecommended());
    }
}

TEST_F(SystemMicrophoneInstallerTest, ResourcesAndInstallationsThatDoNotCount) {
    // No resources: the group hides, the state still follows the disk.
    install(propertyList(ours, "34", "1.2"));
    installer().refreshState();
    EXPECT_FALSE(installer().hasInstallerResources());
    EXPECT_EQ(installer().state(), Installation::installed);
    EXPECT_EQ(installer().installedVersion(), "1.2 (34)");
    // `loaded_` is false by default, so an installed driver that is not running recommends a
    // restart.
    EXPECT_TRUE(installer().restartIsRecommended()) << "on disk but not running";

    // Metadata of another identifier: no resources, and any installed version counts as installed.
    carry("com.example.other", "99");
    installer().refreshState();
    EXPECT_FALSE(installer().hasInstallerResources());
    EXPECT_EQ(installer().state(), Installation::installed);

    struct Case {
        const char* name;
        std::string infoPlist;
    };
    // Each of these makes the installation invalid, reports no version and never recommends a
    // restart, even with the program loaded.
    const Case invalid[] = {{"empty build version", propertyList(ours, "")},
                            {"foreign identifier", propertyList("com.example.other", "1")},
                            {"not a property list", "garbage"},
                            {"not a dictionary", "<plist version=\"1.0\"><array/></plist>"}};
    // Resources valid again, so only the installed file decides the state in the loop.
    carry(ours, "1");
    for (const auto& testCase : invalid) {
        SCOPED_TRACE(testCase.name);
        install(testCase.infoPlist);
        loaded_ = true;
        installer().refreshState();
        EXPECT_EQ(installer().state(), Installation::invalidInstallation);
        EXPECT_EQ(installer().installedVersion(), std::nullopt);
        EXPECT_FALSE(installer().restartIsRecommended());
    }

    // Removed from disk while the program still runs.
    fs::remove_all(installed());
    // Gone from disk while `loaded_` is still true, so a restart is recommended.
    installer().refreshState();
    EXPECT_EQ(installer().state(), Installation::notInstalled);
    EXPECT_TRUE(installer().restartIsRecommended());
}

TEST_F(SystemMicrophoneInstallerTest, OpeningPackagesAndTheirLaunchErrors) {
    // Nothing carried yet: the missing package is reported and no command is launched.
    installer().openInstallerPackage(Package::install);
    EXPECT_EQ(installer().launchErrorMessage(),
              "The installer package is missing from this copy of Quillbridge Host.");
    EXPECT_TRUE(launched_.empty());

    carry(ours, "2");
    launchSucceeds_ = false;
    // The launcher is still called and recorded when it fails, so the first entry checked below is
    // this failed install.
    installer().openInstallerPackage(Package::install);
    EXPECT_EQ(installer().launchErrorMessage(), "pkexec could not be started to open the installer package.");

    launchSucceeds_ = true;
    installer().openInstallerPackage(Package::remove);
    EXPECT_EQ(installer().launchErrorMessage(), std::nullopt);
    ASSERT_EQ(launched_.size(), 2u);
    // The helper takes the carried package from where it was built to find it, never from the command line.
    EXPECT_EQ(launched_[0],
              (std::vector<std::string>{"pkexec", "/usr/lib/quillbridge/quillbridge-update-helper",
                                        "install-microphone"}));
    EXPECT_EQ(launched_[1],
              (std::vector<std::string>{"pkexec", "/usr/lib/quillbridge/quillbridge-update-helper",
                                        "remove-microphone"}));
}

// Prefixes are compared after normalising: "/usr/", "/usr/./" and "/usr/lib/.." all count as
// "/usr", while "/usr/local" and an empty prefix do not.
TEST_F(SystemMicrophoneInstallerTest, OnlyACopyInUsrRunsThePackageTool) {
    carry(ours, "2");
    struct Case {
        const char* prefix;
        bool packageTool;
    };
    const Case cases[] = {{"/usr", true},
                          {"/usr/", true},
                          {"/usr/./", true},
                          {"/usr/local", false},
                          {"/usr/lib/..", true},
                          {"/home/ada/.local", false},
                          {"/opt/quillbridge", false},
                          {"", false}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.prefix);
        // A fresh installer per case, because the prefix is passed in only at creation.
        installer_.reset();
        launched_.clear();
        installPrefix_ = testCase.prefix;
        for (const auto package : {Package::install, Package::remove}) {
            installer().openInstallerPackage(package);
        }
        if (testCase.packageTool) {
            EXPECT_EQ(launched_.size(), 2u);
            EXPECT_EQ(installer().ownInstallPrefix(), std::nullopt);
            EXPECT_EQ(installer().launchErrorMessage(), std::nullopt);
        } else {
            EXPECT_TRUE(launched_.empty()) << "no pkexec, no package tool at all";
            // The prefix is reported back exactly as given, not normalised.
            EXPECT_EQ(installer().ownInstallPrefix(), testCase.prefix);
            EXPECT_EQ(
                installer().launchErrorMessage(),
                "This copy of Quillbridge Host installs and removes the virtual microphone with itself.");
            // Refused before launching, so no watch was started either.
            EXPECT_EQ(clock_->pendingSleeperCount(), 0u) << "nothing to watch";
        }
    }
}

TEST_F(SystemMicrophoneInstallerTest, HowTheProgramStartsIsAskedWithEachProbe) {
    using Start = SystemMicrophoneInstallerModel::ProgramStart;
    carry(ours, "2");
    install(propertyList(ours, "2"));
    installer().refreshState();
    // A default-constructed value is what the installer reports before the query says anything
    // else.
    EXPECT_EQ(installer().programStart(), Start{}) << "through the user manager until told otherwise";
    EXPECT_TRUE(installer().restartIsRecommended());

    // Kind, program path and service file path, in that order.
    programStart_ = {Start::Kind::byHand, "/usr/bin/quillbridge-microphone",
                     "/usr/lib/systemd/user/x.service"};
    const int notificationsBefore = notifications_;
    const int questionsBefore = programStartQuestions_;
    installer().refreshState();
    EXPECT_EQ(installer().programStart(), programStart_);
    // Exactly one question per refresh.
    EXPECT_EQ(programStartQuestions_, questionsBefore + 1);
    EXPECT_GT(notifications_, notificationsBefore) << "the menu hears of the change";

    // Each refresh of the package watch asks again: a manager that starts later is noticed.
    installer().openInstallerPackage(Package::install);
    programStart_ = {};
    advance(2s);
    EXPECT_EQ(installer().programStart(), Start{});
}

TEST_F(SystemMicrophoneInstallerTest, TheWatchConfirmsAnInstallationAfterFiveSeconds) {
    carry(ours, "2");
    installer().refreshState();
    installer().openInstallerPackage(Package::install);
    // Three seconds of watching with nothing installed leave the state unchanged.
    advance(3s);
    EXPECT_EQ(installer().state(), Installation::notInstalled);

    install(propertyList(ours, "2"));
    // The watch's next refresh sees the file, one second after it appears.
    advance(1s);
    EXPECT_EQ(installer().state(), Installation::installed);
    EXPECT_TRUE(installer().restartIsRecommended()) << "each refresh reads the running program";
    loaded_ = true;
    // Five more seconds confirm the installation; with the program now loaded no restart is
    // recommended, and the watch ends there.
    advance(5s);
    EXPECT_FALSE(installer().restartIsRecommended()) << "confirmed, and the program runs";

    // The watch has ended: a later change is not noticed until someone refreshes.
    fs::remove_all(installed());
    advance(10s);
    EXPECT_EQ(installer().state(), Installation::installed);
}

TEST_F(SystemMicrophoneInstallerTest, OnlyTheLatestWatchRunsAndAWatchGivesUpAfterTenMinutes) {
    carry(ours, "2");
    install(propertyList(ours, "2"));
    loaded_ = true;
    // The second opening cancels the first watch; the poll delivers that cancellation, leaving one
    // sleeper.
    installer().openInstallerPackage(Package::remove);
    installer().openInstallerPackage(Package::remove);
    context_.poll();
    EXPECT_EQ(clock_->pendingSleeperCount(), 1u) << "the first watch was cancelled";

    // 600 seconds, the ten-minute deadline, end the watch even though nothing changed.
    advance(600s);
    EXPECT_EQ(clock_->pendingSleeperCount(), 0u) << "the watch ended at its deadline";
    fs::remove_all(installed());
    const int notificationsBefore = notifications_;
    advance(5s);
    EXPECT_EQ(installer().state(), Installation::installed) << "nothing changes after the deadline";
    EXPECT_EQ(notifications_, notificationsBefore);
}

TEST(SystemMicrophoneInstallerVersions, NumericComparison) {
    using Installer = SystemMicrophoneInstaller;
    // Digit runs compare by value with leading zeros ignored; a trailing letter makes "1.2a"
    // newer, and letters compare among themselves.
    EXPECT_TRUE(Installer::compareVersions("9", "10") < 0);
    EXPECT_TRUE(Installer::compareVersions("1.10", "1.9") > 0);
    EXPECT_TRUE(Installer::compareVersions("1.02", "1.2") == 0);
    EXPECT_TRUE(Installer::compareVersions("1.2", "1.2a") < 0);
    EXPECT_TRUE(Installer::compareVersions("b", "a") > 0);
    // Both runs exceed 64-bit range, so the comparison cannot rely on converting them to integers.
    EXPECT_TRUE(Installer::compareVersions("99999999999999999999998", "99999999999999999999999") < 0)
        << "runs longer than any integer type";
}

// The installer against the host as `cmake --install` lays it out (installed-microphone-resources-test.sh
// installs the build into temporary folders and names them here): the host's files alone, and everything the
// build installs, the microphone program and its property list included.
class InstalledHostTreeTest : public testing::Test {
protected:
    static std::optional<fs::path> tree(const char* variable) {
        const char* path = std::getenv(variable);
        // Unset and empty variables both count as absent, so the test skips instead of using an
        // empty path.
        return path != nullptr && *path != '\0' ? std::optional<fs::path>(path) : std::nullopt;
    }

    // The tree installed for the prefix (under a temporary root).
    std::shared_ptr<SystemMicrophoneInstaller> installerOf(const fs::path& tree, const fs::path& prefix) {
        // The installed tree keeps the microphone resources and the driver under
        // share/quillbridge, and the helper under lib/quillbridge.
        const auto share = tree / "share" / "quillbridge";
        // A fresh clock, a program that is never loaded, a launcher that always succeeds and an
        // empty program-start query.
        return SystemMicrophoneInstaller::create({context_.get_executor(),
                                                  std::make_shared<ManualClock>(),
                                                  share / "SystemMicrophone",
                                                  share / "QuillbridgeMicrophone.driver",
                                                  [] { return false; },
                                                  [this](const std::vector<std::string>& command) {
                                                      launched_.push_back(command);
                                                      return true;
                                                  },
                                                  tree / "lib" / "quillbridge" / "quillbridge-update-helper",
                                                  nullptr,
                                                  prefix,
                                                  {}});
    }

    asio::io_context context_;
    std::vector<std::vector<std::string>> launched_;
};

TEST_F(InstalledHostTreeTest, TheInstalledHostCarriesTheMicrophonesPackage) {
    const auto hostOnly = tree("QUILLBRIDGE_TEST_HOST_ONLY_TREE");
    const auto everything = tree("QUILLBRIDGE_TEST_FULL_TREE");
    const auto prefix = tree("QUILLBRIDGE_TEST_INSTALL_PREFIX");
    // All three variables come from the script; without any one of them nothing can be checked.
    if (!hostOnly || !everything || !prefix) {
        GTEST_SKIP() << "run through installed-microphone-resources-test.sh";
    }
    struct Case {
        const char* name;
        fs::path prefix;
        Installation state;
        bool hasInstalledVersion;
    };
    // The host-only tree carries the package but no installed driver; the full tree also has the
    // driver with its property list.
    const Case cases[] = {{"the host's package alone", *hostOnly, Installation::notInstalled, false},
                          {"everything the build installs", *everything, Installation::installed, true}};
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        launched_.clear();
        auto installer = installerOf(testCase.prefix, *prefix);
        installer->refreshState();
        EXPECT_TRUE(installer->hasInstallerResources())
            << "the menu window shows the Virtual Microphone section";
        EXPECT_EQ(installer->state(), testCase.state);
        EXPECT_EQ(installer->installedVersion().has_value(), testCase.hasInstalledVersion);
        EXPECT_FALSE(installer->launchErrorMessage());

        installer->openInstallerPackage(Package::install);
        const auto helper = testCase.prefix / "lib" / "quillbridge" / "quillbridge-update-helper";
        EXPECT_TRUE(fs::is_regular_file(helper)) << "the installed tree carries the helper";
        // The same prefix decides for both trees whether pkexec runs the tree's own helper or
        // nothing is launched.
        if (SystemMicrophoneInstaller::isPackageInstallPrefix(*prefix)) {
            EXPECT_FALSE(installer->launchErrorMessage());
            ASSERT_EQ(launched_.size(), 1u);
            EXPECT_EQ(launched_[0],
                      (std::vector<std::string>{"pkexec", helper.string(), "install-microphone"}));
        } else {
            // A copy for another prefix installed the microphone with itself: no package tool runs.
            EXPECT_TRUE(launched_.empty());
            // The reported prefix matches the variable's path as a string.
            EXPECT_EQ(installer->ownInstallPrefix(), prefix->string());
        }
    }
}

}  // namespace
}  // namespace quillbridge
