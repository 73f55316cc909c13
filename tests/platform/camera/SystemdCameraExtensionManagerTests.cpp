// Activating the camera program on a private session bus (tests/support/run-desktop-services.sh
// --session-bus): first with no user manager there (the program runs as a child of the host), then against
// python3-dbusmock's systemd template; and with a real systemd user manager (--systemd-user), the program's
// own unit file installed where a home prefix puts it.

#include "platform/linux/camera/SystemdCameraExtensionManager.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "support/camera_extension/CameraTestChildProcess.hpp"
#include "virtual_devices/CameraDeviceIdentifiers.hpp"

namespace quillbridge {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Records what each callback was given. Properties, finish and failure all set answeredID, so
// awaitAnswer can tell when one particular request has been answered. A replacement question is
// always answered with replace; the counts of replacement questions and approvals let a test check
// that neither was asked.
class RecordingDelegate final : public CameraExtensionRequestDelegate {
public:
    CameraExtensionReplacementAction actionForReplacingExtension(CameraExtensionRequestID,
                                                                 const CameraExtensionProperties&,
                                                                 const CameraExtensionProperties&) override {
        ++replacementQuestions;
        return CameraExtensionReplacementAction::replace;
    }
    void requestNeedsUserApproval(CameraExtensionRequestID) override { ++approvals; }
    void requestFoundProperties(CameraExtensionRequestID id,
                                const std::vector<CameraExtensionProperties>& found) override {
        answeredID = id;
        properties = found;
    }
    void requestDidFinish(CameraExtensionRequestID id, CameraExtensionActivationResult result) override {
        answeredID = id;
        finished = result;
    }
    void requestDidFail(CameraExtensionRequestID id, const CameraExtensionRequestError& error) override {
        answeredID = id;
        failure = error;
    }

    int replacementQuestions = 0;
    int approvals = 0;
    std::optional<CameraExtensionRequestID> answeredID;
    std::optional<std::vector<CameraExtensionProperties>> properties;
    std::optional<CameraExtensionActivationResult> finished;
    std::optional<CameraExtensionRequestError> failure;
};

// Runs the command through the shell and returns everything it wrote to standard output; when
// popen fails, the result is empty, and the exit status is never looked at. Callers add "2>&1"
// where error text has to be seen.
std::string outputOf(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t count; (count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
            output.append(buffer, count);
        ::pclose(pipe);
    }
    return output;
}

// Calls a method of dbusmock's control interface on the mocked systemd manager object. The
// arguments are pasted into the shell command as they are, so callers quote them themselves.
std::string gdbusMock(const std::string& method, const std::string& arguments) {
    return outputOf(
        "gdbus call --session --dest org.freedesktop.systemd1 --object-path /org/freedesktop/systemd1 "
        "--method org.freedesktop.DBus.Mock." +
        method + " " + arguments + " 2>&1");
}

// Polls every 20 ms. done is checked before each deadline test, so it gets at least one check even
// with a zero timeout, and a late success is still seen once more before the function gives up.
template <class Predicate>
bool waitUntil(std::chrono::milliseconds timeout, Predicate done) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Whether the process ignores the signal (its SigIgn mask in /proc).
bool ignoresSignal(pid_t pid, int signal) {
    // The SigIgn line holds a hex mask in which bit signal-1 marks an ignored signal; for SIGPIPE
    // (13), that is bit 12. substr(7) drops "SigIgn:", and stoull skips the tab that follows it.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigIgn:", 0) == 0)
            return ((std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1) != 0;
    }
    // Reached when the process is gone or its status cannot be read: the test fails and the signal
    // counts as not ignored.
    ADD_FAILURE() << "no SigIgn line for process " << pid;
    return false;
}

// Like gdbusMock, but aimed at the object the mock holds for the camera's unit, at the path this
// helper names, so properties such as ActiveState can be set on it.
std::string gdbusUnit(const std::string& method, const std::string& arguments) {
    return outputOf(
        "gdbus call --session --dest org.freedesktop.systemd1 --object-path "
        "/org/freedesktop/systemd1/unit/quillbridge_camera_extension_service "
        "--method org.freedesktop.DBus.Mock." +
        method + " " + arguments + " 2>&1");
}

class SystemdCameraExtensionManagerTest : public ::testing::Test {
protected:
    // Skips unless the session-bus script has set its variable. The directory, XDG_RUNTIME_DIR or
    // /tmp, holds the scripts, process-id files and mock logs.
    void SetUp() override {
        if (std::getenv("QUILLBRIDGE_TEST_CAMERA_ACTIVATION") == nullptr)
            GTEST_SKIP()
                << "needs the private session bus of tests/support/run-desktop-services.sh --session-bus";
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        directory = std::string(runtime != nullptr ? runtime : "/tmp");
    }

    // Runs the main actor until the delegate has its answer.
    bool awaitAnswer(RecordingDelegate& delegate, CameraExtensionRequestID id) {
        // An io_context that has run out of work stays stopped, and poll on a stopped context
        // returns at once, so restart comes before each poll. Every 20 ms round runs the handlers
        // that are ready, for up to 20 s.
        return waitUntil(20s, [&] {
            context.restart();
            context.poll();
            return delegate.answeredID == id;
        });
    }

    // python3-dbusmock's systemd template with the camera's unit and the manager calls the template lacks.
    std::unique_ptr<CameraTestChildProcess> startUserManagerMock() {
        // The mock runs as a child process and logs to a file; it is ready once introspecting the
        // manager object shows StartUnit.
        auto mock = std::make_unique<CameraTestChildProcess>(
            "/usr/bin/python3",
            std::vector<std::string>{"-m", "dbusmock", "--session", "--template", "systemd"},
            directory + "/systemd-mock.log");
        const bool started = waitUntil(20s, [] {
            return outputOf(
                       "gdbus introspect --session --dest org.freedesktop.systemd1 --object-path "
                       "/org/freedesktop/systemd1 2>/dev/null")
                       .find("StartUnit") != std::string::npos;
        });
        // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
        // that return void; on failure, the mock's log goes into the message.
        EXPECT_TRUE(started) << mock->log();
        gdbusMock("AddMockUnit", "'" + std::string(CameraDeviceIdentifiers::extensionUserUnitName) + "'");
        // LoadUnit gives back the object path the mock registered for the unit, Reload does
        // nothing, and NeedDaemonReload starts out false, so an activation only reloads if a test
        // changes that.
        gdbusMock("AddMethod", "org.freedesktop.systemd1.Manager LoadUnit s o 'ret = self.units[args[0]]'");
        gdbusMock("AddMethod", "org.freedesktop.systemd1.Manager Reload '' '' ''");
        gdbusUnit("AddProperty", "org.freedesktop.systemd1.Unit NeedDaemonReload '<false>'");
        return mock;
    }

    asio::io_context context;
    std::string directory;
};

// No systemd manager has a name on this private bus, so activation has to fall back to running the
// program as a child.
TEST_F(SystemdCameraExtensionManagerTest, WithoutAUserManagerTheProgramRunsAsAChildAndIsRestarted) {
    // A stand-in for the program: it notes its process id and waits.
    const std::string pids = directory + "/camera-child-pids";
    const std::string program = directory + "/camera-child.sh";
    // Start from an empty process-id file: each start of the script adds one line, so the line
    // count is the number of starts.
    std::remove(pids.c_str());
    {
        std::ofstream script(program);
        // exec keeps the process id, so the id written is that of the sleeping process the manager
        // later sees.
        script << "#!/bin/sh\necho $$ >> " << pids << "\nexec sleep 600\n";
    }
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    auto readPids = [&] {
        std::ifstream file(pids);
        std::vector<pid_t> found;
        for (pid_t pid; file >> pid;)
            found.push_back(pid);
        return found;
    };

    // The host ignores SIGPIPE; its child is not to inherit that.
    struct sigaction previousPipeAction {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previousPipeAction);
    // Stays -1 unless the restart is seen; it is read after the manager's scope has ended.
    pid_t child = -1;
    {
        auto delegate = std::make_shared<RecordingDelegate>();
        // Scoped so that the manager is destroyed before the checks on its child below.
        SystemdCameraExtensionManager manager(context.get_executor(), program);
        const auto id = manager.submitActivationRequest(delegate);
        ASSERT_TRUE(awaitAnswer(*delegate, id));
        EXPECT_EQ(delegate->finished, CameraExtensionActivationResult::completed)
            << (delegate->failure ? delegate->failure->description : "");
        // Waits until the script has written its own process id.
        ASSERT_TRUE(waitUntil(10s, [&] { return readPids().size() == 1; }));
        // In a process group of its own: a signal to the host's group (the terminal's hang-up, Ctrl+C)
        // reaches the host alone, which ends the child in order.
        EXPECT_EQ(::getpgid(readPids().front()), readPids().front());
        EXPECT_NE(::getpgid(readPids().front()), ::getpgrp());
        EXPECT_FALSE(ignoresSignal(readPids().front(), SIGPIPE));

        const auto propertiesID = manager.submitPropertiesRequest(delegate);
        ASSERT_TRUE(awaitAnswer(*delegate, propertiesID));
        ASSERT_TRUE(delegate->properties);
        ASSERT_EQ(delegate->properties->size(), 1u);
        EXPECT_TRUE(delegate->properties->front().isEnabled);

        // A second activation starts no second child.
        const auto again = manager.submitActivationRequest(delegate);
        ASSERT_TRUE(awaitAnswer(*delegate, again));

        // The program ends: it is started again.
        ASSERT_EQ(::kill(readPids().front(), SIGKILL), 0);
        ASSERT_TRUE(waitUntil(10s, [&] { return readPids().size() == 2; }));
        child = readPids().back();
        // The manager's own record of its child catches up with the new process.
        ASSERT_TRUE(waitUntil(5s, [&] { return manager.childProcessID() == child; }));
        EXPECT_EQ(delegate->replacementQuestions + delegate->approvals, 0);
    }
    ::sigaction(SIGPIPE, &previousPipeAction, nullptr);
    // The manager went: so did its child, which is not started again.
    EXPECT_NE(::kill(child, 0), 0);
    // Gives a restart time to happen if one were coming; the count has to stay at two.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(readPids().size(), 2u);
}

// The program path does not exist, so a completed activation with no child shows that the unit was
// started through the manager.
TEST_F(SystemdCameraExtensionManagerTest, TheUserManagerEnablesAndStartsTheUnit) {
    CameraTestChildProcess mock("/usr/bin/python3", {"-m", "dbusmock", "--session", "--template", "systemd"},
                                directory + "/systemd-mock.log");
    ASSERT_TRUE(waitUntil(20s, [] {
        return outputOf(
                   "gdbus introspect --session --dest org.freedesktop.systemd1 --object-path "
                   "/org/freedesktop/systemd1 2>/dev/null")
                   .find("StartUnit") != std::string::npos;
    })) << mock.log();
    const std::string unit(CameraDeviceIdentifiers::extensionUserUnitName);
    gdbusMock("AddMockUnit", "'" + unit + "'");
    // EnableUnitFiles answers that the unit carries install information and that nothing changed
    // on disk.
    gdbusMock("AddMethod",
              "org.freedesktop.systemd1.Manager EnableUnitFiles asbb 'ba(sss)' 'ret = (True, [])'");
    gdbusMock("AddMethod", "org.freedesktop.systemd1.Manager Reload '' '' ''");
    gdbusMock("AddMethod", "org.freedesktop.systemd1.Manager GetUnitFileState s s 'ret = \"enabled\"'");
    gdbusMock("AddMethod", "org.freedesktop.systemd1.Manager LoadUnit s o 'ret = self.units[args[0]]'");

    auto delegate = std::make_shared<RecordingDelegate>();
    SystemdCameraExtensionManager manager(context.get_executor(), "/nonexistent/program");
    const auto id = manager.submitActivationRequest(delegate);
    ASSERT_TRUE(awaitAnswer(*delegate, id));
    EXPECT_EQ(delegate->finished, CameraExtensionActivationResult::completed);
    EXPECT_FALSE(delegate->failure);
    EXPECT_FALSE(manager.isRunningChild());

    // GetCalls lists the calls the mock recorded, including StartUnit for the unit in "replace"
    // mode.
    const std::string calls = gdbusMock("GetCalls", "");
    EXPECT_THAT(calls, HasSubstr("EnableUnitFiles"));
    EXPECT_THAT(calls, HasSubstr("'" + unit + "'"));
    EXPECT_THAT(calls, HasSubstr("'StartUnit', [<'" + unit + "'>, <'replace'>]"));

    const auto propertiesID = manager.submitPropertiesRequest(delegate);
    ASSERT_TRUE(awaitAnswer(*delegate, propertiesID));
    ASSERT_TRUE(delegate->properties);
    ASSERT_EQ(delegate->properties->size(), 1u);
    EXPECT_TRUE(delegate->properties->front().isEnabled);

    // A failure of the manager is reported with its text.
    gdbusMock("AddMethod",
              "org.freedesktop.systemd1.Manager StartUnit ss o "
              "'raise dbus.exceptions.DBusException(\"Unit is masked.\", "
              "name=\"org.freedesktop.systemd1.UnitMasked\")'");
    const auto failing = manager.submitActivationRequest(delegate);
    ASSERT_TRUE(awaitAnswer(*delegate, failing));
    ASSERT_TRUE(delegate->failure);
    EXPECT_THAT(delegate->failure->description, HasSubstr("Unit is masked."));
    EXPECT_FALSE(delegate->failure->isSystemExtensionDomain);

    mock.stop(SIGTERM);
}

// Each case pairs the unit file's state with the unit's ActiveState. Enabled, enabled-runtime,
// static and linked count as available, and so does disabled while the unit is active. Masked
// never counts, and neither does an unknown file while inactive.
TEST_F(SystemdCameraExtensionManagerTest, UnitStatesCountAsSystemdMeansThem) {
    auto mock = startUserManagerMock();
    struct Case {
        // The unit file's state; empty: the manager knows no such unit file.
        std::string fileState;
        std::string activeState;
        bool isAvailable;
    };
    const std::vector<Case> cases = {
        {"enabled", "inactive", true},
        {"enabled-runtime", "inactive", true},
        // A unit without an [Install] section, also after EnableUnitFiles.
        {"static", "inactive", true},
        {"linked", "inactive", true},
        {"disabled", "active", true},
        {"disabled", "inactive", false},
        {"masked", "inactive", false},
        {"masked", "active", false},
        {"", "inactive", false},
    };
    auto delegate = std::make_shared<RecordingDelegate>();
    SystemdCameraExtensionManager manager(context.get_executor(), "/nonexistent/program");
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.fileState + "/" + entry.activeState);
        // Each case defines GetUnitFileState afresh: an empty state makes it raise FileNotFound,
        // any other state is returned as it is.
        gdbusMock("AddMethod",
                  entry.fileState.empty()
                      ? std::string("org.freedesktop.systemd1.Manager GetUnitFileState s s "
                                    "'raise dbus.exceptions.DBusException(\"No such file or directory\", "
                                    "name=\"org.freedesktop.DBus.Error.FileNotFound\")'")
                      : "org.freedesktop.systemd1.Manager GetUnitFileState s s 'ret = \"" + entry.fileState +
                            "\"'");
        gdbusUnit("UpdateProperties",
                  "org.freedesktop.systemd1.Unit \"{'ActiveState': <'" + entry.activeState + "'>}\"");
        // Cleared so that the answer from the previous case cannot satisfy this case's checks.
        delegate->properties.reset();
        const auto id = manager.submitPropertiesRequest(delegate);
        ASSERT_TRUE(awaitAnswer(*delegate, id));
        // gtest only evaluates the streamed message when the check fails, so failure is only
        // dereferenced when it holds a value.
        EXPECT_FALSE(delegate->failure) << delegate->failure->description;
        ASSERT_TRUE(delegate->properties);
        ASSERT_EQ(delegate->properties->size(), 1u);
        EXPECT_EQ(delegate->properties->front().isEnabled, entry.isAvailable);
    }
    EXPECT_FALSE(manager.isRunningChild());
    mock->stop(SIGTERM);
}

// Worked through: a reload is expected only when EnableUnitFiles reports a change, as in the
// symlink row, or when the unit reports NeedDaemonReload; the first two rows have neither.
TEST_F(SystemdCameraExtensionManagerTest, TheManagerReloadsOnlyAfterAUnitFileChanged) {
    auto mock = startUserManagerMock();
    struct Case {
        std::string name;
        // What EnableUnitFiles answers.
        std::string enableAnswer;
        bool needsDaemonReload;
        bool expectsReload;
    };
    const std::vector<Case> cases = {
        {"a static unit, unchanged", "(False, [])", false, false},
        {"an enabled unit, unchanged", "(True, [])", false, false},
        {"a new link", "(True, [(\"symlink\", \"/a\", \"/b\")])", false, true},
        {"the unit file changed on disk", "(False, [])", true, true},
    };
    const std::string unit(CameraDeviceIdentifiers::extensionUserUnitName);
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.name);
        gdbusMock("AddMethod", "org.freedesktop.systemd1.Manager EnableUnitFiles asbb 'ba(sss)' 'ret = " +
                                   entry.enableAnswer + "'");
        gdbusUnit("UpdateProperties", std::string("org.freedesktop.systemd1.Unit \"{'NeedDaemonReload': <") +
                                          (entry.needsDaemonReload ? "true" : "false") + ">}\"");
        // Clearing the recorded calls makes GetCalls show only this case's activation.
        gdbusMock("ClearCalls", "");
        auto delegate = std::make_shared<RecordingDelegate>();
        // A new manager for each case, so nothing learned in an earlier case carries over.
        SystemdCameraExtensionManager manager(context.get_executor(), "/nonexistent/program");
        const auto id = manager.submitActivationRequest(delegate);
        ASSERT_TRUE(awaitAnswer(*delegate, id));
        EXPECT_EQ(delegate->finished, CameraExtensionActivationResult::completed)
            << (delegate->failure ? delegate->failure->description : "");
        const std::string calls = gdbusMock("GetCalls", "");
        // Quoted, so that the match is on the method name Reload alone and not on a longer name
        // that contains it.
        EXPECT_EQ(calls.find("'Reload'") != std::string::npos, entry.expectsReload) << calls;
        EXPECT_THAT(calls, HasSubstr("'StartUnit', [<'" + unit + "'>, <'replace'>]"));
        EXPECT_FALSE(manager.isRunningChild());
    }
    mock->stop(SIGTERM);
}

// The file state raises FileNotFound and the unit's LoadState is not-found, so the activation runs
// the program as a child and never calls StartUnit.
TEST_F(SystemdCameraExtensionManagerTest, AUnitTheManagerCannotLoadRunsTheProgramAsAChild) {
    auto mock = startUserManagerMock();
    gdbusMock("AddMethod",
              "org.freedesktop.systemd1.Manager EnableUnitFiles asbb 'ba(sss)' 'ret = (False, [])'");
    gdbusMock("AddMethod",
              "org.freedesktop.systemd1.Manager GetUnitFileState s s "
              "'raise dbus.exceptions.DBusException(\"No such file or directory\", "
              "name=\"org.freedesktop.DBus.Error.FileNotFound\")'");
    gdbusUnit("UpdateProperties", "org.freedesktop.systemd1.Unit \"{'LoadState': <'not-found'>}\"");
    const std::string program = directory + "/camera-child-unloadable.sh";
    {
        std::ofstream script(program);
        script << "#!/bin/sh\nexec sleep 600\n";
    }
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);

    auto delegate = std::make_shared<RecordingDelegate>();
    SystemdCameraExtensionManager manager(context.get_executor(), program,
                                          "/home/someone/.local/share/systemd/user/" +
                                              std::string(CameraDeviceIdentifiers::extensionUserUnitName));
    const auto id = manager.submitActivationRequest(delegate);
    ASSERT_TRUE(awaitAnswer(*delegate, id));
    EXPECT_EQ(delegate->finished, CameraExtensionActivationResult::completed)
        << (delegate->failure ? delegate->failure->description : "");
    // The child may start after the answer has arrived, so the test waits for it.
    ASSERT_TRUE(waitUntil(10s, [&] { return manager.isRunningChild(); }));
    EXPECT_THAT(gdbusMock("GetCalls", ""), ::testing::Not(HasSubstr("'StartUnit'")));

    // The unit is still unknown to the manager, but the camera is there.
    const auto propertiesID = manager.submitPropertiesRequest(delegate);
    ASSERT_TRUE(awaitAnswer(*delegate, propertiesID));
    ASSERT_TRUE(delegate->properties);
    ASSERT_EQ(delegate->properties->size(), 1u);
    EXPECT_TRUE(delegate->properties->front().isEnabled);
    mock->stop(SIGTERM);
}

// Runs against a real systemd user manager. The base SetUp can skip, and a skip only returns from
// that function, so IsSkipped is checked before going on. The unit file goes under
// XDG_DATA_HOME/systemd/user.
class SystemdCameraExtensionManagerRealUserManagerTest : public SystemdCameraExtensionManagerTest {
protected:
    void SetUp() override {
        SystemdCameraExtensionManagerTest::SetUp();
        if (IsSkipped())
            return;
        if (std::getenv("QUILLBRIDGE_TEST_SYSTEMD_USER") == nullptr)
            GTEST_SKIP() << "needs the user manager of tests/support/run-desktop-services.sh --systemd-user";
        const char* dataHome = std::getenv("XDG_DATA_HOME");
        ASSERT_NE(dataHome, nullptr);
        unitPath = std::string(dataHome) + "/systemd/user/" + unit;
        pids = directory + "/camera-unit-pids";
        program = directory + "/camera-unit-program.sh";
        std::remove(pids.c_str());
        {
            std::ofstream script(program);
            script << "#!/bin/sh\necho $$ >> " << pids << "\nexec sleep 600\n";
        }
        ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    }
    // unitPath is only set once SetUp has got that far. When it is set, the unit is stopped, its
    // file is removed and the manager reloads, so the next run starts with no unit installed.
    void TearDown() override {
        if (!unitPath.empty()) {
            outputOf("systemctl --user stop " + unit + " 2>&1");
            std::remove(unitPath.c_str());
            outputOf("systemctl --user daemon-reload 2>&1");
        }
    }

    // The installed unit, as the install writes it, naming the stand-in program.
    void installUnit() {
        std::ifstream input(QUILLBRIDGE_CAMERA_UNIT_TEMPLATE);
        std::stringstream text;
        text << input.rdbuf();
        std::string unitText = text.str();
        const std::string placeholder = "@QUILLBRIDGE_CAMERA_EXTENSION_PATH@";
        unitText.replace(unitText.find(placeholder), placeholder.size(), program);
        outputOf("mkdir -p \"$(dirname '" + unitPath + "')\"");
        std::ofstream(unitPath) << unitText;
    }
    std::vector<pid_t> readPids() const {
        std::ifstream file(pids);
        std::vector<pid_t> found;
        for (pid_t pid; file >> pid;)
            found.push_back(pid);
        return found;
    }
    // Trailing newlines are trimmed so the output compares equal to a bare word such as "active";
    // error output is thrown away.
    std::string systemctl(const std::string& arguments) {
        std::string output = outputOf("systemctl --user " + arguments + " " + unit + " 2>/dev/null");
        while (!output.empty() && output.back() == '\n')
            output.pop_back();
        return output;
    }

    const std::string unit{CameraDeviceIdentifiers::extensionUserUnitName};
    std::string unitPath;
    std::string pids;
    std::string program;
};

// The template unit has no [Install] section, so after activation is-enabled reports "static". The
// program the unit runs writes its process id to the same file, which lets the test count starts.
TEST_F(SystemdCameraExtensionManagerRealUserManagerTest, TheInstalledStaticUnitIsStartedAndKeptRunning) {
    installUnit();
    auto delegate = std::make_shared<RecordingDelegate>();
    SystemdCameraExtensionManager manager(context.get_executor(), "/nonexistent/program", unitPath);
    const auto id = manager.submitActivationRequest(delegate);
    ASSERT_TRUE(awaitAnswer(*delegate, id));
    EXPECT_EQ(delegate->finished, CameraExtensionActivationResult::completed)
        << (delegate->failure ? delegate->failure->description : "");
    ASSERT_TRUE(waitUntil(10s, [&] { return readPids().size() == 1; }));
    EXPECT_EQ(systemctl("is-active"), "active");
    EXPECT_EQ(systemctl("is-enabled"), "static");
    EXPECT_FALSE(manager.isRunningChild());

    // A unit without an [Install] section is "static", and that is a camera.
    const auto propertiesID = manager.submitPropertiesRequest(delegate);
    ASSERT_TRUE(awaitAnswer(*delegate, propertiesID));
    ASSERT_TRUE(delegate->properties);
    ASSERT_EQ(delegate->properties->size(), 1u);
    EXPECT_TRUE(delegate->properties->front().isEnabled);

    // Killed, the program is started again by the manager.
    ASSERT_EQ(::kill(readPids().front(), SIGKILL), 0);
    // The real user manager restarts the killed program; up to 15 s is allowed for that.
    ASSERT_TRUE(waitUntil(15s, [&] { return readPids().size() == 2; }));
    EXPECT_TRUE(waitUntil(5s, [&] { return systemctl("is-active") == "active"; }));

    // Masked, the unit is no camera, and its activation fails with the manager's word.
    outputOf("systemctl --user stop " + unit + " 2>&1");
    outputOf("systemctl --user mask --runtime " + unit + " 2>&1");
    const auto maskedProperties = manager.submitPropertiesRequest(delegate);
    ASSERT_TRUE(awaitAnswer(*delegate, maskedProperties));
    ASSERT_TRUE(delegate->properties);
    ASSERT_EQ(delegate->properties->size(), 1u);
    EXPECT_FALSE(delegate->properties->front().isEnabled);
    const auto maskedActivation = manager.submitActivationRequest(delegate);
    ASSERT_TRUE(awaitAnswer(*delegate, maskedActivation));
    ASSERT_TRUE(delegate->failure);
    EXPECT_THAT(delegate->failure->description, HasSubstr("masked"));
    EXPECT_FALSE(manager.isRunningChild());
    outputOf("systemctl --user unmask --runtime " + unit + " 2>&1");
}

// The unit path lies under a prefix the user manager does not search, so no unit is found, and the
// program is run as a child while the unit stays inactive.
TEST_F(SystemdCameraExtensionManagerRealUserManagerTest, WithoutTheUnitFileTheProgramRunsAsAChild) {
    // Nothing installed where the manager looks (a prefix it does not search).
    auto delegate = std::make_shared<RecordingDelegate>();
    SystemdCameraExtensionManager manager(context.get_executor(), program,
                                          "/opt/elsewhere/share/systemd/user/" + unit);
    const auto id = manager.submitActivationRequest(delegate);
    ASSERT_TRUE(awaitAnswer(*delegate, id));
    EXPECT_EQ(delegate->finished, CameraExtensionActivationResult::completed)
        << (delegate->failure ? delegate->failure->description : "");
    ASSERT_TRUE(waitUntil(10s, [&] { return readPids().size() == 1; }));
    EXPECT_TRUE(manager.isRunningChild());
    EXPECT_NE(systemctl("is-active"), "active");
    const auto propertiesID = manager.submitPropertiesRequest(delegate);
    ASSERT_TRUE(awaitAnswer(*delegate, propertiesID));
    ASSERT_TRUE(delegate->properties);
    ASSERT_EQ(delegate->properties->size(), 1u);
    EXPECT_TRUE(delegate->properties->front().isEnabled);
}

}  // namespace
}  // namespace quillbridge
