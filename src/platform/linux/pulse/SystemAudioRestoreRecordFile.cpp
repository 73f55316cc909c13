#include "platform/linux/pulse/SystemAudioRestoreRecordFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/Logger.hpp"

namespace quillbridge {
namespace {

const Logger recordLogger{"SystemAudioMuteController"};

constexpr std::string_view formatLine = "quillbridge-host sound restore 2";
// Written by earlier builds: no owner line.
constexpr std::string_view firstFormatLine = "quillbridge-host sound restore 1";
constexpr std::string_view ownerPrefix = "owner ";
// Far more than the sinks of any desktop; a bigger file is not ours.
constexpr std::size_t maximumSize = 64 * 1024;
// Tells apart the files that clear() takes aside in this process.
std::atomic<unsigned> asideCount{0};

bool writeAll(int descriptor, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(descriptor, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::optional<std::filesystem::path> SystemAudioRestoreRecordFile::defaultPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(runtime) / "quillbridge-host-sound-restore";
}

SystemAudioRestoreRecordFile::SystemAudioRestoreRecordFile(std::filesystem::path path, ProcessRunToken owner)
    : path_(std::move(path)), owner_(std::move(owner)) {}

bool SystemAudioRestoreRecordFile::save(const std::set<std::string>& mutedByHost) {
    std::string text(formatLine);
    text += '\n';
    text += ownerPrefix;
    text += owner_.text();
    text += '\n';
    for (const std::string& name : mutedByHost) {
        // A line per name: a name that would break the lines cannot be recorded (no sound server gives one).
        if (name.empty() || name.find_first_of(std::string_view("\n\0", 2)) != std::string::npos) {
            recordLogger.error("Could not record an output for restoring after a crash: device=", name);
            continue;
        }
        text += name;
        text += '\n';
    }
    const std::filesystem::path partial = path_.string() + "." + std::to_string(::getpid()) + ".new";
    const int descriptor =
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
    if (descriptor < 0) {
        recordLogger.error("Could not write the sound restore record: ", path_.string(), ": ",
                           std::strerror(errno));
        return false;
    }
    bool written = ::fchmod(descriptor, S_IRUSR | S_IWUSR) == 0 && writeAll(descriptor, text) &&
                   ::fsync(descriptor) == 0;
    struct stat status {};
    written = written && ::fstat(descriptor, &status) == 0;
    const int savedErrno = errno;
    ::close(descriptor);
    if (!written || ::rename(partial.c_str(), path_.c_str()) != 0) {
        recordLogger.error("Could not write the sound restore record: ", path_.string(), ": ",
                           std::strerror(written ? errno : savedErrno));
        ::unlink(partial.c_str());
        return false;
    }
    seen_ = SeenFile{status.st_dev, status.st_ino, status.st_uid, true, std::move(text)};
    return true;
}

std::optional<std::set<std::string>> SystemAudioRestoreRecordFile::load() {
    seen_.reset();
    const int descriptor = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (descriptor < 0) {
        if (errno != ENOENT) {
            recordLogger.error("Could not read the sound restore record: ", path_.string(), ": ",
                               std::strerror(errno));
        }
        return std::nullopt;
    }
    std::optional<SeenFile> file = examine(descriptor);
    const int savedErrno = errno;
    ::close(descriptor);
    if (!file) {
        recordLogger.error("Could not read the sound restore record: ", path_.string(), ": ",
                           std::strerror(savedErrno));
        return std::nullopt;
    }
    bool isRecord = file->isRegular && file->owner == ::getuid() && file->text.size() <= maximumSize;
    std::set<std::string> names;
    std::optional<ProcessRunToken> writer;
    std::string_view rest(file->text);
    // Each line ends with a line break; none is empty.
    const auto takeLine = [&rest]() -> std::optional<std::string_view> {
        const std::size_t end = rest.find('\n');
        if (end == std::string_view::npos || end == 0) {
            return std::nullopt;
        }
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
        return line;
    };
    if (isRecord) {
        const std::optional<std::string_view> format = takeLine();
        isRecord = format == formatLine || format == firstFormatLine;
        if (isRecord && format == formatLine) {
            const std::optional<std::string_view> owner = takeLine();
            if (owner && owner->starts_with(ownerPrefix)) {
                writer = ProcessRunToken::parse(owner->substr(ownerPrefix.size()));
            }
            isRecord = writer.has_value();
        }
        while (isRecord && !rest.empty()) {
            const std::optional<std::string_view> name = takeLine();
            isRecord = name.has_value();
            if (name) {
                names.emplace(*name);
            }
        }
    }
    if (!isRecord) {
        recordLogger.error("The sound restore record is not readable and is removed: ", path_.string());
        seen_ = std::move(file);
        clear();
        return std::nullopt;
    }
    if (writer && *writer != owner_ && writer->isRunningHere()) {
        recordLogger.notice("The sound restore record is of a host that still runs and stays: ",
                            path_.string());
        return std::nullopt;
    }
    seen_ = std::move(file);
    return names;
}

void SystemAudioRestoreRecordFile::clear() {
    // Only what this object read or wrote is its to remove.
    const std::optional<SeenFile> expected = std::exchange(seen_, std::nullopt);
    if (!expected) {
        return;
    }
    // Taken aside in one step: a record another run writes from now on lands at the path and is left alone.
    const std::filesystem::path aside =
        path_.string() + "." + std::to_string(::getpid()) + "-" + std::to_string(asideCount++) + ".old";
    if (::rename(path_.c_str(), aside.c_str()) != 0) {
        if (errno != ENOENT) {
            recordLogger.error("Could not remove the sound restore record: ", path_.string(), ": ",
                               std::strerror(errno));
        }
        return;
    }
    std::optional<SeenFile> taken;
    if (const int descriptor = ::open(aside.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        descriptor >= 0) {
        taken = examine(descriptor);
        ::close(descriptor);
    }
    if (taken == expected) {
        if (::unlink(aside.c_str()) == 0) {
            return;
        }
        recordLogger.error("Could not remove the sound restore record: ", path_.string(), ": ",
                           std::strerror(errno));
    }
    // Another run's record, written since this object read or wrote its own.
    putBack(aside);
}

std::optional<SystemAudioRestoreRecordFile::SeenFile> SystemAudioRestoreRecordFile::examine(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return std::nullopt;
    }
    SeenFile file{status.st_dev, status.st_ino, status.st_uid, S_ISREG(status.st_mode), {}};
    if (!file.isRegular) {
        return file;
    }
    file.text.resize(maximumSize + 1);
    std::size_t filled = 0;
    while (filled < file.text.size()) {
        const ssize_t count = ::read(descriptor, file.text.data() + filled, file.text.size() - filled);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    file.text.resize(filled);
    return file;
}

void SystemAudioRestoreRecordFile::putBack(const std::filesystem::path& aside) const {
    // Never over a record written at the path meanwhile: that one is newer.
    int result = ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE);
    if (result != 0 && errno == EINVAL) {
        // A file system that renames only by replacing: a new link refuses to replace as well.
        result = ::link(aside.c_str(), path_.c_str());
        if (result == 0) {
            ::unlink(aside.c_str());
        }
    }
    if (result == 0) {
        return;
    }
    if (errno == EEXIST) {
        // The one at the path replaced it.
        ::unlink(aside.c_str());
        return;
    }
    recordLogger.error("Could not put back the sound restore record of another run: ", aside.string(), ": ",
                       std::strerror(errno));
}

}  // namespace quillbridge
