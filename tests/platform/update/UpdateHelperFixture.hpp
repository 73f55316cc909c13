// What the tests of the package helper share: the key its test copy trusts, Debian packages made with
// dpkg-deb, and a run of the helper's test copy through run-helper-in-namespace.sh (a private user and mount
// namespace with a recording apt-get).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <sodium.h>

#include "core/Base64.hpp"

namespace quillbridge::update_test {

namespace fs = std::filesystem;

// The key pair made from 32 'Q' bytes: the helper's test copy is built with its public key.
struct TestReleaseKey {
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];

    TestReleaseKey() {
        unsigned char seed[crypto_sign_SEEDBYTES];
        std::fill(std::begin(seed), std::end(seed), 'Q');
        crypto_sign_seed_keypair(publicKey, secretKey, seed);
    }

    // The Base64 signature of the bytes.
    std::string sign(const std::string& bytes) const {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()),
                             bytes.size(), secretKey);
        return encodeBase64(ByteView(signature, sizeof signature));
    }
};

inline std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

inline void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string sha256Hex(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    char hex[2 * sizeof digest + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

// Runs a program with its standard output and error into the file; its exit status, or -1.
inline int runProgram(const std::vector<std::string>& arguments, const fs::path& output,
                      const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    const pid_t child = ::fork();
    if (child == 0) {
        const int file = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(file, STDOUT_FILENO);
        ::dup2(file, STDERR_FILENO);
        for (const auto& [name, value] : environment) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char*> argv;
        for (const auto& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(argv.front(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

inline std::string machineArchitecture() {
    const auto output = fs::temp_directory_path() / ("quillbridge-arch-" + std::to_string(::getpid()));
    runProgram({"/usr/bin/dpkg", "--print-architecture"}, output);
    auto text = readFile(output);
    fs::remove(output);
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

// A Debian package of the name, version and architecture (the machine's when none), made with dpkg-deb in
// the folder; its bytes.
inline std::string makeDebianPackage(const fs::path& folder, const std::string& name,
                                     const std::string& version,
                                     std::optional<std::string> architecture = std::nullopt) {
    const auto root = folder / ("package-" + name + "-" + version);
    fs::remove_all(root);
    fs::create_directories(root / "DEBIAN");
    fs::create_directories(root / "usr/share/doc" / name);
    writeFile(root / "DEBIAN/control", "Package: " + name + "\nVersion: " + version +
                                           "\nArchitecture: " + architecture.value_or(machineArchitecture()) +
                                           "\nMaintainer: Tests <tests@example.org>\nDescription: a test "
                                           "package\n");
    writeFile(root / "usr/share/doc" / name / "README", "a test package of " + name + " " + version + "\n");
    const auto deb = folder / (name + "_" + version + ".deb");
    const auto log = folder / "dpkg-deb.log";
    if (runProgram({"/usr/bin/dpkg-deb", "--root-owner-group", "--build", root.string(), deb.string()},
                   log) != 0) {
        return {};
    }
    return readFile(deb);
}

struct HelperRun {
    int status = -1;
    std::string output;
    // apt-get's calls: each call's arguments, then the SHA-256 of its last argument when that was a file.
    std::vector<std::string> aptLog;
};

// Runs the helper's test copy (or the program given) with the arguments in a namespace of its own.
inline HelperRun runHelper(const fs::path& folder, const std::vector<std::string>& arguments,
                           const std::vector<std::pair<std::string, std::string>>& environment = {},
                           const std::string& program = QUILLBRIDGE_UPDATE_HELPER_FOR_TESTS) {
    const auto log = folder / "apt-get.log";
    fs::remove(log);
    std::vector<std::string> command{"/bin/bash",
                                     std::string(QUILLBRIDGE_UPDATE_TEST_DIR) + "/run-helper-in-namespace.sh",
                                     log.string(), program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    HelperRun run;
    const auto output = folder / "helper-output.txt";
    run.status = runProgram(command, output, environment);
    run.output = readFile(output);
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        run.aptLog.push_back(line);
    }
    return run;
}

}  // namespace quillbridge::update_test
