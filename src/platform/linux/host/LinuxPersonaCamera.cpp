/*
 * Builds the Persona virtual camera from two parts. A feeder pushes decoded frames into a PipeWire
 * sink and runs on a serial queue of its own. A controller manages the camera program through
 * systemd, the PipeWire device registry, demand notifications and a Qt restart alert. The helpers
 * above create() find the camera program and its expected user unit for the controller's extension
 * manager. Frames reach the feeder only through frameHandler(), which holds the feeder weakly. The
 * destructor switches feeding off and then releases the feeder on its own queue.
 */
#include "platform/linux/host/LinuxPersonaCamera.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "bridge/QueuedPersonaVirtualCameraFeeder.hpp"
#include "bridge/SystemPersonaVirtualCameraController.hpp"
#include "core/SerialQueue.hpp"
#include "platform/linux/camera/PipeWireCameraDeviceRegistry.hpp"
#include "platform/linux/camera/SdBusCameraDemandNotificationCenter.hpp"
#include "platform/linux/camera/SystemdCameraExtensionManager.hpp"
#include "platform/linux/dbus/SystemdUserManager.hpp"
#include "platform/linux/pipewire/PipeWirePersonaCameraSink.hpp"
#include "platform/linux/qt/QtCameraRestartAlertPresenter.hpp"
#include "virtual_devices/CameraDeviceIdentifiers.hpp"

namespace quillbridge {

namespace {

// True only for a regular file this process may execute. A missing path or a filesystem error
// gives false rather than throwing, because the error_code overload is used.
bool isExecutableFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

// The camera program: in the host's own prefix (beside the host's program), else the first on PATH; the
// name alone (which then fails to start, with its name in the log) when there is none.
std::string extensionProgramPath() {
    const std::string name(CameraDeviceIdentifiers::extensionProgramName);
    // The copy in the host's own prefix wins over PATH, so a home-prefix install runs its own
    // program even when another copy is on PATH.
    if (const std::filesystem::path prefix = SystemdUserManager::ownPrefix(); !prefix.empty())
        if (const auto beside = prefix / "bin" / name; isExecutableFile(beside))
            return beside.string();
    if (const char* path = std::getenv("PATH"); path != nullptr) {
        std::string_view remaining(path);
        // Walks PATH one colon-separated folder at a time: for "/usr/bin::/bin" the folders tried
        // are "/usr/bin" and then "/bin", and the empty one is skipped.
        while (!remaining.empty()) {
            const auto colon = remaining.find(':');
            const std::string_view folder = remaining.substr(0, colon);
            // With no colon left, the last folder has been taken and the remainder becomes empty,
            // which ends the loop.
            remaining = colon == std::string_view::npos ? std::string_view() : remaining.substr(colon + 1);
            if (folder.empty())
                continue;
            if (const auto candidate = std::filesystem::path(folder) / name; isExecutableFile(candidate))
                return candidate.string();
        }
    }
    return name;
}

// Where the install put the camera program's user unit, for the host's prefix.
std::string expectedUnitPath() {
    const std::filesystem::path prefix = SystemdUserManager::ownPrefix();
    // An unknown prefix gives an empty path.
    if (prefix.empty())
        return {};
    return (SystemdUserManager::unitDirectoryForPrefix(prefix) /
            std::string(CameraDeviceIdentifiers::extensionUserUnitName))
        .string();
}

}  // namespace

std::unique_ptr<LinuxPersonaCamera> LinuxPersonaCamera::create(asio::any_io_executor mainActor, Clock& clock,
                                                               BlockingWorkPool& blockingWork) {
    std::unique_ptr<LinuxPersonaCamera> camera(new LinuxPersonaCamera);
    // The queue must exist before the feeder, because the feeder is created on the queue's
    // executor and does its work there.
    camera->queue_ = std::make_unique<SerialQueue>("com.mossharbor.quillbridge.persona-camera-feeder");
    camera->feeder_ = QueuedPersonaVirtualCameraFeeder::create(camera->queue_->executor(), clock,
                                                               std::make_unique<PipeWirePersonaCameraSink>());
    SystemPersonaVirtualCameraController::Dependencies dependencies;
    dependencies.mainActor = mainActor;
    dependencies.clock = &clock;
    // The program and unit paths are resolved once, here, when the camera is created.
    dependencies.extensionManager = std::make_shared<SystemdCameraExtensionManager>(
        mainActor, extensionProgramPath(), expectedUnitPath());
    // The registry gets the blocking pool by reference, so that pool has to stay alive for as long
    // as the registry uses it.
    dependencies.deviceRegistry = std::make_shared<PipeWireCameraDeviceRegistry>(blockingWork);
    dependencies.notifications = std::make_shared<SdBusCameraDemandNotificationCenter>();
    dependencies.restartAlert = std::make_shared<QtCameraRestartAlertPresenter>();
    camera->controller_ = SystemPersonaVirtualCameraController::create(std::move(dependencies));
    return camera;
}

LinuxPersonaCamera::~LinuxPersonaCamera() {
    if (feeder_) {
        // Feeding is switched off before the release. sync blocks until the release has run on the
        // queue, so the feeder is gone before the queue member is destroyed.
        feeder_->setWantsToFeed(false);
        // The feeder's work runs on the queue: let the last of it go there before the queue stops.
        queue_->sync([feeder = std::move(feeder_)]() mutable { feeder.reset(); });
    }
}

std::function<void(DecodedPersonaCameraFrame)> LinuxPersonaCamera::frameHandler() const {
    // The handler captures a weak pointer. If the receiver keeps the handler after this camera's
    // feeder is gone, the handler drops frames instead of reaching a freed feeder.
    return [weakFeeder =
                std::weak_ptr<QueuedPersonaVirtualCameraFeeder>(feeder_)](DecodedPersonaCameraFrame frame) {
        if (auto feeder = weakFeeder.lock())
            feeder->submit(std::move(frame));
    };
}

}  // namespace quillbridge
