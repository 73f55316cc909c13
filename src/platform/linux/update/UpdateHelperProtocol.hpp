#pragma once

#include <cstdint>
#include <string_view>

namespace quillbridge {

// How the host and its package helper (quillbridge-update-helper, run as root through pkexec) talk: the
// helper's commands and arguments, and its exit statuses, each with the message the host shows for it. The
// helper prints the same message on its standard error. Statuses stay clear of pkexec's own 126 (the password
// prompt was dismissed) and 127 (not authorised).
namespace update_helper {

// install-update FILE LENGTH SIGNATURE: the host's update package as downloaded, its length and its Base64
// Ed25519 signature from the update feed.
inline constexpr std::string_view installUpdateCommand = "install-update";
// install-microphone: the microphone package this copy of the host carries.
inline constexpr std::string_view installMicrophoneCommand = "install-microphone";
// remove-microphone: removes the microphone package.
inline constexpr std::string_view removeMicrophoneCommand = "remove-microphone";

inline constexpr std::string_view hostPackageName = "quillbridge-host";
inline constexpr std::string_view microphonePackageName = "quillbridge-microphone";

// The largest package either side accepts. The host's package is a few megabytes (its libraries come from the
// system); the bound leaves room for growth without letting a feed make anyone handle gigabytes.
inline constexpr std::uint64_t maximumPackageLength = 32ull * 1024 * 1024;

enum class Status : int {
    done = 0,
    usage = 64,
    notConfigured = 65,
    unreadable = 66,
    tooLarge = 67,
    wrongLength = 68,
    badSignature = 69,
    notAPackage = 70,
    wrongPackage = 71,
    wrongArchitecture = 72,
    notNewer = 73,
    packageManagerFailed = 74,
    notCarriedVersion = 75,
    newerMicrophoneInstalled = 76,
    untrustedFile = 77,
    unknownBuild = 78,
};

// The message for a status; nothing for done or a status the helper never gives.
constexpr std::string_view messageFor(int status) {
    switch (static_cast<Status>(status)) {
        case Status::done:
            return {};
        case Status::usage:
            return "The package helper was called wrongly. Please report this to the developers.";
        case Status::notConfigured:
            return "This copy of Quillbridge Host was built without the update signing key and cannot "
                   "install updates.";
        case Status::unreadable:
            return "The downloaded update could not be read for installation. Please try again later.";
        case Status::tooLarge:
            return "The package is larger than an update may be (32 MB). It was not installed.";
        case Status::wrongLength:
            return "The update does not have the length the update feed gave. It was not installed.";
        case Status::badSignature:
            return "The update is improperly signed and could not be validated. Please try again later.";
        case Status::notAPackage:
            return "The downloaded file is not a Debian package. It was not installed.";
        case Status::wrongPackage:
            return "The downloaded package is not Quillbridge Host. It was not installed.";
        case Status::wrongArchitecture:
            return "The package is built for another kind of computer. It was not installed.";
        case Status::notNewer:
            return "The downloaded package is not newer than the installed Quillbridge Host. It was not "
                   "installed.";
        case Status::packageManagerFailed:
            return "An error occurred while installing the update. Please try again later.";
        case Status::notCarriedVersion:
            return "The microphone package is not the one this copy of Quillbridge Host carries. It was not "
                   "installed.";
        case Status::newerMicrophoneInstalled:
            return "A newer Quillbridge Microphone is already installed. Nothing was changed.";
        case Status::untrustedFile:
            return "The package helper or the package it was to install is not owned by root, or users other "
                   "than root can change it. Nothing was changed.";
        case Status::unknownBuild:
            return "This copy of Quillbridge Host was built without a build number, so it cannot tell which "
                   "updates are newer and installs none.";
    }
    return {};
}

}  // namespace update_helper
}  // namespace quillbridge
