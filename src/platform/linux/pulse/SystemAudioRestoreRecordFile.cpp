#include "platform/linux/pulse/SystemAudioRestoreRecordFile.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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
// A file that clear() takes aside is named "<record>.<RUN>-<N>.old": RUN the token of the process that took
// it (an earlier build wrote its process ID alone), N telling apart the files that process took.
constexpr std::string_view asideSuffix = ".old";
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

// What kernels and file systems answer to a renaming flag they do not have.
bool meansUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP || error == EPERM;
}

// Moves `from` to `to` unless something is at `to` (false, errno EEXIST then). Where renaming cannot refuse
// to replace, a new link takes its place: it refuses to replace as well.
bool renameWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (!meansUnsupported(errno) || ::link(from.c_str(), to.c_str()) != 0) {
        return false;
    }
    // Should this fail, both names hold the one file: the next start removes the second as the same record.
    ::unlink(from.c_str());
    return true;
}

// Whether the process that took a file aside by this name has ended, so that nobody will put it back or
// remove it any more. A token tells its run exactly; an earlier build's process ID only tells that no process
// has it now (one that reuses the ID keeps the file aside until it ends: late, never lost).
bool tookAsideByARunThatEnded(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || !name.ends_with(asideSuffix)) {
        return false;
    }
    name.remove_prefix(prefix.size());
    name.remove_suffix(asideSuffix.size());
    const std::size_t dash = name.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == name.size() ||
        !std::ranges::all_of(name.substr(dash + 1),
                             [](char digit) { return digit >= '0' && digit <= '9'; })) {
        return false;
    }
    const std::string_view run = name.substr(0, dash);
    if (const std::optional<ProcessRunToken> token = ProcessRunToken::parse(run)) {
        return !token->isRunningHere();
    }
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(run.data(), run.data() + run.size(), pid);
    if (run.empty() || error != std::errc() || end != run.data() + run.size() || pid <= 0) {
        return false;
    }
    return ::kill(pid, 0) != 0 && errno == ESRCH;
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
    putBackWhatEndedRunsLeftAside();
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
    const std::filesystem::path aside = path_.string() + "." + ProcessRunToken::current().text() + "-" +
                                        std::to_string(asideCount++) + std::string(asideSuffix);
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
    putBack(aside, taken);
}

void SystemAudioRestoreRecordFile::putBackWhatEndedRunsLeftAside() const {
    const std::filesystem::path folder = path_.has_parent_path() ? path_.parent_path() : ".";
    const std::string prefix = path_.filename().string() + ".";
    std::vector<std::filesystem::path> left;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        if (tookAsideByARunThatEnded(entry->path().filename().native(), prefix)) {
            left.push_back(entry->path());
        }
    }
    if (error && error != std::errc::no_such_file_or_directory) {
        recordLogger.error("Could not look for sound restore records left aside: ", folder.string(), ": ",
                           error.message());
    }
    std::ranges::sort(left);
    for (const std::filesystem::path& aside : left) {
        std::optional<SeenFile> file;
        if (const int descriptor = ::open(aside.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            descriptor >= 0) {
            file = examine(descriptor);
            ::close(descriptor);
        }
        // Only a file of this user's is a record; anything else by that name is not ours to move.
        if (!file || !file->isRegular || file->owner != ::getuid()) {
            continue;
        }
        if (putBack(aside, file)) {
            recordLogger.notice("Put back a sound restore record that an ended run left aside: ",
                                aside.string());
        }
    }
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

bool SystemAudioRestoreRecordFile::putBack(const std::filesystem::path& aside,
                                           const std::optional<SeenFile>& asideFile) const {
    // Never over a record at the path: it may be newer, and it is no less another run's.
    if (renameWithoutReplacing(aside, path_)) {
        return true;
    }
    if (errno == ENOENT) {
        // Another run put it back or removed it meanwhile.
        return false;
    }
    if (errno != EEXIST) {
        recordLogger.error("Could not put back the sound restore record of another run: ", aside.string(),
                           ": ", std::strerror(errno));
        return false;
    }
    // The one aside goes only when the one at the path says the same; else it waits for a start that finds
    // the path free.
    std::optional<SeenFile> there;
    if (const int descriptor = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        descriptor >= 0) {
        there = examine(descriptor);
        ::close(descriptor);
    }
    if (asideFile && there && asideFile->isRegular && there->isRegular && asideFile->text == there->text) {
        if (::unlink(aside.c_str()) != 0 && errno != ENOENT) {
            recordLogger.error("Could not remove the sound restore record: ", aside.string(), ": ",
                               std::strerror(errno));
        }
        return false;
    }
    recordLogger.notice("A sound restore record of another run stays aside while another is in place: ",
                        aside.string());
    return false;
}

}  // namespace quillbridge
