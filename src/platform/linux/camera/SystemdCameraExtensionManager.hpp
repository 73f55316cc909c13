#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "bridge/CameraExtensionManager.hpp"

namespace quillbridge {

// Activates the camera program as its systemd user service: enables and starts the unit through the user
// manager (org.freedesktop.systemd1 on the session bus), asking the manager to reload its units only when
// that changed a unit file or the unit's file changed on disk. Where no user manager answers, or it cannot
// load the unit (no unit file where it looks, or a broken one), it starts the program as a child of the host
// instead (in a process group of its own, ended by the host) and restarts it whenever it ends, until the
// manager goes. A masked unit is the user's choice: its activation fails. The state reading counts the camera
// as available as systemd means it (see isAvailableUnitState), or while the child runs. Each request runs on
// a thread of its own; its answer goes to the delegate on the main actor.
//
// Linux has no user approval and no restart to wait for: activations complete or fail. The program is built
// with the host, so an installed unit is never a different version to replace.
class SystemdCameraExtensionManager final : public CameraExtensionManager {
public:
    // programPath: the program to run as a child when there is no user manager; expectedUnitPath: where the
    // unit file was installed, named in the log when the manager cannot load it.
    SystemdCameraExtensionManager(asio::any_io_executor mainActor, std::string programPath,
                                  std::string expectedUnitPath = {});
    // Waits for the requests still running (each call times out) and stops the child, if any.
    ~SystemdCameraExtensionManager() override;
    SystemdCameraExtensionManager(const SystemdCameraExtensionManager&) = delete;
    SystemdCameraExtensionManager& operator=(const SystemdCameraExtensionManager&) = delete;

    CameraExtensionRequestID submitActivationRequest(
        std::weak_ptr<CameraExtensionRequestDelegate> delegate) override;
    CameraExtensionRequestID submitPropertiesRequest(
        std::weak_ptr<CameraExtensionRequestDelegate> delegate) override;

    // Whether a unit in this file state ("enabled", "static", "masked", ..., or "not-found" for a unit the
    // manager does not know) and active state ("active", "inactive", ...) gives the camera: an enabled,
    // static, runtime-enabled or linked unit file, or a running unit; never a masked or missing one.
    static bool isAvailableUnitState(std::string_view fileState, std::string_view activeState);

    // Whether the program runs as a child of the host (the fallback).
    bool isRunningChild() const;
    // The child's process id while one runs.
    pid_t childProcessID() const;

private:
    struct Request {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> isFinished;
    };

    // Runs the work on a thread of its own; the lock is held.
    void startRequest(std::function<void()> work);
    void superviseChild();
    // Starts the child's supervisor once; the lock is held.
    void startChildFallback();

    asio::any_io_executor mainActor_;
    std::string programPath_;
    std::string expectedUnitPath_;
    mutable std::mutex mutex_;
    std::condition_variable stopping_;
    CameraExtensionRequestID lastRequestID_ = 0;
    std::vector<Request> requests_;
    bool isStopping_ = false;
    bool childRequested_ = false;
    pid_t child_ = -1;
    std::jthread supervisor_;
};

}  // namespace quillbridge
