// quillbridge-update-helper: the only program the host runs as root. pkexec starts it (the polkit action
// com.mossharbor.quillbridge.update-helper names it); it takes no path to anything it runs and no key: the
// release key, this build's package version, the carried microphone package and the programs it calls are
// fixed when it is built.
//
//   install-update FILE LENGTH SIGNATURE   copies FILE, opened with the rights of the user who asked, into a
//                                         root-owned folder, checks the copy's length, its Ed25519 signature
//                                         by the release key, and that it is the host's package for this
//                                         machine, newer than this build and the installed host; then
//                                         installs the copy with apt-get. A build without a build number
//                                         installs none.
//   install-microphone                    the same for the microphone package this copy of the host carries
//                                         (its name and this build's version, no signature: it came with the
//                                         host, so it must be root's: owned by root, writable by nobody
//                                         else).
//   remove-microphone                     removes the microphone package.
//
// Whatever the command, the helper refuses to act when its own program is not root's in the same sense. That
// is a guard against a bad install (a package unpacked with the wrong owner or mode), not a protection: a
// user who can change the program can remove the check too, and a program started through the dynamic loader
// checks the loader. What keeps a user's copy from running as root is where the helper lives (a root-owned
// folder under /usr) and the polkit action, which names that one path. Every refusal ends with its own exit
// status and message (UpdateHelperProtocol.hpp); the host shows them.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sodium.h>

#include "platform/linux/update/UpdateHelperProtocol.hpp"

#ifndef QUILLBRIDGE_HELPER_PUBLIC_KEY
#error "QUILLBRIDGE_HELPER_PUBLIC_KEY (the Base64 release key, may be empty) is set by the build"
#endif
#ifndef QUILLBRIDGE_HELPER_PACKAGE_VERSION
#error "QUILLBRIDGE_HELPER_PACKAGE_VERSION (this build's package version) is set by the build"
#endif
#ifndef QUILLBRIDGE_HELPER_UPDATE_FLOOR
#error \
    "QUILLBRIDGE_HELPER_UPDATE_FLOOR (the version an update must be newer than, empty: none) is set by the build"
#endif
#ifndef QUILLBRIDGE_HELPER_CARRIED_MICROPHONE
#error "QUILLBRIDGE_HELPER_CARRIED_MICROPHONE (the microphone package the host carries) is set by the build"
#endif

namespace quillbridge::update_helper {
namespace {

constexpr const char* workDirectory = "/run/quillbridge-update";
constexpr const char* aptGet = "/usr/bin/apt-get";
constexpr const char* dpkg = "/usr/bin/dpkg";
constexpr const char* dpkgDeb = "/usr/bin/dpkg-deb";
constexpr const char* dpkgQuery = "/usr/bin/dpkg-query";
// What a child program's output may be at most; dpkg's answers here are a few lines.
constexpr std::size_t maximumOutputLength = 64 * 1024;

// A refusal ends the run: the folders of the run are removed on the way out.
struct Refusal {
    Status status;
    std::string detail;
};

[[noreturn]] void refuse(Status status, std::string_view detail = {}) {
    throw Refusal{status, std::string(detail)};
}

int report(const Refusal& refusal) {
    const auto message = messageFor(static_cast<int>(refusal.status));
    std::fprintf(stderr, "quillbridge-update-helper: %.*s", static_cast<int>(message.size()), message.data());
    if (!refusal.detail.empty()) {
        std::fprintf(stderr, " (%s)", refusal.detail.c_str());
    }
    std::fputc('\n', stderr);
    return static_cast<int>(refusal.status);
}

// Runs a program with a fixed environment and its standard input from /dev/null; its standard output is
// kept when output is given (up to the bound), else it goes to ours. The exit status, or nothing when it
// did not exit normally.
std::optional<int> runProgram(const std::vector<std::string>& arguments, std::string* output) {
    int pipeEnds[2] = {-1, -1};
    if (output && ::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return std::nullopt;
    }
    if (child == 0) {
        const int input = ::open("/dev/null", O_RDONLY);
        if (input < 0 || ::dup2(input, STDIN_FILENO) < 0) {
            ::_exit(127);
        }
        if (output && ::dup2(pipeEnds[1], STDOUT_FILENO) < 0) {
            ::_exit(127);
        }
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
        char locale[] = "LC_ALL=C";
        char frontend[] = "DEBIAN_FRONTEND=noninteractive";
        char* environment[] = {path, locale, frontend, nullptr};
        ::execve(argv.front(), argv.data(), environment);
        ::_exit(127);
    }
    bool overflowed = false;
    if (output) {
        ::close(pipeEnds[1]);
        char buffer[4096];
        for (;;) {
            const auto count = ::read(pipeEnds[0], buffer, sizeof buffer);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                break;
            }
            if (output->size() + static_cast<std::size_t>(count) > maximumOutputLength) {
                overflowed = true;
                continue;
            }
            output->append(buffer, static_cast<std::size_t>(count));
        }
        ::close(pipeEnds[0]);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    if (!WIFEXITED(status) || overflowed) {
        return std::nullopt;
    }
    return WEXITSTATUS(status);
}

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// A folder of ours for this run, under a root-owned 0700 folder that nobody else can enter; removed with
// what it holds when the run ends.
class PrivateFolder {
public:
    PrivateFolder() {
        if (::mkdir(workDirectory, 0700) != 0 && errno != EEXIST) {
            refuse(Status::unreadable,
                   std::string("cannot create ") + workDirectory + ": " + std::strerror(errno));
        }
        struct stat info {};
        if (::lstat(workDirectory, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
            (info.st_mode & 0077) != 0) {
            refuse(Status::unreadable, std::string(workDirectory) + " is not a private folder of this user");
        }
        std::string pattern = std::string(workDirectory) + "/run-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            refuse(Status::unreadable, std::string("cannot create a folder: ") + std::strerror(errno));
        }
        path_ = pattern;
    }
    ~PrivateFolder() {
        if (!file_.empty()) {
            ::unlink(file_.c_str());
        }
        ::rmdir(path_.c_str());
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;

    // The one file the folder holds.
    const std::string& file() {
        if (file_.empty()) {
            file_ = path_ + "/package.deb";
        }
        return file_;
    }

private:
    std::string path_;
    std::string file_;
};

// Refuses a file that root would run or install unless it is root's: owned by root and writable by nobody
// else.
void requireRootsOwn(int descriptor, const std::string& path) {
    struct stat info {};
    if (::fstat(descriptor, &info) != 0) {
        refuse(Status::untrustedFile, path + ": " + std::strerror(errno));
    }
    if (info.st_uid != 0) {
        refuse(Status::untrustedFile,
               path + " is owned by uid " + std::to_string(info.st_uid) + ", not root");
    }
    if ((info.st_mode & S_IWGRP) != 0) {
        refuse(Status::untrustedFile, path + " can be changed by its group");
    }
    if ((info.st_mode & S_IWOTH) != 0) {
        refuse(Status::untrustedFile, path + " can be changed by every user");
    }
}

// The helper's own program, as the kernel ran it.
void requireOwnProgramIsRoots() {
    char path[4096] = {};
    const auto length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    const std::string name = length > 0 ? std::string(path, static_cast<std::size_t>(length)) : "its program";
    const int descriptor = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        refuse(Status::untrustedFile, "cannot open " + name + ": " + std::strerror(errno));
    }
    requireRootsOwn(descriptor, name);
    ::close(descriptor);
}

// The user pkexec runs the helper for.
struct Caller {
    uid_t uid = 0;
    gid_t group = 0;
    std::string name;
};

// The caller PKEXEC_UID names; nothing when the helper does not run as root for pkexec (a test copy run
// unprivileged, or root running it directly: then root is the caller).
std::optional<Caller> pkexecCaller() {
    const char* text = std::getenv("PKEXEC_UID");
    if (text == nullptr || ::geteuid() != 0) {
        return std::nullopt;
    }
    const std::string_view view(text);
    uid_t value = 0;
    const auto [end, error] = std::from_chars(view.data(), view.data() + view.size(), value);
    // (uid_t)-1 means "unchanged" to setresuid.
    if (view.empty() || error != std::errc() || end != view.data() + view.size() ||
        value == static_cast<uid_t>(-1)) {
        refuse(Status::usage, "PKEXEC_UID is not a user id");
    }
    const passwd* entry = ::getpwuid(value);
    if (entry == nullptr) {
        refuse(Status::usage, "PKEXEC_UID names no user");
    }
    return Caller{entry->pw_uid, entry->pw_gid, entry->pw_name};
}

// What the child that opens as the caller sends back: 0 with the descriptor, or the errno of the open.
constexpr int callerRightsNotTaken = -1;

// Opens the file in a child that has become the caller (user, group and supplementary groups: root's groups
// lend nothing) and takes the descriptor back over a socket pair. The open's errno in `openError` when it
// failed.
int openInChildAs(const Caller& caller, const std::string& path, int& openError) {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        refuse(Status::unreadable, std::string("cannot create a socket pair: ") + std::strerror(errno));
    }
    const pid_t child = ::fork();
    if (child < 0) {
        refuse(Status::unreadable, std::string("cannot fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        ::close(ends[0]);
        int result = callerRightsNotTaken;
        int descriptor = -1;
        if (::initgroups(caller.name.c_str(), caller.group) == 0 &&
            ::setresgid(caller.group, caller.group, caller.group) == 0 &&
            ::setresuid(caller.uid, caller.uid, caller.uid) == 0 && ::geteuid() == caller.uid &&
            ::getegid() == caller.group) {
            descriptor = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            result = descriptor < 0 ? errno : 0;
        }
        iovec part{&result, sizeof result};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        if (descriptor >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
        }
        ::_exit(::sendmsg(ends[1], &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof result) ? 0 : 1);
    }
    ::close(ends[1]);
    int result = callerRightsNotTaken;
    iovec part{&result, sizeof result};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t received = -1;
    do {
        received = ::recvmsg(ends[0], &message, MSG_CMSG_CLOEXEC);
    } while (received < 0 && errno == EINTR);
    ::close(ends[0]);
    int descriptor = -1;
    if (received == static_cast<ssize_t>(sizeof result)) {
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
             header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
                header->cmsg_len == CMSG_LEN(sizeof(int))) {
                std::memcpy(&descriptor, CMSG_DATA(header), sizeof(int));
            }
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (received != static_cast<ssize_t>(sizeof result) || result == callerRightsNotTaken ||
        (result == 0) != (descriptor >= 0)) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
        refuse(Status::unreadable, "cannot take the caller's rights to open " + path);
    }
    openError = result;
    return descriptor;
}

// Opens a file the way the user who asked could: a user cannot make root read what the user may not. The
// file must be a regular file (a pipe or a device is refused before it is read).
int openAsCaller(const std::string& path) {
    int descriptor = -1;
    int openError = 0;
    if (const auto caller = pkexecCaller()) {
        descriptor = openInChildAs(*caller, path, openError);
    } else {
        descriptor = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        openError = errno;
    }
    if (descriptor < 0) {
        refuse(Status::unreadable, path + ": " + std::strerror(openError));
    }
    struct stat info {};
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        refuse(Status::unreadable, path + " is not a regular file");
    }
    return descriptor;
}

// Copies exactly `length` bytes (nothing when the length is unknown: at most the bound) from the source
// into the private folder's file; the copy is what every later step reads.
std::uint64_t copyInto(int source, const std::string& target, std::optional<std::uint64_t> length) {
    const int output = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (output < 0) {
        refuse(Status::unreadable, target + ": " + std::strerror(errno));
    }
    const std::uint64_t limit = length.value_or(maximumPackageLength);
    std::uint64_t copied = 0;
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const auto count = ::read(source, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            refuse(Status::unreadable, std::strerror(errno));
        }
        if (count == 0) {
            break;
        }
        copied += static_cast<std::uint64_t>(count);
        if (copied > limit) {
            refuse(length ? Status::wrongLength : Status::tooLarge);
        }
        for (ssize_t written = 0; written < count;) {
            const auto step =
                ::write(output, buffer.data() + written, static_cast<std::size_t>(count - written));
            if (step < 0 && errno == EINTR) {
                continue;
            }
            if (step <= 0) {
                refuse(Status::unreadable, target + ": " + std::strerror(errno));
            }
            written += step;
        }
    }
    ::close(source);
    if (::close(output) != 0) {
        refuse(Status::unreadable, target + ": " + std::strerror(errno));
    }
    if (length && copied != *length) {
        refuse(Status::wrongLength);
    }
    return copied;
}

// The whole copy against the release key, read through a private mapping of the root-owned file.
bool hasValidSignature(const std::string& file, std::uint64_t length, const unsigned char* signature,
                       const unsigned char* publicKey) {
    const int descriptor = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) {
        return false;
    }
    void* mapped = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE, descriptor, 0);
    ::close(descriptor);
    if (mapped == MAP_FAILED) {
        return false;
    }
    const bool valid = crypto_sign_verify_detached(signature, static_cast<const unsigned char*>(mapped),
                                                   static_cast<unsigned long long>(length), publicKey) == 0;
    ::munmap(mapped, static_cast<std::size_t>(length));
    return valid;
}

struct ControlFields {
    std::string package;
    std::string version;
    std::string architecture;
};

// The package's own name, version and architecture, as dpkg-deb reads them from the copy.
ControlFields controlFieldsOf(const std::string& file) {
    std::map<std::string, std::string> fields;
    for (const char* name : {"Package", "Version", "Architecture"}) {
        std::string value;
        if (runProgram({dpkgDeb, "--field", file, name}, &value) != 0) {
            refuse(Status::notAPackage);
        }
        value = trimmed(std::move(value));
        if (value.empty() || value.find('\n') != std::string::npos) {
            refuse(Status::notAPackage, std::string("no single ") + name + " field");
        }
        fields[name] = std::move(value);
    }
    return {fields["Package"], fields["Version"], fields["Architecture"]};
}

void requireThisArchitecture(const ControlFields& fields) {
    std::string machine;
    if (runProgram({dpkg, "--print-architecture"}, &machine) != 0) {
        refuse(Status::packageManagerFailed, "dpkg --print-architecture failed");
    }
    machine = trimmed(std::move(machine));
    if (fields.architecture != machine && fields.architecture != "all") {
        refuse(Status::wrongArchitecture, fields.architecture + " on " + machine);
    }
}

// The version dpkg has installed of a package; nothing when it is not installed.
std::optional<std::string> installedVersion(std::string_view package) {
    std::string answer;
    const auto status = runProgram(
        {dpkgQuery, "--show", "--showformat=${db:Status-Abbrev}|${Version}", std::string(package)}, &answer);
    if (status != 0) {
        return std::nullopt;
    }
    const auto bar = answer.find('|');
    if (bar == std::string::npos || !answer.starts_with("ii")) {
        return std::nullopt;
    }
    auto version = trimmed(answer.substr(bar + 1));
    return version.empty() ? std::nullopt : std::optional(version);
}

// Whether left is newer than right in dpkg's order.
bool isNewer(const std::string& left, const std::string& right) {
    return runProgram({dpkg, "--compare-versions", left, "gt", right}, nullptr) == 0;
}

void installCopy(const std::string& file, bool reinstall) {
    std::vector<std::string> command{aptGet, "install", "--yes"};
    if (reinstall) {
        command.push_back("--reinstall");
    }
    command.push_back(file);
    if (runProgram(command, nullptr) != 0) {
        refuse(Status::packageManagerFailed, "apt-get failed");
    }
}

std::optional<std::uint64_t> parseLength(std::string_view text) {
    std::uint64_t value = 0;
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

int installUpdate(const std::string& file, std::string_view lengthText, std::string_view signatureText) {
    // Without this build's number no version can be told newer than the installed one.
    const std::string_view ownVersion = QUILLBRIDGE_HELPER_UPDATE_FLOOR;
    if (ownVersion.empty()) {
        refuse(Status::unknownBuild);
    }
    const std::string_view keyText = QUILLBRIDGE_HELPER_PUBLIC_KEY;
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    std::size_t keyLength = 0;
    if (keyText.empty() ||
        sodium_base642bin(publicKey, sizeof publicKey, keyText.data(), keyText.size(), nullptr, &keyLength,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        keyLength != sizeof publicKey) {
        refuse(Status::notConfigured);
    }
    const auto length = parseLength(lengthText);
    if (!length || *length == 0) {
        refuse(Status::usage, "the length is not a number");
    }
    if (*length > maximumPackageLength) {
        refuse(Status::tooLarge);
    }
    unsigned char signature[crypto_sign_BYTES];
    std::size_t signatureLength = 0;
    if (sodium_base642bin(signature, sizeof signature, signatureText.data(), signatureText.size(), nullptr,
                          &signatureLength, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        signatureLength != sizeof signature) {
        refuse(Status::badSignature, "the signature is not 64 bytes of Base64");
    }

    const int source = openAsCaller(file);
    struct stat info {};
    if (::fstat(source, &info) != 0 || static_cast<std::uint64_t>(info.st_size) != *length) {
        refuse(Status::wrongLength);
    }
    PrivateFolder folder;
    copyInto(source, folder.file(), *length);
    if (!hasValidSignature(folder.file(), *length, signature, publicKey)) {
        refuse(Status::badSignature);
    }
    const auto fields = controlFieldsOf(folder.file());
    if (fields.package != hostPackageName) {
        refuse(Status::wrongPackage, fields.package);
    }
    requireThisArchitecture(fields);
    // Newer than this build and than what dpkg has installed (a copy installed by hand leaves dpkg none).
    std::string floor(ownVersion);
    if (const auto installed = installedVersion(hostPackageName); installed && isNewer(*installed, floor)) {
        floor = *installed;
    }
    if (!isNewer(fields.version, floor)) {
        refuse(Status::notNewer, fields.version + " over " + floor);
    }
    installCopy(folder.file(), false);
    return 0;
}

int installMicrophone() {
    const int source = openAsCaller(QUILLBRIDGE_HELPER_CARRIED_MICROPHONE);
    requireRootsOwn(source, QUILLBRIDGE_HELPER_CARRIED_MICROPHONE);
    PrivateFolder folder;
    copyInto(source, folder.file(), std::nullopt);
    const auto fields = controlFieldsOf(folder.file());
    if (fields.package != microphonePackageName) {
        refuse(Status::wrongPackage, fields.package);
    }
    requireThisArchitecture(fields);
    if (fields.version != QUILLBRIDGE_HELPER_PACKAGE_VERSION) {
        refuse(Status::notCarriedVersion, fields.version);
    }
    if (const auto installed = installedVersion(microphonePackageName);
        installed && isNewer(*installed, fields.version)) {
        refuse(Status::newerMicrophoneInstalled, *installed);
    }
    installCopy(folder.file(), true);
    return 0;
}

int removeMicrophone() {
    if (runProgram({aptGet, "remove", "--yes", std::string(microphonePackageName)}, nullptr) != 0) {
        refuse(Status::packageManagerFailed, "apt-get failed");
    }
    return 0;
}

}  // namespace
}  // namespace quillbridge::update_helper

int main(int argc, char** argv) {
    using namespace quillbridge::update_helper;
    ::umask(077);
    try {
        if (sodium_init() < 0) {
            refuse(Status::unreadable, "libsodium cannot start");
        }
        requireOwnProgramIsRoots();
        const std::vector<std::string> arguments(argv + 1, argv + argc);
        if (arguments.size() == 4 && arguments[0] == installUpdateCommand) {
            return installUpdate(arguments[1], arguments[2], arguments[3]);
        }
        if (arguments.size() == 1 && arguments[0] == installMicrophoneCommand) {
            return installMicrophone();
        }
        if (arguments.size() == 1 && arguments[0] == removeMicrophoneCommand) {
            return removeMicrophone();
        }
        refuse(Status::usage,
               "usage: install-update FILE LENGTH SIGNATURE | install-microphone | remove-microphone");
    } catch (const Refusal& refusal) {
        return report(refusal);
    }
}
