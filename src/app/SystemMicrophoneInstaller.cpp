/*
 * Derives the installer's observable state from files on disk and from a probe of the running
 * program; assign notifies observers only when a field actually changes. refreshState reads the
 * carried metadata and the installed property list, classifies the installation by comparing
 * versions, and starts a probe whose answer becomes the restart advice. openInstallerPackage
 * starts the package helper through pkexec, then a coroutine polls refreshState until the expected
 * state holds, and holds again after a confirmation delay. Probes and watches keep only weak
 * references, and probes carry a generation, so a destroyed installer or a superseded probe writes
 * nothing.
 */
#include "app/SystemMicrophoneInstaller.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>

#include "core/BlockingWorkPool.hpp"

namespace quillbridge {
namespace {

// Files read here are small property lists; anything larger is refused unread.
constexpr std::uintmax_t maximumPropertyListByteCount = 1024 * 1024;

// Yields nothing for a missing key, a node that is not a string, or a null string.
std::optional<std::string> stringValue(plist_t dictionary, const char* key) {
    plist_t node = plist_dict_get_item(dictionary, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return std::nullopt;
    }
    char* text = nullptr;
    plist_get_string_val(node, &text);
    if (text == nullptr) {
        return std::nullopt;
    }
    std::string value(text);
    // The caller owns the text libplist returned, so it is freed once copied.
    std::free(text);
    return value;
}

// Only ASCII '0' to '9', whatever the locale.
bool isDigit(char character) {
    return character >= '0' && character <= '9';
}

}  // namespace

// Every instance is owned by a shared_ptr, because the probe and watch coroutines rely on
// weak_from_this.
std::shared_ptr<SystemMicrophoneInstaller> SystemMicrophoneInstaller::create(Dependencies dependencies) {
    return std::shared_ptr<SystemMicrophoneInstaller>(new SystemMicrophoneInstaller(std::move(dependencies)));
}

SystemMicrophoneInstaller::SystemMicrophoneInstaller(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {}

void SystemMicrophoneInstaller::addObserver(std::function<void()> observer) {
    observers_.push_back(std::move(observer));
}

template <class T>
void SystemMicrophoneInstaller::assign(T& field, T value) {
    // An equal value notifies no one, while each changed field notifies every observer once, so
    // one refreshState may notify several times.
    if (field == value) {
        return;
    }
    field = std::move(value);
    for (const auto& observer : observers_) {
        observer();
    }
}

std::optional<DriverBundleInfo> SystemMicrophoneInstaller::readDriverBundleInfo(
    std::span<const std::uint8_t> bytes) {
    // Empty input and input over 1 MiB are refused before parsing, which also keeps the size
    // within the uint32 cast below.
    if (bytes.empty() || bytes.size() > maximumPropertyListByteCount) {
        return std::nullopt;
    }
    plist_t root = nullptr;
    // Accepts XML or binary property lists; when parsing fails, root stays null.
    plist_from_memory(reinterpret_cast<const char*>(bytes.data()), static_cast<std::uint32_t>(bytes.size()),
                      &root);
    if (root == nullptr) {
        return std::nullopt;
    }
    std::optional<DriverBundleInfo> info;
    if (plist_get_node_type(root) == PLIST_DICT) {
        auto identifier = stringValue(root, "CFBundleIdentifier");
        auto version = stringValue(root, "CFBundleVersion");
        // The identifier may be empty; only the version has to be non-empty.
        if (identifier && version && !version->empty()) {
            auto shortVersion = stringValue(root, "CFBundleShortVersionString");
            // Example: short version "1.2" with version "45" gives "1.2 (45)"; a short version
            // that is missing or empty gives "45".
            std::string display =
                shortVersion && !shortVersion->empty() ? *shortVersion + " (" + *version + ")" : *version;
            info = DriverBundleInfo{*identifier, *version, std::move(display)};
        }
    }
    // Freed on every path after a successful parse; info holds copied strings.
    plist_free(root);
    return info;
}

std::strong_ordering SystemMicrophoneInstaller::compareVersions(std::string_view left,
                                                                std::string_view right) {
    // Example: "1.10" against "1.9". The runs "1" are equal, the '.' bytes are equal, then "10"
    // outranks "9" by length, so the result is greater. "007" against "7" strips to "7" and "7",
    // so they compare equal.
    std::size_t l = 0;
    std::size_t r = 0;
    while (l < left.size() && r < right.size()) {
        if (isDigit(left[l]) && isDigit(right[r])) {
            std::size_t lEnd = l;
            std::size_t rEnd = r;
            while (lEnd < left.size() && isDigit(left[lEnd])) {
                ++lEnd;
            }
            while (rEnd < right.size() && isDigit(right[rEnd])) {
                ++rEnd;
            }
            // By value: without leading zeros, the longer run is the larger number.
            std::string_view lDigits = left.substr(l, lEnd - l);
            std::string_view rDigits = right.substr(r, rEnd - r);
            // find_first_not_of returns npos for a run of zeros; min clamps it to the size, so
            // "000" becomes empty, which is the value zero.
            lDigits.remove_prefix(std::min(lDigits.find_first_not_of('0'), lDigits.size()));
            rDigits.remove_prefix(std::min(rDigits.find_first_not_of('0'), rDigits.size()));
            // Once leading zeros are gone, a longer run is the larger number; runs of equal length
            // then compare digit by digit.
            if (auto order = lDigits.size() <=> rDigits.size(); order != 0) {
                return order;
            }
            if (auto order = lDigits.compare(rDigits) <=> 0; order != 0) {
                return order;
            }
            l = lEnd;
            r = rEnd;
            continue;
        }
        // Other characters compare as unsigned bytes, so bytes above 127 sort after ASCII.
        if (auto order = static_cast<unsigned char>(left[l]) <=> static_cast<unsigned char>(right[r]);
            order != 0) {
            return order;
        }
        ++l;
        ++r;
    }
    // Whatever is left over decides: "1.0" against "1.0a" leaves 0 against 1 characters, so less;
    // both exhausted is equal. The indices may differ after runs with leading zeros, which is why
    // remaining lengths are compared and not whole lengths.
    return (left.size() - l) <=> (right.size() - r);
}

bool SystemMicrophoneInstaller::isPackageInstallPrefix(const std::filesystem::path& prefix) {
    // Only a lexical check, so symlinks are not resolved; normalising folds "/usr//" or "/usr/./"
    // to "/usr/", and the loop strips the trailing slash, while "/" keeps its single one.
    auto text = prefix.lexically_normal().string();
    while (text.size() > 1 && text.ends_with('/')) {
        text.pop_back();
    }
    return text == packageInstallPrefix;
}

// Yields nothing for the package prefix, otherwise the prefix itself for the group to name.
std::optional<std::string> SystemMicrophoneInstaller::ownInstallPrefix() const {
    if (isPackageInstallPrefix(dependencies_.installPrefix)) {
        return std::nullopt;
    }
    return dependencies_.installPrefix.string();
}

std::optional<DriverBundleInfo> SystemMicrophoneInstaller::readBundleInfoFile(
    const std::filesystem::path& path) const {
    std::error_code error;
    // Follows symlinks; any error reads as "not a regular file".
    if (!std::filesystem::is_regular_file(path, error)) {
        return std::nullopt;
    }
    auto size = std::filesystem::file_size(path, error);
    // The size is checked before reading so an oversized file is never read into memory.
    if (error || size > maximumPropertyListByteCount) {
        return std::nullopt;
    }
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Reaching end of file is the normal way the read stops; any other failure refuses the file.
    if (!file.good() && !file.eof()) {
        return std::nullopt;
    }
    return readDriverBundleInfo(bytes);
}

void SystemMicrophoneInstaller::refreshState() {
    // Every refresh drops the last launch error, including refreshes made by the package watch.
    assign(launchErrorMessage_, std::optional<std::string>());
    const auto& resources = dependencies_.resourcesDirectory;
    auto metadata = readBundleInfoFile(resources / metadataFileName);
    // Versions are compared only when the metadata is present and carries the expected identifier.
    const bool metadataIsOurs = metadata && metadata->bundleIdentifier == expectedBundleIdentifier;
    std::error_code error;
    const bool hasPackage = std::filesystem::is_regular_file(resources / installPackageFileName, error);
    // Both the package file and the metadata are required for resources to count.
    assign(hasInstallerResources_, hasPackage && metadataIsOurs);
    assign(installedVersion_, std::optional<std::string>());

    const auto& installed = dependencies_.installedDriverDirectory;
    // An error while checking also counts as not installed.
    if (!std::filesystem::exists(installed, error)) {
        assign(state_, InstallationState::notInstalled);
        // With nothing installed, a restart is recommended while the program still answers.
        probeDriver([](bool loaded) { return loaded; });
        return;
    }
    auto info = readBundleInfoFile(installed / "Contents" / "Info.plist");
    if (!info || info->bundleIdentifier != expectedBundleIdentifier) {
        assign(state_, InstallationState::invalidInstallation);
        // Bumps the generation without probing, so a probe still under way cannot bring back
        // advice, which is cleared.
        ++driverProbeGeneration_;
        assign(restartIsRecommended_, false);
        return;
    }
    assign(installedVersion_, std::optional<std::string>(info->displayVersion));
    if (!metadataIsOurs) {
        assign(state_, InstallationState::installed);
    } else {
        // Example: installed "12" against carried "13" is less, so updateAvailable; "14" against
        // "13" gives newerVersionInstalled.
        auto order = compareVersions(info->bundleVersion, metadata->bundleVersion);
        assign(state_, order < 0   ? InstallationState::updateAvailable
                       : order > 0 ? InstallationState::newerVersionInstalled
                                   : InstallationState::installed);
    }
    // Installed: a restart is recommended when the program does not answer.
    probeDriver([](bool loaded) { return !loaded; });
}

void SystemMicrophoneInstaller::probeDriver(std::function<bool(bool loaded)> recommend) {
    // Each probe takes a new generation; only the answer that matches the latest generation is
    // stored.
    const std::uint64_t generation = ++driverProbeGeneration_;
    // Whether the program answers, then how it is started here.
    auto probe = [loadedProbe = dependencies_.isDriverLoaded, describe = dependencies_.describeProgramStart] {
        const bool loaded = loadedProbe();
        // Without describeProgramStart the answer holds a default-constructed ProgramStart.
        return std::pair(loaded, describe ? describe() : ProgramStart{});
    };
    // Without a pool, the probe blocks the caller and its results are stored at once.
    if (dependencies_.probeWork == nullptr) {
        const auto [loaded, start] = probe();
        assign(programStart_, start);
        assign(restartIsRecommended_, recommend(loaded));
        return;
    }
    driverProbeTask_ = Task::spawn(
        dependencies_.executor,
        [weakSelf = weak_from_this(), pool = dependencies_.probeWork, probe = std::move(probe),
         recommend = std::move(recommend), generation]() -> asio::awaitable<void> {
            std::pair<bool, ProgramStart> answer;
            try {
                answer = co_await runBlocking(*pool, "microphone program probe", probe);
            } catch (const BlockingWorkRefused&) {
                co_return;
            }
            auto self = weakSelf.lock();
            // Stores only when the installer still lives and no newer probe or advice has started.
            if (self && self->driverProbeGeneration_ == generation) {
                self->assign(self->programStart_, std::move(answer.second));
                self->assign(self->restartIsRecommended_, recommend(answer.first));
            }
        },
        "microphone program probe");
}

void SystemMicrophoneInstaller::openInstallerPackage(Package package) {
    if (package == Package::install) {
        // An install is complete once a version at least as new as the carried one is installed;
        // completion then probes for a program that should be loaded.
        openInstallerPackage(package, DriverRuntimeRequirement::loaded, [](InstallationState state) {
            return state == InstallationState::installed || state == InstallationState::newerVersionInstalled;
        });
    } else {
        // A removal is complete once nothing is installed; completion then probes for a program
        // that should be unloaded.
        openInstallerPackage(package, DriverRuntimeRequirement::unloaded, [](InstallationState state) {
            return state == InstallationState::notInstalled;
        });
    }
}

bool SystemMicrophoneInstaller::openInstallerPackage(Package package, DriverRuntimeRequirement requirement,
                                                     std::function<bool(InstallationState)> isComplete) {
    assign(launchErrorMessage_, std::optional<std::string>());
    // Checked first, so a refused copy changes neither the generation nor the advice.
    if (!isPackageInstallPrefix(dependencies_.installPrefix)) {
        // Never the package tool for a copy outside /usr: the system's package would go to /usr, and what
        // root would run and install here is the user's to change.
        assign(launchErrorMessage_, std::optional<std::string>(installedWithHostMessage));
        return false;
    }
    // A probe still under way answers for the state before this package: its answer must not come back.
    ++driverProbeGeneration_;
    // The advice is cleared before launching; after a failed launch it stays cleared.
    assign(restartIsRecommended_, false);
    std::vector<std::string> command;
    if (package == Package::install) {
        auto path = dependencies_.resourcesDirectory / installPackageFileName;
        std::error_code error;
        // Only installing needs the carried package on disk; removal skips this check.
        if (!std::filesystem::is_regular_file(path, error)) {
            assign(launchErrorMessage_, std::optional<std::string>(missingPackageMessage));
            return false;
        }
        // Only the helper path goes on the command line, since the helper finds the carried
        // package itself.
        command = {"pkexec", dependencies_.packageHelper.string(), "install-microphone"};
    } else {
        command = {"pkexec", dependencies_.packageHelper.string(), "remove-microphone"};
    }
    if (!dependencies_.launch(command)) {
        assign(launchErrorMessage_, std::optional<std::string>(openFailedMessage));
        return false;
    }
    // Only a successful launch starts watching.
    startPackageMonitoring(requirement, std::move(isComplete));
    return true;
}

void SystemMicrophoneInstaller::startPackageMonitoring(DriverRuntimeRequirement requirement,
                                                       std::function<bool(InstallationState)> isComplete) {
    packageMonitoringTask_ = Task();
    auto clock = dependencies_.clock;
    packageMonitoringTask_ = Task::spawn(
        dependencies_.executor,
        [weakSelf = weak_from_this(), clock, requirement,
         isComplete = std::move(isComplete)]() -> asio::awaitable<void> {
            // A deadline on the injected clock: polls every second for up to 600 seconds, then
            // ends with no final probe.
            const auto deadline = clock->now() + watchDuration;
            while (clock->now() < deadline) {
                co_await clock->sleepFor(watchPollInterval);
                auto self = weakSelf.lock();
                if (!self) {
                    co_return;
                }
                // Each poll refreshes everything, which also starts a probe with refreshState's
                // own advice rule until the final probe below replaces it.
                self->refreshState();
                if (!isComplete(self->state_)) {
                    continue;
                }
                // The strong reference is released across the delay so the installer can be
                // destroyed while this waits.
                self.reset();
                co_await clock->sleepFor(watchConfirmationDelay);
                self = weakSelf.lock();
                if (!self) {
                    co_return;
                }
                self->refreshState();
                // If the state did not hold after the delay, polling resumes until the deadline.
                if (isComplete(self->state_)) {
                    self->probeDriver([requirement](bool loaded) {
                        // Installing recommends a restart when the program does not answer;
                        // removing recommends one when it still answers.
                        return requirement == DriverRuntimeRequirement::loaded ? !loaded : loaded;
                    });
                    co_return;
                }
            }
        },
        "microphone package watch");
}

}  // namespace quillbridge
