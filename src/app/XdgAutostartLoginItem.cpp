/*
 * Keeps a desktop entry in an XDG autostart folder that starts the program at login. status()
 * reads it back and counts it as registered unless its main group hides or disables it.
 * registerItem() writes a complete entry to a temporary file in the same folder and renames it
 * over entryPath(), so a reader never sees half an entry. unregisterItem() deletes it.
 */
#include "app/XdgAutostartLoginItem.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <utility>

namespace quillbridge {
namespace {

// Strips spaces, tabs and carriage returns at both ends: " Hidden = true\r" gives "Hidden = true";
// all blanks give an empty string.
std::string trimmedEntryText(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// The program as one argument of an Exec line: quoted, with the characters the quoting reserves escaped, then
// escaped again as a desktop-entry string; field codes are doubled.
std::string execArgument(const std::string& path) {
    // Example: the path a"b%c becomes "a\"b%c" after quoting, then "a\\"b%%c" after the
    // desktop-entry pass.
    std::string quoted = "\"";
    for (const char character : path) {
        if (character == '"' || character == '`' || character == '$' || character == '\\') {
            quoted += '\\';
        }
        quoted += character;
    }
    quoted += '"';
    std::string escaped;
    for (const char character : quoted) {
        if (character == '\\') {
            escaped += "\\\\";
        } else if (character == '%') {
            escaped += "%%";
        } else {
            escaped += character;
        }
    }
    return escaped;
}

std::string describe(int error) {
    return std::error_code(error, std::generic_category()).message();
}

}  // namespace

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path autostartFolder,
                                             std::filesystem::path programPath)
    : autostartFolder_(std::move(autostartFolder)), programPath_(std::move(programPath)) {}

std::filesystem::path XdgAutostartLoginItem::defaultAutostartFolder() {
    // A relative XDG_CONFIG_HOME is ignored; without HOME the folder falls back to
    // /.config/autostart.
    if (const char* configHome = std::getenv("XDG_CONFIG_HOME");
        configHome != nullptr && std::filesystem::path(configHome).is_absolute()) {
        return std::filesystem::path(configHome) / "autostart";
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr ? home : "/") / ".config" / "autostart";
}

std::string XdgAutostartLoginItem::entryText(const std::filesystem::path& programPath) {
    std::ostringstream text;
    text << "[Desktop Entry]\n"
         << "Type=Application\n"
         << "Name=Quillbridge Host\n"
         << "Exec=" << execArgument(programPath.string()) << "\n"
         << "Icon=quillbridge-host\n"
         << "Terminal=false\n"
         << "X-GNOME-Autostart-enabled=true\n";
    return text.str();
}

LoginItemService::Status XdgAutostartLoginItem::status() const {
    std::error_code error;
    // The error_code overload keeps a missing or unreadable folder from throwing; it just reads as
    // not registered.
    if (!std::filesystem::is_regular_file(entryPath(), error)) {
        return Status::notRegistered;
    }
    std::ifstream entry(entryPath());
    if (!entry) {
        return Status::notRegistered;
    }
    bool inMainGroup = false;
    std::string line;
    while (std::getline(entry, line)) {
        const std::string text = trimmedEntryText(line);
        // A group header switches the keys on or off: only keys under [Desktop Entry] count.
        if (text.starts_with('[')) {
            inMainGroup = text == "[Desktop Entry]";
            continue;
        }
        if (!inMainGroup) {
            continue;
        }
        const auto equals = text.find('=');
        if (equals == std::string::npos) {
            continue;
        }
        const std::string key = trimmedEntryText(std::string_view(text).substr(0, equals));
        const std::string value = trimmedEntryText(std::string_view(text).substr(equals + 1));
        // Only these two values disable the entry; any other content, even an empty file, reads as
        // enabled.
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return Status::notRegistered;
        }
    }
    return Status::enabled;
}

std::expected<void, std::string> XdgAutostartLoginItem::registerItem() {
    const std::string path = programPath_.string();
    // A line break would end the Exec line early, and an empty path has nothing to start.
    if (path.empty() || path.find_first_of("\n\r") != std::string::npos) {
        return std::unexpected("The program's location cannot be written into a startup entry.");
    }
    std::error_code error;
    std::filesystem::create_directories(autostartFolder_, error);
    if (error) {
        return std::unexpected(error.message());
    }
    // mkstemp replaces the XXXXXX in place. The temporary file sits in the target folder so the
    // rename stays on one filesystem.
    std::string temporary = (autostartFolder_ / ".quillbridge-host.desktop.XXXXXX").string();
    const int descriptor = ::mkstemp(temporary.data());
    if (descriptor < 0) {
        return std::unexpected(describe(errno));
    }
    const std::string text = entryText(programPath_);
    std::size_t written = 0;
    int failure = 0;
    // Loops over partial writes and retries after EINTR.
    while (written < text.size()) {
        const ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = errno;
            break;
        }
        written += static_cast<std::size_t>(count);
    }
    // mkstemp creates the file readable only by its owner. Each later step runs only while nothing
    // has failed, and close always runs, but the first failure is the one reported.
    if (failure == 0 && ::fchmod(descriptor, 0644) != 0) {
        failure = errno;
    }
    if (failure == 0 && ::fsync(descriptor) != 0) {
        failure = errno;
    }
    if (::close(descriptor) != 0 && failure == 0) {
        failure = errno;
    }
    // Replaces an existing entry in one step.
    if (failure == 0 && ::rename(temporary.c_str(), entryPath().c_str()) != 0) {
        failure = errno;
    }
    // On any failure the temporary file is removed and the previous entry, if any, stays as it
    // was.
    if (failure != 0) {
        ::unlink(temporary.c_str());
        return std::unexpected(describe(failure));
    }
    return {};
}

std::expected<void, std::string> XdgAutostartLoginItem::unregisterItem() {
    // An entry already absent, or a folder path that is not a directory, counts as unregistered.
    if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        return std::unexpected(describe(errno));
    }
    return {};
}

}  // namespace quillbridge
