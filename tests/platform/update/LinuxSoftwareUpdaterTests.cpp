// The updater against a real HTTPS server on loopback (python3's http.server with a certificate from a
// throw-away authority the test trusts), with the host's update controller as its delegate, a recording
// window and a fake command runner in place of pkexec, or the package helper's test copy run in a private
// namespace with a recording apt-get.
#include "platform/linux/update/LinuxSoftwareUpdater.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <sodium.h>
#include <QCoreApplication>
#include <QEventLoop>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include "FakeDefaultsStore.hpp"
#include "PipedChildProcess.hpp"
#include "UpdateHelperFixture.hpp"
#include "app/HostUpdateController.hpp"
#include "core/Base64.hpp"
#include "platform/linux/update/QProcessUpdateCommandRunner.hpp"
#include "platform/linux/update/UpdateArchiveVerifier.hpp"
#include "platform/linux/update/UpdateHelperProtocol.hpp"

namespace quillbridge {
namespace {

namespace fs = std::filesystem;
using Status = HostUpdateController::Status;
using Choice = SoftwareUpdateUserInterface::Choice;

// Runs the event loop until the condition holds; false when it does not within a generous bound (a guard
// against hanging, not a measurement).
bool spinUntil(const std::function<bool()>& condition) {
    // The condition is checked before each round, so one that already holds returns at once; each
    // round handles events for at most 20 ms before the 30-second deadline is checked again.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > giveUp) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Lets queued work run (deferred deletions, posted callbacks).
void settle() {
    for (int round = 0; round < 5; ++round) {
        // A plain processEvents call does not carry out deleteLater deletions, so they are sent
        // explicitly; five rounds give objects deleted during one round's callbacks a chance to go
        // in the next.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

// Stands in for the update window: each show call appends a short text to a shared Log, and the
// handlers the updater installs are kept there, so a test can press a button through choose or
// close the window through closed.
class RecordingWindow final : public SoftwareUpdateUserInterface {
public:
    // Held through a shared pointer, so the test keeps reading the log after the updater has
    // destroyed the window that wrote it.
    struct Log {
        std::vector<std::string> events;
        std::function<void(Choice)> choose;
        std::function<void()> closed;
        bool contains(const std::string& event) const {
            return std::find(events.begin(), events.end(), event) != events.end();
        }
    };
    explicit RecordingWindow(std::shared_ptr<Log> log) : log_(std::move(log)) {}

    void setHandlers(std::function<void(Choice)> choose, std::function<void()> closed) override {
        log_->choose = std::move(choose);
        log_->closed = std::move(closed);
    }
    void showChecking() override { log_->events.push_back("checking"); }
    void showUpdate(const AppcastItem& item, const std::string& current) override {
        log_->events.push_back("update " + item.displayVersionString + " over " + current);
    }
    void showUpToDate(const std::string&) override { log_->events.push_back("upToDate"); }
    void showDownloadProgress(std::uint64_t, std::uint64_t) override {
        // Progress arrives many times; only the first report of a run is recorded, so a log reads
        // "downloading" once however many chunks arrived.
        if (log_->events.empty() || log_->events.back() != "downloading") {
            log_->events.push_back("downloading");
        }
    }
    void showVerificationProgress(std::uint64_t, std::uint64_t) override {
        if (log_->events.empty() || log_->events.back() != "verifying") {
            log_->events.push_back("verifying");
        }
    }
    void showInstalling() override { log_->events.push_back("installing"); }
    void showInstalled() override { log_->events.push_back("installed"); }
    void showError(const std::string& message) override { log_->events.push_back("error: " + message); }
    void showCancelled(const std::string& message) override {
        log_->events.push_back("cancelled: " + message);
    }
    void close() override { log_->events.push_back("closed"); }

private:
    std::shared_ptr<Log> log_;
};

// Records each command line instead of running it and keeps the completion callback, so the test
// decides when the command ends and with which status through finish.
class FakeCommandRunner final : public UpdateCommandRunner {
public:
    void run(const std::string& program, const std::vector<std::string>& arguments,
             std::function<void(std::optional<int>)> done) override {
        std::vector<std::string> command{program};
        command.insert(command.end(), arguments.begin(), arguments.end());
        commands.push_back(command);
        // What the helper would see: the file as it stands when the command runs.
        if (arguments.size() == 5) {
            std::ifstream file(arguments[2], std::ios::binary);
            installedBytes.assign(std::istreambuf_iterator<char>(file), {});
        }
        pending = std::move(done);
    }
    // The callback is moved out and pending cleared before the call, so if done starts another
    // command its new callback is not wiped afterwards.
    void finish(std::optional<int> exitStatus) {
        auto done = std::move(pending);
        pending = nullptr;
        done(exitStatus);
    }

    // Every command line, program first, in the order run was called.
    std::vector<std::vector<std::string>> commands;
    std::string installedBytes;
    std::function<void(std::optional<int>)> pending;
};

// Runs the package helper's test copy where pkexec would run the installed helper: in a private namespace
// with a recording apt-get (run-helper-in-namespace.sh). beforeRun, when set, sees the arguments first.
class NamespaceHelperRunner final : public UpdateCommandRunner {
public:
    explicit NamespaceHelperRunner(fs::path aptLog) : aptLog_(std::move(aptLog)) {}

    void run(const std::string& program, const std::vector<std::string>& arguments,
             std::function<void(std::optional<int>)> done) override {
        // The updater must go through pkexec; the wrapper then runs the helper in its place.
        EXPECT_EQ(program, "pkexec");
        if (beforeRun) {
            beforeRun(arguments);
        }
        // The wrapper script gets the apt-get log path first, then the helper path and its
        // arguments unchanged; the real QProcess runner executes it, so the exit status is the
        // helper's own.
        std::vector<std::string> wrapped{
            std::string(QUILLBRIDGE_UPDATE_TEST_DIR) + "/run-helper-in-namespace.sh", aptLog_.string()};
        wrapped.insert(wrapped.end(), arguments.begin(), arguments.end());
        runner_.run("/bin/bash", wrapped, std::move(done));
    }

    // arguments exclude pkexec, so arguments[2] is the downloaded file a test may swap.
    std::function<void(const std::vector<std::string>&)> beforeRun;

private:
    fs::path aptLog_;
    QProcessUpdateCommandRunner runner_;
};

// Forwards to the host's controller and records the order of the callbacks.
class RecordingDelegate final : public SoftwareUpdaterDelegate {
public:
    explicit RecordingDelegate(SoftwareUpdaterDelegate& target) : target_(target) {}

    // Each callback is logged before it is forwarded, so anything the target does in response
    // comes later in the log; a found entry reads like "found 1.5.0/420".
    void updaterDidFindValidUpdate(const SoftwareUpdateItem& item) override {
        calls.push_back("found " + item.displayVersionString + "/" + item.versionString);
        target_.updaterDidFindValidUpdate(item);
    }
    void updaterDidNotFindUpdate(const SoftwareUpdateError& error) override {
        // Error codes are logged as numbers: the cases below expect 1001 when nothing newer exists
        // and 1000 when the feed cannot be read.
        calls.push_back("notFound " + std::to_string(error.code));
        target_.updaterDidNotFindUpdate(error);
    }
    void updaterDidAbortWithError(const SoftwareUpdateError& error) override {
        calls.push_back("abort " + std::to_string(error.code));
        target_.updaterDidAbortWithError(error);
    }
    void updaterDidFinishUpdateCycle(SoftwareUpdateCheck check,
                                     const std::optional<SoftwareUpdateError>& error) override {
        // "finish ok" for a cycle without error, otherwise the error's code.
        calls.push_back("finish " + (error ? std::to_string(error->code) : std::string("ok")));
        target_.updaterDidFinishUpdateCycle(check, error);
    }
    // Queries are forwarded without logging, since they mark no step in the cycle.
    bool supportsGentleScheduledUpdateReminders() const override {
        return target_.supportsGentleScheduledUpdateReminders();
    }
    bool standardUserDriverShouldHandleShowingScheduledUpdate(const SoftwareUpdateItem& item,
                                                              bool immediateFocus) override {
        return target_.standardUserDriverShouldHandleShowingScheduledUpdate(item, immediateFocus);
    }
    void standardUserDriverWillHandleShowingUpdate(bool handle, const SoftwareUpdateItem& item,
                                                   const SoftwareUpdateUserDriverState& state) override {
        // "window" when the updater's own window shows the update, "host" when the host takes it
        // over.
        calls.push_back(std::string("willShow ") + (handle ? "window" : "host"));
        target_.standardUserDriverWillHandleShowingUpdate(handle, item, state);
    }
    void standardUserDriverWillFinishUpdateSession() override {
        calls.push_back("sessionEnds");
        target_.standardUserDriverWillFinishUpdateSession();
    }

    std::vector<std::string> calls;

private:
    SoftwareUpdaterDelegate& target_;
};

class LinuxSoftwareUpdaterTest : public ::testing::Test {
protected:
    // Runs once for the suite: makes a throw-away authority and server certificate in a
    // per-process folder and adds the authority to Qt's default SSL configuration, so the
    // updater's requests trust the loopback server.
    static void SetUpTestSuite() {
        certificates_ =
            new fs::path(fs::temp_directory_path() / ("quillbridge-update-ca-" + std::to_string(::getpid())));
        fs::create_directories(*certificates_);
        const std::string script = std::string(QUILLBRIDGE_UPDATE_TEST_DIR) + "/make-test-certificates.sh";
        ASSERT_EQ(std::system(("bash " + script + " " + certificates_->string()).c_str()), 0);
        auto configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(QString::fromStdString((*certificates_ / "ca.pem").string()));
        QSslConfiguration::setDefaultConfiguration(configuration);
        // libsodium must be initialised before the key generation and signing in SetUp and in the
        // tests.
        ASSERT_EQ(sodium_init() >= 0, true);
    }
    static void TearDownTestSuite() {
        fs::remove_all(*certificates_);
        delete certificates_;
    }

    void SetUp() override {
        // The per-process folder the server serves; cleared first, so files from an earlier run
        // cannot be served.
        served = fs::temp_directory_path() / ("quillbridge-update-served-" + std::to_string(::getpid()));
        fs::remove_all(served);
        fs::create_directories(served);
        crypto_sign_keypair(publicKey, secretKey);
        // The server script serves this folder over HTTPS with the test certificate and reports
        // its port as the first line on its standard output.
        server = startPipedChild(
            "/usr/bin/python3",
            {std::string(QUILLBRIDGE_UPDATE_TEST_DIR) + "/loopback-https-server.py", served.string(),
             (*certificates_ / "server.pem").string(), (*certificates_ / "server-key.pem").string()});
        ASSERT_GT(server.pid, 0);
        std::string line;
        char c = 0;
        // Reads one byte at a time up to the newline, so nothing past the port line is taken; an
        // empty line means the server exited before reporting.
        while (::read(server.fromChild, &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        ASSERT_FALSE(line.empty()) << "the loopback server did not start";
        // Every feed URL is built on this base, so the feed always points at this test's server.
        base = "https://127.0.0.1:" + line;
        package = std::string(4096, 'x') + "a Debian package";
    }

    void TearDown() override {
        // The controller goes first and settle runs its deferred deletions, before the server it
        // may still be talking to is stopped.
        controller.reset();
        settle();
        // Closes both pipes to the server and waits for it to exit, which also reaps the child.
        if (server.pid > 0) {
            ::close(server.toChild);
            ::close(server.fromChild);
            int status = 0;
            ::waitpid(server.pid, &status, 0);
        }
        fs::remove_all(served);
    }

    // Signs bytes with the test's secret key and returns the Base64 form the feed's signature
    // attribute carries; the updater checks it against publicKey.
    std::string signatureOf(const std::string& bytes) {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                             bytes.size(), secretKey);
        return encodeBase64(ByteView(signature, sizeof signature));
    }

    struct Release {
        std::string version;
        std::string displayVersion;
        std::string file;
        std::uint64_t length;
        std::string signature;
    };

    // Writes appcast.xml with one item per release, each enclosure at base/file, and writes
    // fileContents to q.deb whatever the releases name; length and signature come from the
    // Release, so they can disagree with the bytes served.
    void serve(const std::vector<Release>& releases, const std::string& fileContents) {
        std::ostringstream feed;
        feed << R"(<?xml version="1.0"?><rss version="2.0" xmlns:quillbridge=")"
             << AppcastParser::updateNamespace << R"("><channel><title>Quillbridge Host</title>)";
        for (const auto& release : releases) {
            feed << "<item><title>" << release.displayVersion << "</title><quillbridge:version>"
                 << release.version << "</quillbridge:version><quillbridge:shortVersionString>"
                 << release.displayVersion << "</quillbridge:shortVersionString><description>Notes for "
                 << release.displayVersion << "</description><enclosure url=\"" << base << "/" << release.file
                 << "\" length=\"" << release.length
                 << "\" type=\"application/vnd.debian.binary-package\" quillbridge:edSignature=\""
                 << release.signature << "\"/></item>";
        }
        feed << "</channel></rss>";
        std::ofstream(served / "appcast.xml") << feed.str();
        std::ofstream(served / "q.deb", std::ios::binary) << fileContents;
    }

    // Two releases around the running 400: 420 newer and 300 older, both validly signed for
    // package; only 420 should be offered.
    void serveSignedUpdate() {
        serve({{"420", "1.5.0", "q.deb", package.size(), signatureOf(package)},
               {"300", "1.0.0", "q.deb", package.size(), signatureOf(package)}},
              package);
    }

    // The server appends each request path to requests.log, so a test can see what was fetched,
    // for instance only the feed and no package.
    std::vector<std::string> requests() {
        std::ifstream log(served / "requests.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    // Builds a controller whose factory makes the updater under test from the fixture's fakes:
    // running version 400 shown as 1.4.0, the fixed clock now, and the fake runner unless
    // commandRunner is set. The factory also sets delegate and the raw updater pointer, both valid
    // only while controller lives.
    void makeController(std::string feedPath = "/appcast.xml") {
        HostUpdateController::ReleaseConfiguration configuration{
            base + feedPath, encodeBase64(ByteView(publicKey, sizeof publicKey))};
        controller = std::make_unique<HostUpdateController>(
            configuration,
            [this,
             configuration](SoftwareUpdaterDelegate& target) -> std::unique_ptr<SoftwareUpdaterController> {
                delegate = std::make_unique<RecordingDelegate>(target);
                LinuxSoftwareUpdater::Options options;
                options.feedURL = *configuration.feedURL;
                options.publicKey = Bytes(publicKey, publicKey + sizeof publicKey);
                options.currentVersion = "400";
                options.currentDisplayVersion = "1.4.0";
                options.defaults = defaults;
                // commandRunner replaces the fake when a test sets it, as the helper test does.
                options.commandRunner = commandRunner ? commandRunner : runner;
                options.helperProgram = QUILLBRIDGE_UPDATE_HELPER_FOR_TESTS;
                options.makeUserInterface = [this] { return std::make_unique<RecordingWindow>(window); };
                // A restart only counts, so a test can check it happened exactly once or not at
                // all.
                options.restartHost = [this] { ++restarts; };
                options.now = [this] { return now; };
                auto made = std::make_unique<LinuxSoftwareUpdater>(std::move(options), *delegate);
                updater = made.get();
                return made;
            },
            nullptr);
    }

    // Starts an interactive check and waits for the offered update.
    void offerUpdate() {
        makeController();
        // The updater's own checkForUpdates is the interactive check with a window; the
        // controller's, used elsewhere, is quiet.
        updater->checkForUpdates();
        ASSERT_TRUE(spinUntil([&] { return window->contains("update 1.5.0 over 1.4.0"); }))
            << joined(window->events);
    }

    // Joins the logged events into one line for failure messages.
    static std::string joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const auto& line : lines) {
            text += line + "; ";
        }
        return text;
    }

    // One folder for the whole suite, set in SetUpTestSuite and removed in TearDownTestSuite.
    inline static fs::path* certificates_ = nullptr;
    fs::path served;
    PipedChild server;
    std::string base;
    std::string package;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    std::shared_ptr<FakeDefaultsStore> defaults = std::make_shared<FakeDefaultsStore>();
    std::shared_ptr<FakeCommandRunner> runner = std::make_shared<FakeCommandRunner>();
    // In place of the fake runner when set.
    std::shared_ptr<UpdateCommandRunner> commandRunner;
    // The current window log; tests replace it before each offer so events start empty.
    std::shared_ptr<RecordingWindow::Log> window = std::make_shared<RecordingWindow::Log>();
    std::unique_ptr<RecordingDelegate> delegate;
    std::unique_ptr<HostUpdateController> controller;
    LinuxSoftwareUpdater* updater = nullptr;
    // A fixed clock 500000 hours after the epoch; every schedule is computed from it, so
    // next-check times compare exactly.
    std::chrono::system_clock::time_point now =
        std::chrono::system_clock::time_point(std::chrono::hours(500000));
    int restarts = 0;
};

TEST_F(LinuxSoftwareUpdaterTest, QuietCheckFindsTheNewestReleaseAboveTheRunningBuild) {
    // Listed out of order: the newest release above 400 is 420, though 410 comes last.
    serve({{"300", "1.0.0", "q.deb", package.size(), signatureOf(package)},
           {"420", "1.5.0", "q.deb", package.size(), signatureOf(package)},
           {"410", "1.4.9", "q.deb", package.size(), signatureOf(package)}},
          package);
    makeController();
    EXPECT_TRUE(controller->canCheckForUpdates());
    controller->checkForUpdates();
    EXPECT_EQ(controller->status(), Status::checking());
    EXPECT_FALSE(controller->canCheckForUpdates());
    // A second request while checking is ignored; the calls list shows one found and one finish.
    controller->checkForUpdates();  // one check at a time
    ASSERT_TRUE(spinUntil([&] { return controller->status() != Status::checking(); }));
    EXPECT_EQ(controller->status(), Status::updateAvailable("1.5.0"));
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"found 1.5.0/420", "finish ok"}));
    EXPECT_TRUE(controller->canCheckForUpdates());
    EXPECT_TRUE(window->events.empty()) << "the quiet check shows no window";
    // Only the feed was fetched: a quiet check downloads no package.
    EXPECT_EQ(requests(), std::vector<std::string>{"/appcast.xml"});
}

TEST_F(LinuxSoftwareUpdaterTest, OutcomesOfAQuietCheckThatFindsNothingToInstall) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string feedPath;
        Status expected;
        std::vector<std::string> calls;
    };
    const std::string failedText =
        "An error occurred in retrieving update information. Please try again later.";
    const std::vector<Case> cases = {
        {"only older or equal releases",
         [&] {
             // Both releases are at or below the running 400, so nothing is offered; the empty
             // package file does not matter, since nothing downloads.
             serve({{"400", "1.4.0", "q.deb", 10, signatureOf("x")},
                    {"3", "0.3", "q.deb", 10, signatureOf("x")}},
                   "");
         },
         "/appcast.xml",
         Status::upToDate(),
         {"notFound 1001", "finish 1001"}},
        {"an empty feed",
         [&] { serve({}, ""); },
         "/appcast.xml",
         Status::upToDate(),
         {"notFound 1001", "finish 1001"}},
        {"no feed at the address",
         [&] { serve({}, ""); },
         "/missing.xml",
         Status::failed(failedText),
         {"abort 1000", "finish 1000"}},
        {"not a feed",
         [&] { std::ofstream(served / "bad.xml") << "<html><body>Hello</body></html>"; },
         "/bad.xml",
         Status::failed("An error occurred while parsing the update feed."),
         {"abort 1000", "finish 1000"}},
    };
    // Each case builds a fresh controller, which replaces delegate, and destroys it afterwards, so
    // the logged calls belong to that case alone.
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        entry.prepare();
        makeController(entry.feedPath);
        controller->checkForUpdates();
        ASSERT_TRUE(spinUntil([&] { return controller->status() != Status::checking(); }));
        EXPECT_EQ(controller->status(), entry.expected);
        EXPECT_EQ(delegate->calls, entry.calls);
        controller.reset();
        settle();
    }
}

TEST_F(LinuxSoftwareUpdaterTest, AServerWithoutATrustedCertificateIsRefused) {
    serveSignedUpdate();
    // Swaps in a configuration with only the system authorities, so the test server's certificate
    // no longer verifies; the trusted one is restored before any assertion could return early.
    const auto trusted = QSslConfiguration::defaultConfiguration();
    auto untrusting = trusted;
    untrusting.setCaCertificates(QSslConfiguration::systemCaCertificates());
    QSslConfiguration::setDefaultConfiguration(untrusting);
    makeController();
    controller->checkForUpdates();
    const bool ended = spinUntil([&] { return controller->status() != Status::checking(); });
    QSslConfiguration::setDefaultConfiguration(trusted);
    ASSERT_TRUE(ended);
    EXPECT_EQ(controller->status(),
              Status::failed("An error occurred in retrieving update information. Please try again later."));
}

TEST_F(LinuxSoftwareUpdaterTest, InstallDownloadsVerifiesInstallsAndRestarts) {
    serveSignedUpdate();
    offerUpdate();
    // The interactive check offers the update in the updater's window, hence "willShow window";
    // the controller takes no new check while that window is open.
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"found 1.5.0/420", "willShow window"}));
    EXPECT_FALSE(controller->canCheckForUpdates());
    window->choose(Choice::install);
    // Choosing install downloads and verifies; a command reaching the fake runner shows both
    // passed.
    ASSERT_TRUE(spinUntil([&] { return static_cast<bool>(runner->pending); })) << joined(window->events);
    ASSERT_EQ(runner->commands.size(), 1u);
    const auto& command = runner->commands.front();
    // pkexec, helper, install-update, download, announced length and signature.
    ASSERT_EQ(command.size(), 6u);
    EXPECT_EQ((std::vector<std::string>(command.begin(), command.begin() + 3)),
              (std::vector<std::string>{"pkexec", QUILLBRIDGE_UPDATE_HELPER_FOR_TESTS, "install-update"}));
    EXPECT_EQ(command[4], std::to_string(package.size()));
    EXPECT_EQ(command[5], signatureOf(package));
    const fs::path file = command[3];
    EXPECT_TRUE(file.is_absolute());
    EXPECT_EQ(runner->installedBytes, package) << "the verified package is what gets installed";
    // Only the owner has any permission on the folder holding the download.
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all)
        << "a private folder";
    EXPECT_EQ(restarts, 0) << "nothing restarts before the installation succeeded";

    // Exit status 0 completes the install: the restart runs once and the window shows installed.
    runner->finish(0);
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(window->events, (std::vector<std::string>{"checking", "update 1.5.0 over 1.4.0", "downloading",
                                                        "verifying", "installing", "installed"}));
    EXPECT_FALSE(fs::exists(file)) << "the download is removed";
    EXPECT_EQ(controller->status(), Status::updateAvailable("1.5.0"))
        << "until the new host replaces this one";
}

TEST_F(LinuxSoftwareUpdaterTest, APackageThatFailsItsCheckIsNeverInstalled) {
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string message;
    };
    const std::string signatureText =
        "The update is improperly signed and could not be validated. Please try again later.";
    const std::string wrongLengthText =
        "The update does not have the length the update feed gave. It was not installed.";
    const std::vector<Case> cases = {
        {"signed by another key",
         [&] {
             unsigned char otherPublic[crypto_sign_PUBLICKEYBYTES];
             unsigned char otherSecret[crypto_sign_SECRETKEYBYTES];
             crypto_sign_keypair(otherPublic, otherSecret);
             unsigned char signature[crypto_sign_BYTES];
             crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(package.data()),
                                  package.size(), otherSecret);
             // Correctly shaped signature, but from a key the updater does not hold.
             serve({{"420", "1.5.0", "q.deb", package.size(),
                     encodeBase64(ByteView(signature, sizeof signature))}},
                   package);
         },
         signatureText},
        {"altered after signing",
         [&] {
             // One byte changed, while length and signature still describe the original.
             serve({{"420", "1.5.0", "q.deb", package.size(), signatureOf(package)}},
                   "y" + package.substr(1));
         },
         signatureText},
        {"shorter on the server than announced",
         [&] {
             // The server holds 100 bytes while the feed announces the full size.
             serve({{"420", "1.5.0", "q.deb", package.size(), signatureOf(package)}}, package.substr(0, 100));
         },
         wrongLengthText},
        {"longer than announced",
         [&] {
             serve({{"420", "1.5.0", "q.deb", package.size(), signatureOf(package)}}, package + "tail");
         },
         wrongLengthText},
        {"a truncated download",
         [&] {
             serve({{"420", "1.5.0", "short/q.deb", package.size(), signatureOf(package)}}, package);
         },
         "The update download ended early. Please try again later."},
        {"missing",
         [&] {
             // Nothing was written at gone.deb, so the server has no file at that path.
             serve({{"420", "1.5.0", "gone.deb", package.size(), signatureOf(package)}}, package);
         },
         "An error occurred while downloading the update. Please try again later."},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        entry.prepare();
        // A fresh log per case, so the last event checked below is this case's own.
        window = std::make_shared<RecordingWindow::Log>();
        offerUpdate();
        window->choose(Choice::install);
        ASSERT_TRUE(spinUntil([&] { return controller->status().kind() == Status::Kind::failed; }))
            << joined(window->events);
        EXPECT_EQ(controller->status(), Status::failed(entry.message));
        // No command ran: each of these failures stops the update before the helper.
        EXPECT_TRUE(runner->commands.empty());
        EXPECT_EQ(restarts, 0);
        EXPECT_EQ(window->events.back(), "error: " + entry.message) << joined(window->events);
        // The controller stays busy while the window shows the error; closing it ends the session,
        // logged last as sessionEnds.
        EXPECT_FALSE(controller->canCheckForUpdates()) << "the window still shows the error";
        window->closed();
        settle();
        EXPECT_TRUE(controller->canCheckForUpdates());
        EXPECT_EQ(delegate->calls.back(), "sessionEnds");
        controller.reset();
        settle();
    }
}

TEST_F(LinuxSoftwareUpdaterTest, AFeedNamingMoreThanAnUpdateMayBeIsRefusedBeforeDownloading) {
    // Announces 2 GiB, above the bound the message names; the parser keeps such an item, so the
    // updater refuses it.
    serve({{"420", "1.5.0", "q.deb", 2ull * 1024 * 1024 * 1024, signatureOf(package)}}, package);
    const std::string text = "The update is larger than an update may be (32 MB). It was not downloaded.";
    // The quiet check reports it, and so does the window.
    makeController();
    controller->checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return controller->status() != Status::checking(); }));
    EXPECT_EQ(controller->status(), Status::failed(text));
    controller.reset();
    settle();
    makeController();
    updater->checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return controller->status().kind() == Status::Kind::failed; }));
    EXPECT_EQ(window->events, (std::vector<std::string>{"checking", "error: " + text}));
    // Two feed fetches, one per check, and no package request.
    EXPECT_EQ(requests(), (std::vector<std::string>{"/appcast.xml", "/appcast.xml"})) << "nothing downloaded";
}

TEST_F(LinuxSoftwareUpdaterTest, AFeedLargerThanItsBoundIsRefusedWhileItArrives) {
    const std::string failedText =
        "An error occurred in retrieving update information. Please try again later.";
    // Announced by its length: refused as the headers arrive.
    std::ofstream(served / "large.xml") << std::string(AppcastParser::maximumFeedLength + 1, ' ');
    // The file is maximumFeedLength + 1 spaces, one byte past the bound.
    makeController("/large.xml");
    controller->checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return controller->status() != Status::checking(); }));
    EXPECT_EQ(controller->status(), Status::failed(failedText));
    controller.reset();
    settle();

    // Without a length: read as it comes and refused once past the bound, while the server still sends.
    makeController("/endless.xml");
    // The server keeps sending at this path; the updater must stop reading once past the bound.
    controller->checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return controller->status() != Status::checking(); }));
    EXPECT_EQ(controller->status(), Status::failed(failedText));
    // The server opens its log before it writes the count: wait for the whole line.
    ASSERT_TRUE(spinUntil([&] {
        return fs::exists(served / "sent.log") && update_test::readFile(served / "sent.log").ends_with('\n');
    }));
    // The count of bytes the server managed to send before the connection ended.
    const auto sent = std::stoull(update_test::readFile(served / "sent.log"));
    EXPECT_LT(sent, 64ull * 1024 * 1024) << "the server gave up long before its gigabyte";
}

TEST_F(LinuxSoftwareUpdaterTest, FeedItemsLeftOutAreLoggedOnceEach) {
    // Keeps each logged message; installLogSink returns the sink it replaced, which is put back at
    // the end.
    struct RecordingSink final : LogSink {
        void write(const LogRecord& record) override {
            std::lock_guard lock(mutex);
            lines.push_back(record.message);
        }
        std::mutex mutex;
        std::vector<std::string> lines;
    };
    auto sink = std::make_shared<RecordingSink>();
    auto previous = installLogSink(sink);
    std::ostringstream feed;
    // Two items, each without a usable https address: one plain http, one with a space where the
    // host should be.
    feed
        << R"(<?xml version="1.0"?><rss version="2.0" xmlns:quillbridge=")" << AppcastParser::updateNamespace
        << R"("><channel><item><quillbridge:version>430</quillbridge:version><enclosure url="http://example.org/q.deb" length="10" quillbridge:edSignature=")"
        << signatureOf("x")
        << R"("/></item><item><quillbridge:version>431</quillbridge:version><enclosure url="https:// bad" length="10" quillbridge:edSignature=")"
        << signatureOf("x") << R"("/></item></channel></rss>)";
    std::ofstream(served / "appcast.xml") << feed.str();
    makeController();
    // Two checks of the same feed; the expected list has one line per item, so the second check
    // must not log them again.
    for (int check = 0; check < 2; ++check) {
        controller->checkForUpdates();
        ASSERT_TRUE(spinUntil([&] { return controller->status() == Status::upToDate(); }));
        settle();
    }
    controller.reset();
    settle();
    installLogSink(previous);
    std::vector<std::string> leftOut;
    for (const auto& line : sink->lines) {
        // Only the left-out lines matter; other log output is ignored.
        if (line.find("is left out") != std::string::npos) {
            leftOut.push_back(line);
        }
    }
    EXPECT_EQ(leftOut,
              (std::vector<std::string>{
                  "The update feed's item 430 at \"http://example.org/q.deb\" is left out: no https address",
                  "The update feed's item 431 at \"https:// bad\" is left out: no https address"}));
}

TEST_F(LinuxSoftwareUpdaterTest, TheHelperInstallsOnlyANewerSignedHostPackage) {
    // The helper's test copy trusts the test release key only.
    const update_test::TestReleaseKey releaseKey;
    // Replaces the fixture's keys, so both the feed's signatures and the updater's public key come
    // from the release key the helper trusts.
    std::copy(std::begin(releaseKey.publicKey), std::end(releaseKey.publicKey), publicKey);
    std::copy(std::begin(releaseKey.secretKey), std::end(releaseKey.secretKey), secretKey);
    const auto work = served.string() + "-packages";
    fs::create_directories(work);
    const auto aptLog = fs::path(work) / "apt-get.log";
    auto helper = std::make_shared<NamespaceHelperRunner>(aptLog);
    commandRunner = helper;
    // Packages with a newer version, another name, the running version and an older one; the feed
    // claims 1.5.0 build 420 for each.
    const auto newer = update_test::makeDebianPackage(work, "quillbridge-host", "1.5.0+420");
    const auto otherName = update_test::makeDebianPackage(work, "quillbridge-hostile", "1.5.0+420");
    const auto sameVersion = update_test::makeDebianPackage(work, "quillbridge-host", "1.4.0+400");
    const auto older = update_test::makeDebianPackage(work, "quillbridge-host", "1.2.0+200");
    ASSERT_FALSE(newer.empty());

    struct Case {
        const char* name;
        std::string package;
        // Done to the download after the host's own check, before the helper runs.
        std::function<void(const fs::path& download)> swap;
        // Nothing: installed.
        std::optional<update_helper::Status> refusal;
    };
    const std::vector<Case> cases = {
        {"a newer signed package", newer, nullptr, std::nullopt},
        {"a package named otherwise", otherName, nullptr, update_helper::Status::wrongPackage},
        {"the installed version in a feed that claims a newer one", sameVersion, nullptr,
         update_helper::Status::notNewer},
        {"an older version in a feed that claims a newer one", older, nullptr,
         update_helper::Status::notNewer},
        {"a file swapped after the host's check", newer,
         [&](const fs::path& download) { update_test::writeFile(download, "y" + newer.substr(1)); },
         update_helper::Status::badSignature},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        package = entry.package;
        // Each case serves its own package, signed with the release key.
        serveSignedUpdate();
        fs::remove(aptLog);
        restarts = 0;
        // The swap runs after the updater's own verification, just before the helper starts, so
        // only the helper's check can catch it.
        helper->beforeRun = [&](const std::vector<std::string>& arguments) {
            if (entry.swap) {
                entry.swap(arguments.at(2));
            }
        };
        window = std::make_shared<RecordingWindow::Log>();
        offerUpdate();
        window->choose(Choice::install);
        // Waits for either outcome: a restart after installing, or a failure shown.
        ASSERT_TRUE(spinUntil([&] {
            return restarts > 0 || controller->status().kind() == Status::Kind::failed;
        })) << joined(window->events);
        const auto aptCalls = update_test::readFile(aptLog);
        if (!entry.refusal) {
            EXPECT_EQ(restarts, 1);
            EXPECT_EQ(window->events.back(), "installed");
            // apt-get received a file in the helper's folder under /run, and the log names the
            // SHA-256 of the package, showing the bytes handed over were the signed ones.
            EXPECT_NE(aptCalls.find("install --yes /run/quillbridge-update/"), std::string::npos) << aptCalls;
            EXPECT_NE(aptCalls.find(update_test::sha256Hex(entry.package)), std::string::npos)
                << "apt-get got the signed bytes: " << aptCalls;
        } else {
            // The helper's exit status maps to the message the updater shows.
            const std::string message(update_helper::messageFor(static_cast<int>(*entry.refusal)));
            EXPECT_EQ(restarts, 0);
            EXPECT_EQ(controller->status(), Status::failed(message));
            EXPECT_EQ(window->events.back(), "error: " + message);
            // An empty log shows apt-get never ran for a refused package.
            EXPECT_EQ(aptCalls, "") << "nothing reached apt-get";
        }
        controller.reset();
        settle();
    }
    fs::remove_all(work);
}

// Prefixes equal to /usr, with a trailing slash or a dot segment, take updates; any other,
// /usr/local included, gets a reason naming the prefix.
TEST(LinuxSoftwareUpdaterLocationTest, OnlyACopyUnderUsrTakesUpdates) {
    struct Case {
        std::string prefix;
        std::optional<std::string> reason;
    };
    const std::vector<Case> cases = {
        {"/usr", std::nullopt},
        {"/usr/", std::nullopt},
        {"/usr/./", std::nullopt},
        {"/home/ada/.local",
         "Update checking is off: this copy of Quillbridge Host is installed in "
         "/home/ada/.local, and updates install to /usr."},
        {"/usr/local",
         "Update checking is off: this copy of Quillbridge Host is installed in /usr/local, and "
         "updates install to /usr."},
    };
    for (const auto& entry : cases) {
        EXPECT_EQ(LinuxSoftwareUpdater::whyNotUpdatable(entry.prefix), entry.reason) << entry.prefix;
    }
}

TEST_F(LinuxSoftwareUpdaterTest, InstallationOutcomes) {
    struct Case {
        const char* name;
        std::optional<int> exitStatus;
        Status expected;
    };
    const std::string failedText = "An error occurred while installing the update. Please try again later.";
    // 126 counts as a dismissed password prompt and leaves the update on offer; 71 means the
    // helper refused the package; no status means the program could not run.
    const std::vector<Case> cases = {
        {"password prompt dismissed", 126, Status::updateAvailable("1.5.0")},
        {"not authorised", 127, Status::failed(failedText)},
        {"apt-get failed", 74, Status::failed(failedText)},
        {"an unknown status", 100, Status::failed(failedText)},
        {"the helper refused the package", 71,
         Status::failed("The downloaded package is not Quillbridge Host. It was not installed.")},
        {"pkexec missing", std::nullopt, Status::failed(failedText)},
    };
    serveSignedUpdate();
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        window = std::make_shared<RecordingWindow::Log>();
        offerUpdate();
        window->choose(Choice::install);
        ASSERT_TRUE(spinUntil([&] { return static_cast<bool>(runner->pending); }));
        // The download path is taken before finish, so the check below can see its folder is
        // removed whatever the outcome.
        const fs::path file = runner->commands.back()[3];
        runner->finish(entry.exitStatus);
        EXPECT_EQ(controller->status(), entry.expected);
        if (entry.exitStatus == 126) {
            EXPECT_EQ(window->events.back(), "cancelled: The installation was cancelled.")
                << "the user's own choice, not an error";
        } else {
            EXPECT_EQ(window->events.back(), "error: " + entry.expected.message());
        }
        EXPECT_EQ(restarts, 0);
        EXPECT_FALSE(fs::exists(file.parent_path())) << "the download is removed";
        controller.reset();
        settle();
    }
}

TEST_F(LinuxSoftwareUpdaterTest, SkipThisVersionAndRemindMeLater) {
    serveSignedUpdate();
    offerUpdate();
    // Remind me later closes the window, stores no skipped version and ends the cycle without
    // error.
    window->choose(Choice::remindMeLater);
    settle();
    EXPECT_TRUE(window->contains("closed"));
    EXPECT_FALSE(defaults->string(LinuxSoftwareUpdater::skippedVersionKey));
    EXPECT_EQ(delegate->calls,
              (std::vector<std::string>{"found 1.5.0/420", "willShow window", "finish ok", "sessionEnds"}));
    EXPECT_TRUE(controller->canCheckForUpdates());
    controller.reset();
    settle();

    window = std::make_shared<RecordingWindow::Log>();
    offerUpdate();
    window->choose(Choice::skipThisVersion);
    settle();
    // Skipping stores the internal version 420, not the display 1.5.0.
    EXPECT_EQ(defaults->string(LinuxSoftwareUpdater::skippedVersionKey), "420");
    // Two feed fetches and no package.
    EXPECT_EQ(requests().size(), 2u) << "nothing was downloaded";
}

TEST_F(LinuxSoftwareUpdaterTest, ClosingTheWindowDuringTheCheckEndsTheCycle) {
    serveSignedUpdate();
    makeController();
    updater->checkForUpdates();
    // Closes right after the check starts, before the feed has arrived.
    window->closed();
    settle();
    EXPECT_TRUE(controller->canCheckForUpdates());
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"finish ok"});
    // Whatever the aborted request left behind changes nothing.
    settle();
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"finish ok"});
}

TEST_F(LinuxSoftwareUpdaterTest, ScheduledChecksRunDailyAndLeaveTheAnnouncementToTheHost) {
    serveSignedUpdate();
    const auto day = std::chrono::hours(24);
    const auto seconds = [](auto time) {
        return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    };

    // Automatic checks off: nothing is scheduled.
    defaults->setBoolean(LinuxSoftwareUpdater::automaticallyChecksKey, false);
    makeController();
    EXPECT_FALSE(controller->automaticallyChecksForUpdates());
    // Automatic checks off: no time is scheduled.
    EXPECT_FALSE(updater->scheduledCheckTime());

    // Turned on with a check two hours ago: the next one is due 22 hours from now.
    defaults->setInteger(LinuxSoftwareUpdater::lastCheckTimeKey, seconds(now - std::chrono::hours(2)));
    // Turning checks on computes the next one from the stored last check: two hours ago plus a day
    // is 22 hours from now.
    updater->setAutomaticallyChecksForUpdates(true);
    // Mirrors the updater's setting in the controller, which the expectation below reads.
    controller->setAutomaticallyChecksForUpdates(updater->automaticallyChecksForUpdates());
    EXPECT_TRUE(controller->automaticallyChecksForUpdates());
    ASSERT_TRUE(updater->scheduledCheckTime());
    EXPECT_EQ(*updater->scheduledCheckTime(), now + std::chrono::hours(22));
    controller.reset();
    settle();

    // The last check a day ago: the check runs at once, finds the update and hands it to the host.
    std::vector<std::pair<std::string, std::string>> announced;
    // Last check exactly a day ago, so the next one is due now and runs when the controller is
    // made.
    defaults->setInteger(LinuxSoftwareUpdater::lastCheckTimeKey, seconds(now - day));
    makeController();
    controller->scheduledUpdateDidBecomeAvailable = [&](const std::string& display,
                                                        const std::string& version) {
        announced.emplace_back(display, version);
    };
    ASSERT_TRUE(spinUntil([&] { return !announced.empty(); }));
    EXPECT_EQ(announced, (std::vector<std::pair<std::string, std::string>>{{"1.5.0", "420"}}));
    EXPECT_EQ(controller->status(), Status::updateAvailable("1.5.0"));
    EXPECT_TRUE(window->events.empty()) << "no window for a scheduled update";
    // The check stores now, in seconds, as the last check time, and schedules the next one a day
    // later.
    EXPECT_EQ(defaults->integer(LinuxSoftwareUpdater::lastCheckTimeKey), seconds(now));
    ASSERT_TRUE(updater->scheduledCheckTime());
    EXPECT_EQ(*updater->scheduledCheckTime(), now + day);
    controller.reset();
    settle();

    // A skipped version is not announced again by a scheduled check; the user's own check still offers it.
    defaults->setString(LinuxSoftwareUpdater::skippedVersionKey, "420");
    // Also due now, so the scheduled check runs at once.
    defaults->setInteger(LinuxSoftwareUpdater::lastCheckTimeKey, seconds(now - day));
    announced.clear();
    makeController();
    controller->scheduledUpdateDidBecomeAvailable = [&](const std::string& display,
                                                        const std::string& version) {
        announced.emplace_back(display, version);
    };
    // The scheduled check ends up to date, since 420 is the skipped version.
    ASSERT_TRUE(spinUntil([&] { return controller->status() == Status::upToDate(); }));
    EXPECT_TRUE(announced.empty());
    // The user's check ignores the skipped version and reports 1.5.0.
    controller->checkForUpdates();
    ASSERT_TRUE(spinUntil([&] { return controller->status() != Status::checking(); }));
    EXPECT_EQ(controller->status(), Status::updateAvailable("1.5.0"));
}

TEST(UpdateArchiveVerifierTest, ChecksLengthThenSignature) {
    ASSERT_GE(sodium_init(), 0);
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(publicKey, secretKey);
    const std::string contents = "package contents";
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(contents.data()),
                         contents.size(), secretKey);
    const auto file = fs::temp_directory_path() / ("quillbridge-verify-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << contents;
    const ByteView key(publicKey, sizeof publicKey);
    const ByteView goodSignature(signature, sizeof signature);

    // Right length, signature and key pass.
    EXPECT_TRUE(UpdateArchiveVerifier::verify(file, contents.size(), goodSignature, key));
    // One byte more than the file: the length is checked before the signature.
    EXPECT_EQ(UpdateArchiveVerifier::verify(file, contents.size() + 1, goodSignature, key).error(),
              UpdateArchiveFailure::wrongLength);
    // A 31-byte prefix of the 32-byte key is reported as a bad signature.
    EXPECT_EQ(UpdateArchiveVerifier::verify(file, contents.size(), goodSignature, key.first(31)).error(),
              UpdateArchiveFailure::badSignature);
    // A file that does not exist is unreadable.
    EXPECT_EQ(UpdateArchiveVerifier::verify(file.string() + ".missing", contents.size(), goodSignature, key)
                  .error(),
              UpdateArchiveFailure::unreadable);
    // goodSignature views this array, so flipping a bit of its first byte makes the same view
    // carry a wrong signature.
    signature[0] ^= 1;
    EXPECT_EQ(UpdateArchiveVerifier::verify(file, contents.size(), goodSignature, key).error(),
              UpdateArchiveFailure::badSignature);
    fs::remove(file);
}

}  // namespace
}  // namespace quillbridge

namespace quillbridge {
namespace {

TEST(QProcessUpdateCommandRunnerTest, ReportsTheExitStatusOrThatTheProgramCouldNotRun) {
    struct Case {
        std::string program;
        std::vector<std::string> arguments;
        std::optional<int> expected;
    };
    const std::vector<Case> cases = {
        {"/bin/sh", {"-c", "exit 0"}, 0},
        {"/bin/sh", {"-c", "exit 126"}, 126},
        {"/bin/sh", {"-c", "kill -9 $$"}, std::nullopt},
        {"/nonexistent/pkexec", {}, std::nullopt},
    };
    for (const auto& entry : cases) {
        QProcessUpdateCommandRunner runner;
        int calls = 0;
        // Starts at -1, a value no case expects, so a callback that never runs cannot pass by
        // chance.
        std::optional<int> status = -1;
        runner.run(entry.program, entry.arguments, [&](std::optional<int> exitStatus) {
            ++calls;
            status = exitStatus;
        });
        ASSERT_TRUE(spinUntil([&] { return calls > 0; })) << entry.program;
        // settle gives a second callback a chance to arrive; exactly one is expected.
        settle();
        EXPECT_EQ(calls, 1) << entry.program;
        EXPECT_EQ(status, entry.expected) << entry.program << " " << entry.arguments.back();
    }
}

}  // namespace
}  // namespace quillbridge
