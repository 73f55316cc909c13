/*
 * Keeps the camera program running, preferably as a systemd user unit and otherwise as a child
 * process the host restarts. Each request runs on a thread of its own. Activation enables, loads,
 * reloads if needed and starts the unit, and falls back to a supervised child when no user manager
 * answers or the unit cannot be found or loaded. The properties request reports the program
 * enabled from the unit's file and active states, or once the child fallback has started. Results
 * are posted to the main actor, and mutex_ guards the request threads, the child's pid and the
 * stopping flag.
 */
#include "platform/linux/camera/SystemdCameraExtensionManager.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <utility>
#include <variant>

#include <asio/post.hpp>

#include "core/Logger.hpp"
#include "platform/linux/dbus/SystemdUserManager.hpp"
#include "virtual_devices/CameraDeviceIdentifiers.hpp"

// Lets posix_spawn hand the host's environment to the child.
extern char** environ;

namespace quillbridge {

namespace {

// Keeps a program that exits at once from being restarted in a tight loop.
constexpr auto childRestartDelay = std::chrono::seconds(1);

// Starts the program as the host's child in a process group of its own: a signal to the host's group (Ctrl+C
// or the hang-up of the terminal it runs in) reaches the host alone, which then ends the child in order. The
// child starts with SIGPIPE at its default action, whatever the host does with it. An errno value on failure.
int spawnChild(std::string& program, pid_t& child) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    // Process group 0 makes a new group whose ID is the child's pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaultActions;
    sigemptyset(&defaultActions);
    sigaddset(&defaultActions, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaultActions);
    // argv holds only the program path; posix_spawn takes non-const char pointers, which is why
    // program is passed by non-const reference.
    char* arguments[] = {program.data(), nullptr};
    // posix_spawn reports failure through its return value rather than errno.
    const int result = ::posix_spawn(&child, program.c_str(), nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    return result;
}

const std::string unitName(CameraDeviceIdentifiers::extensionUserUnitName);

CameraExtensionRequestError requestError(const SystemdUserManagerError& error) {
    CameraExtensionRequestError failure;
    failure.code = error.code;
    failure.description = error.description;
    return failure;
}

// The user manager's answer to activation: done, failed, or the program is to run as the host's child (why).
struct ChildFallback {
    std::string reason;
};
using ActivationOutcome = std::variant<std::monostate, CameraExtensionRequestError, ChildFallback>;

ActivationOutcome enableAndStartUnit(const std::string& expectedUnitPath) {
    // Suffix for fallback reasons, empty when no expected unit path was given.
    const std::string expected =
        expectedUnitPath.empty() ? std::string() : " (expected at " + expectedUnitPath + ")";
    // A missing user manager or unknown unit still lets the program run as a child, so those
    // become ChildFallback; a plain failure goes to the delegate as a request error.
    auto outcomeOf = [&](const SystemdUserManagerError& error) -> ActivationOutcome {
        switch (error.kind) {
            case SystemdUserManagerError::Kind::noUserManager:
                return ChildFallback{"no systemd user manager answers on the session bus"};
            case SystemdUserManagerError::Kind::noSuchUnit:
                return ChildFallback{"the systemd user manager has no unit " + unitName + expected + ": " +
                                     error.description};
            case SystemdUserManagerError::Kind::failed:
                break;
        }
        return requestError(error);
    };
    SystemdUserManager manager;
    // The result, true when files or links changed, feeds the reload decision below.
    const auto changed = manager.enableUnitFile(unitName);
    if (!changed)
        return outcomeOf(changed.error());
    auto status = manager.loadUnit(unitName);
    if (!status)
        return outcomeOf(status.error());
    // The manager reads unit files when it loads them: only a changed file or link needs a reload.
    if (*changed || status->needsDaemonReload) {
        if (const auto reloaded = manager.reload(); !reloaded)
            return outcomeOf(reloaded.error());
        // A reload makes the state loaded before it stale, so the unit is loaded again.
        status = manager.loadUnit(unitName);
        if (!status)
            return outcomeOf(status.error());
    }
    // These load states mean systemd has no usable definition of the unit, so the program runs as
    // a child instead.
    if (status->loadState == "not-found" || status->loadState == "bad-setting" ||
        status->loadState == "error")
        return ChildFallback{"the systemd user manager could not load " + unitName + " (" +
                             status->loadState + ")" + expected};
    // A masked unit fails here, with the manager's text.
    if (const auto started = manager.startUnit(unitName); !started)
        return outcomeOf(started.error());
    return std::monostate{};
}

}  // namespace

SystemdCameraExtensionManager::SystemdCameraExtensionManager(asio::any_io_executor mainActor,
                                                             std::string programPath,
                                                             std::string expectedUnitPath)
    : mainActor_(std::move(mainActor)),
      programPath_(std::move(programPath)),
      expectedUnitPath_(std::move(expectedUnitPath)) {}

// Masked or missing files never count. A running or reloading unit counts whatever its file state;
// otherwise only file states that allow starting it count. For example, "disabled" with "active"
// gives true, while "disabled" with "inactive" gives false.
bool SystemdCameraExtensionManager::isAvailableUnitState(std::string_view fileState,
                                                         std::string_view activeState) {
    if (fileState == "masked" || fileState == "masked-runtime" || fileState == "not-found")
        return false;
    if (activeState == "active" || activeState == "reloading")
        return true;
    return fileState == "enabled" || fileState == "enabled-runtime" || fileState == "static" ||
           fileState == "linked" || fileState == "linked-runtime";
}

SystemdCameraExtensionManager::~SystemdCameraExtensionManager() {
    // The request threads are moved out under the lock but destroyed after it is released.
    // Destroying a jthread joins it, and their work takes mutex_, so destroying them while holding
    // the lock would deadlock.
    std::vector<Request> requests;
    {
        std::lock_guard lock(mutex_);
        isStopping_ = true;
        requests = std::move(requests_);
        // Ends a running child; the supervisor's waitpid then returns and the supervisor sees
        // isStopping_.
        if (child_ > 0)
            ::kill(child_, SIGTERM);
    }
    // Cuts short the supervisor's restart delay.
    stopping_.notify_all();
    requests.clear();
    if (supervisor_.joinable())
        supervisor_.join();
}

bool SystemdCameraExtensionManager::isRunningChild() const {
    std::lock_guard lock(mutex_);
    return child_ > 0;
}

pid_t SystemdCameraExtensionManager::childProcessID() const {
    std::lock_guard lock(mutex_);
    return child_;
}

CameraExtensionRequestID SystemdCameraExtensionManager::submitActivationRequest(
    std::weak_ptr<CameraExtensionRequestDelegate> delegate) {
    std::lock_guard lock(mutex_);
    // IDs are taken under mutex_, so each request gets a distinct ID, starting at 1.
    const CameraExtensionRequestID id = ++lastRequestID_;
    startRequest([this, id, delegate = std::move(delegate)] {
        // Runs on the request's own thread, which keeps the blocking D-Bus calls off the main
        // actor.
        ActivationOutcome outcome = enableAndStartUnit(expectedUnitPath_);
        if (auto* fallback = std::get_if<ChildFallback>(&outcome)) {
            std::lock_guard lock(mutex_);
            // The child starts at most once per manager and never during destruction; either way,
            // the fallback is reported to the delegate as completed.
            if (!childRequested_ && !isStopping_) {
                Logger("PersonaCameraExtensionActivation")
                    .notice("Running the Persona camera program ", programPath_,
                            " as a child of the host: ", fallback->reason);
                startChildFallback();
            }
            outcome = std::monostate{};
        }
        // Because the delegate is held weakly, one that is gone by the time this runs on the main
        // actor receives nothing.
        asio::post(mainActor_, [delegate, id, outcome = std::move(outcome)] {
            auto target = delegate.lock();
            if (!target)
                return;
            if (auto* failure = std::get_if<CameraExtensionRequestError>(&outcome))
                target->requestDidFail(id, *failure);
            else
                target->requestDidFinish(id, CameraExtensionActivationResult::completed);
        });
    });
    return id;
}

CameraExtensionRequestID SystemdCameraExtensionManager::submitPropertiesRequest(
    std::weak_ptr<CameraExtensionRequestDelegate> delegate) {
    std::lock_guard lock(mutex_);
    const CameraExtensionRequestID id = ++lastRequestID_;
    startRequest([this, id, delegate = std::move(delegate)] {
        std::optional<CameraExtensionRequestError> failure;
        std::vector<CameraExtensionProperties> properties;
        SystemdUserManager manager;
        auto fileState = manager.unitFileState(unitName);
        bool childRequested = false;
        {
            std::lock_guard lock(mutex_);
            childRequested = childRequested_;
        }
        // An unknown unit counts as "not-found", which isAvailableUnitState refuses, although a
        // requested child can still mark the program enabled.
        if (!fileState && fileState.error().kind == SystemdUserManagerError::Kind::noSuchUnit)
            fileState = std::string("not-found");
        if (fileState) {
            const auto status = manager.loadUnit(unitName);
            // A failed load leaves the active state empty, so the file state alone decides.
            const std::string activeState = status ? status->activeState : std::string();
            CameraExtensionProperties entry;
            entry.isEnabled = isAvailableUnitState(*fileState, activeState) || childRequested;
            properties.push_back(entry);
        } else if (fileState.error().kind == SystemdUserManagerError::Kind::failed) {
            failure = requestError(fileState.error());
        } else if (childRequested) {
            CameraExtensionProperties entry;
            entry.isEnabled = true;
            properties.push_back(entry);
        }
        asio::post(mainActor_,
                   [delegate, id, failure = std::move(failure), properties = std::move(properties)] {
                       auto target = delegate.lock();
                       if (!target)
                           return;
                       if (failure)
                           target->requestDidFail(id, *failure);
                       else
                           target->requestFoundProperties(id, properties);
                   });
    });
    return id;
}

void SystemdCameraExtensionManager::startRequest(std::function<void()> work) {
    // Threads of requests that have ended are joined here, so that they do not pile up.
    std::erase_if(requests_, [](Request& request) { return request.isFinished->load(); });
    auto isFinished = std::make_shared<std::atomic<bool>>(false);
    requests_.push_back({std::jthread([work = std::move(work), isFinished] {
                             work();
                             // Set only after work returns, so a true flag means the request's
                             // work is complete.
                             isFinished->store(true);
                         }),
                         isFinished});
}

void SystemdCameraExtensionManager::startChildFallback() {
    // Runs with mutex_ held. Setting the flag before the thread starts lets later requests see the
    // fallback at once.
    childRequested_ = true;
    supervisor_ = std::jthread([this] { superviseChild(); });
}

void SystemdCameraExtensionManager::superviseChild() {
    // The lock is held except while waiting for the child, so the destructor sees child_ either as
    // -1 or as a pid not yet reaped.
    std::unique_lock lock(mutex_);
    bool didLogSpawnFailure = false;
    while (!isStopping_) {
        pid_t child = -1;
        // posix_spawn may leave the pid undefined on failure, hence the reset below. The failure
        // is logged once and retried after each delay.
        if (const int result = spawnChild(programPath_, child); result != 0) {
            child = -1;
            if (!didLogSpawnFailure) {
                didLogSpawnFailure = true;
                Logger("PersonaCameraExtensionActivation")
                    .error("Could not start the Persona camera program ", programPath_, ": ",
                           std::strerror(result));
            }
        }
        child_ = child;
        if (child > 0) {
            lock.unlock();
            int status = 0;
            // waitpid is retried when a signal interrupts it; any other error ends the wait.
            while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
            }
            lock.lock();
            // Cleared after reaping, so the destructor never signals a pid the system may have
            // reused.
            child_ = -1;
        }
        // Ended (or could not start): start it again a little later, unless the host is going.
        stopping_.wait_for(lock, childRestartDelay, [this] { return isStopping_; });
    }
}

}  // namespace quillbridge
