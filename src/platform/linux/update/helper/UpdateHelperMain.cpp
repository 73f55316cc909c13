// quillbridge-update-helper: the only program the host runs as root. pkexec starts it (the polkit action
// com.mossharbor.quillbridge.update-helper names it); it takes no path to anything it runs and no key: the
// release key, this build's package version, the carried microphone package and the programs it calls are
// fixed when it is built.
//
//   install-update FILE LENGTH SIGNATURE   copies FILE into a root-owned folder, checks the copy's length,
//                                         its Ed25519 signature by the release key, and that it is the host's
//                                         package for this machine, newer than the installed host; then
//                                         installs the copy with apt-get.
//   install-microphone                    the same for the microphone package this copy of the host carries
//                                         (its name and this build's version, no signature: it came with the
//                                         host).
//   remove-microphone                     removes the microphone package.
//
// Every refusal ends with its own exit status and message (UpdateHelperProtocol.hpp); the host shows them.
#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/mman.h>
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

// Opens a file the way the user who asked could: a user cannot make root read what the user may not. The
// file must be a regular file (a pipe or a device is refused before it is read).
int openAsCaller(const std::string& path) {
    const char* callerText = std::getenv("PKEXEC_UID");
    const bool switchUser = callerText != nullptr && ::geteuid() == 0;
    uid_t caller = 0;
    gid_t callerGroup = 0;
    if (switchUser) {
        const std::string_view text(callerText);
        unsigned long value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        const passwd* entry = error == std::errc() && end == text.data() + text.size()
                                  ? ::getpwuid(static_cast<uid_t>(value))
                                  : nullptr;
        if (entry == nullptr) {
            refuse(Status::usage, "PKEXEC_UID names no user");
        }
        caller = entry->pw_uid;
        callerGroup = entry->pw_gid;
        ::setfsgid(callerGroup);
        ::setfsuid(caller);
        // setfsuid answers with the previous value and fails silently: asking again tells whether it took.
        if (static_cast<uid_t>(::setfsuid(caller)) != caller ||
            static_cast<gid_t>(::setfsgid(callerGroup)) != callerGroup) {
            ::setfsuid(0);
            ::setfsgid(0);
            refuse(Status::unreadable, "cannot take the caller's file rights");
        }
    }
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int openError = errno;
    if (switchUser) {
        ::setfsuid(0);
        ::setfsgid(0);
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
    std::string floor = QUILLBRIDGE_HELPER_PACKAGE_VERSION;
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
