// The package helper's test copy, run as pkexec runs the installed one, in a private mount namespace
// (run-helper-in-namespace.sh): a fresh /run for its root-owned folder and a recording apt-get; unprivileged
// in a user namespace of its own, or as root where a case needs a caller other than root or a file of another
// owner. Packages are made with dpkg-deb and signed with the key the test copy was built with.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "UpdateHelperFixture.hpp"
#include "platform/linux/update/UpdateHelperProtocol.hpp"

namespace quillbridge {
namespace {

using namespace update_test;
using HelperStatus = update_helper::Status;

// Casts the status to the int that `messageFor` takes, so each case can look for the exact text
// the helper prints for the status it expects.
std::string messageOf(HelperStatus status) {
    return std::string(update_helper::messageFor(static_cast<int>(status)));
}

// Each test works in a folder named after the process id, so two test processes never share one.
// The folder is wiped before use, so a leftover from an earlier process with the same id cannot
// change a result.
class UpdateHelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // libsodium must be set up before `key.sign` or any keypair call; it returns 1 when
        // already set up and -1 on failure, so only a negative result stops the test.
        ASSERT_GE(sodium_init(), 0);
        folder = fs::temp_directory_path() / ("quillbridge-update-helper-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        // `newer` holds the package's bytes, at 1.5.0+420, above the 1.4.0+400 that the cases
        // below treat as installed; an empty result means the package could not be made.
        newer = makeDebianPackage(folder, "quillbridge-host", "1.5.0+420");
        ASSERT_FALSE(newer.empty());
    }
    // This also removes the download and carried packages that the tests write under `folder`.
    void TearDown() override { fs::remove_all(folder); }

    // Writes the package where the user's download would be and runs install-update on it.
    HelperRun installUpdate(const std::string& bytes, std::string length, std::string signature,
                            std::vector<std::pair<std::string, std::string>> environment = {}) {
        // Every call writes to the same path, so a case inside a loop overwrites the previous
        // case's file instead of leaving it around.
        const auto download = folder / "download" / "update.deb";
        fs::create_directories(download.parent_path());
        writeFile(download, bytes);
        // The arguments are the command, the file's path, the declared length and the signature
        // text, in that order.
        return runHelper(folder, {"install-update", download.string(), length, signature}, environment);
    }
    // The honest call: the length is the bytes' own size and the signature is made with the
    // build's key, so only the package's contents can make the helper refuse.
    HelperRun installUpdate(const std::string& bytes) {
        return installUpdate(bytes, std::to_string(bytes.size()), key.sign(bytes));
    }

    TestReleaseKey key;
    fs::path folder;
    std::string newer;
};

// The success path: the helper copies the download into its own folder, checks the copy and hands
// only that copy to apt-get.
TEST_F(UpdateHelperTest, InstallsANewerSignedHostPackageFromItsOwnCopy) {
    const auto run = installUpdate(newer);
    ASSERT_EQ(run.status, 0) << run.output;
    // The recording apt-get logs two lines: its command line, and the SHA-256 of the file it was
    // given.
    ASSERT_EQ(run.aptLog.size(), 2u) << run.output;
    // apt-get installs the helper's copy in its root-owned folder, not the user's download.
    EXPECT_TRUE(run.aptLog[0].starts_with("install --yes /run/quillbridge-update/run-")) << run.aptLog[0];
    EXPECT_TRUE(run.aptLog[0].ends_with("/package.deb")) << run.aptLog[0];
    // A matching hash shows that the file apt-get received holds exactly the signed bytes, not
    // whatever the download path held afterwards.
    EXPECT_EQ(run.aptLog[1], sha256Hex(newer)) << "the copy holds the signed bytes";
    EXPECT_EQ(readFile(folder / "download" / "update.deb"), newer) << "the download is left as it was";
}

// Each case is a package the helper must refuse. The expected status is also the exit code, and
// its message must appear in the output.
TEST_F(UpdateHelperTest, RefusesWhatItCannotVouchForEachWithItsMessage) {
    // The build's key under a second name, to read plainly beside the foreign key below.
    const TestReleaseKey& signer = key;
    unsigned char otherPublic[crypto_sign_PUBLICKEYBYTES];
    unsigned char otherSecret[crypto_sign_SECRETKEYBYTES];
    // A fresh keypair unrelated to the build's key: a valid Ed25519 signature from it must still
    // be refused.
    crypto_sign_keypair(otherPublic, otherSecret);
    unsigned char otherSignature[crypto_sign_BYTES];
    crypto_sign_detached(otherSignature, nullptr, reinterpret_cast<const unsigned char*>(newer.data()),
                         newer.size(), otherSecret);

    const auto otherName = makeDebianPackage(folder, "quillbridge-hostile", "9.0");
    const auto equal = makeDebianPackage(folder, "quillbridge-host", "1.4.0+400");
    const auto older = makeDebianPackage(folder, "quillbridge-host", "1.3.9+999");
    // dpkg puts a tilde before everything, even the end: "1.4.0+400~rc1" comes before "1.4.0+400".
    const auto preRelease = makeDebianPackage(folder, "quillbridge-host", "1.4.0+400~rc1");
    // Picks an architecture that is never this machine's: riscv64 on arm64 and arm64 everywhere
    // else, so the case holds on either kind of machine.
    const auto otherMachine = makeDebianPackage(folder, "quillbridge-host", "1.6.0",
                                                machineArchitecture() == "arm64" ? "riscv64" : "arm64");
    // Signed and sized correctly, so only the check of the package format can refuse it.
    const std::string notADebianPackage(4096, 'x');

    // `environment` is empty except in the apt-get case, where FAKE_APT_STATUS makes the recording
    // apt-get exit with 100.
    struct Case {
        const char* name;
        std::string bytes;
        std::string length;
        std::string signature;
        HelperStatus expected;
        std::vector<std::pair<std::string, std::string>> environment = {};
    };
    const auto sized = [](const std::string& bytes) { return std::to_string(bytes.size()); };
    // In the length cases the signature belongs to `newer` while the file's size differs from the
    // declared one. The 2 GB case declares 2147483648 for a small file, so the declared length
    // alone is refused as too large. "12kB" is not a plain number and counts as a calling error,
    // not a wrong length.
    const std::vector<Case> cases = {
        {"signed by another key", newer, sized(newer),
         encodeBase64(ByteView(otherSignature, sizeof otherSignature)), HelperStatus::badSignature},
        {"altered after signing", "y" + newer.substr(1), sized(newer), signer.sign(newer),
         HelperStatus::badSignature},
        {"a signature that is not 64 bytes", newer, sized(newer), "AAAA", HelperStatus::badSignature},
        {"longer than the feed said", newer + "tail", sized(newer), signer.sign(newer),
         HelperStatus::wrongLength},
        {"truncated", newer.substr(0, newer.size() / 2), sized(newer), signer.sign(newer),
         HelperStatus::wrongLength},
        {"a length of 2 GB", newer, "2147483648", signer.sign(newer), HelperStatus::tooLarge},
        {"a length that is not a number", newer, "12kB", signer.sign(newer), HelperStatus::usage},
        {"not a Debian package", notADebianPackage, sized(notADebianPackage), signer.sign(notADebianPackage),
         HelperStatus::notAPackage},
        {"a package named otherwise", otherName, sized(otherName), signer.sign(otherName),
         HelperStatus::wrongPackage},
        {"the installed version", equal, sized(equal), signer.sign(equal), HelperStatus::notNewer},
        {"an older version", older, sized(older), signer.sign(older), HelperStatus::notNewer},
        {"a pre-release of the installed version", preRelease, sized(preRelease), signer.sign(preRelease),
         HelperStatus::notNewer},
        {"for another machine", otherMachine, sized(otherMachine), signer.sign(otherMachine),
         HelperStatus::wrongArchitecture},
        {"apt-get fails",
         newer,
         sized(newer),
         signer.sign(newer),
         HelperStatus::packageManagerFailed,
         {{"FAKE_APT_STATUS", "100"}}},
    };
    for (const auto& entry : cases) {
        // Names the case in any failure, since all cases share one loop.
        SCOPED_TRACE(entry.name);
        const auto run = installUpdate(entry.bytes, entry.length, entry.signature, entry.environment);
        EXPECT_EQ(run.status, static_cast<int>(entry.expected)) << run.output;
        EXPECT_NE(run.output.find(messageOf(entry.expected)), std::string::npos) << run.output;
        // Only the apt-get failure gets as far as apt-get; every other refusal must happen before
        // apt-get is run.
        if (entry.expected != HelperStatus::packageManagerFailed) {
            EXPECT_TRUE(run.aptLog.empty()) << "nothing reached apt-get";
        }
    }
}

// These cases fail before any package content is read: the path is not a readable regular file, or
// the arguments are not a known command.
TEST_F(UpdateHelperTest, RefusesWhatIsNotAFileOrNotCalledRightly) {
    const auto fifo = folder / "pipe";
    // Nobody ever writes to this FIFO. Under POSIX, opening it for reading blocks until a writer
    // appears, so a helper that opened it would hang the test instead of returning.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        HelperStatus expected;
    };
    // The file cases pass a plausible length and signature, so only the kind of path decides the
    // outcome. The last three cases give no command, an option where the path should be, or an
    // unknown command.
    const std::vector<Case> cases = {
        {"a pipe (never opened for reading forever)",
         {"install-update", fifo.string(), "10", key.sign("x")},
         HelperStatus::unreadable},
        {"a folder", {"install-update", folder.string(), "10", key.sign("x")}, HelperStatus::unreadable},
        {"a missing file",
         {"install-update", (folder / "missing").string(), "10", key.sign("x")},
         HelperStatus::unreadable},
        {"no command", {}, HelperStatus::usage},
        {"apt-get's own options", {"install-update", "--allow-downgrades"}, HelperStatus::usage},
        {"an unknown command", {"install", newer}, HelperStatus::usage},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Called without the fixture's `installUpdate`, so no download is written and the
        // arguments reach the helper exactly as listed.
        const auto run = runHelper(folder, entry.arguments);
        EXPECT_EQ(run.status, static_cast<int>(entry.expected)) << run.output;
        EXPECT_NE(run.output.find(messageOf(entry.expected)), std::string::npos) << run.output;
        EXPECT_TRUE(run.aptLog.empty());
    }
}

// install-microphone accepts only the package whose path MICROPHONE_PACKAGE names, and only at the
// carried name and version 1.4.0+400. remove-microphone removes it by name alone.
TEST_F(UpdateHelperTest, InstallsOnlyTheCarriedMicrophonePackageAndRemovesTheMicrophone) {
    const auto carried = makeDebianPackage(folder, "quillbridge-microphone", "1.4.0+400");
    const auto otherVersion = makeDebianPackage(folder, "quillbridge-microphone", "1.5.0+420");
    const auto otherName = makeDebianPackage(folder, "quillbridge-camera-extension", "1.4.0+400");
    // Writes the bytes to a fixed path and returns the environment that points the helper at it;
    // each call overwrites the previous package.
    const auto carry = [&](const std::string& bytes) {
        writeFile(folder / "carried.deb", bytes);
        return std::vector<std::pair<std::string, std::string>>{
            {"MICROPHONE_PACKAGE", (folder / "carried.deb").string()}};
    };

    auto run = runHelper(folder, {"install-microphone"}, carry(carried));
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_EQ(run.aptLog.size(), 2u);
    // With `--reinstall`, apt-get installs the package even when that same version is already
    // present.
    EXPECT_TRUE(run.aptLog[0].starts_with("install --yes --reinstall /run/quillbridge-update/run-"))
        << run.aptLog[0];
    EXPECT_EQ(run.aptLog[1], sha256Hex(carried));

    struct Case {
        const char* name;
        std::string bytes;
        HelperStatus expected;
    };
    // 1.5.0+420 has the right name but the wrong version, the camera package has the wrong name,
    // and the last entry is plain text.
    const std::vector<Case> cases = {
        {"another version", otherVersion, HelperStatus::notCarriedVersion},
        {"another package", otherName, HelperStatus::wrongPackage},
        {"not a package", "not a package", HelperStatus::notAPackage},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        run = runHelper(folder, {"install-microphone"}, carry(entry.bytes));
        EXPECT_EQ(run.status, static_cast<int>(entry.expected)) << run.output;
        EXPECT_NE(run.output.find(messageOf(entry.expected)), std::string::npos) << run.output;
        EXPECT_TRUE(run.aptLog.empty());
    }
    // No MICROPHONE_PACKAGE variable, so there is no package to read.
    run = runHelper(folder, {"install-microphone"});
    EXPECT_EQ(run.status, static_cast<int>(HelperStatus::unreadable)) << "no carried package: " << run.output;

    run = runHelper(folder, {"remove-microphone"});
    EXPECT_EQ(run.status, 0) << run.output;
    // Removal reads no file, so apt-get gets only the package name.
    EXPECT_EQ(run.aptLog, std::vector<std::string>{"remove --yes quillbridge-microphone"});
}

using Environment = std::vector<std::pair<std::string, std::string>>;

// A uid or gid that names nobody on this machine.
template <class Lookup>
unsigned unusedId(Lookup lookup) {
    // Counts up until the lookup (`getpwuid` or `getgrgid`) finds no entry, so the id is free on
    // this machine when the test runs.
    unsigned id = 47000;
    while (lookup(id) != nullptr) {
        ++id;
    }
    return id;
}

// The helper refuses a carried package or its own program when the file is writable by group or
// others, or owned by someone other than root. Cases that need a file of another owner run only as
// root.
TEST_F(UpdateHelperTest, RefusesACarriedPackageOrAHelperProgramThatIsNotRootsOwn) {
    const auto carried = makeDebianPackage(folder, "quillbridge-microphone", "1.4.0+400");
    writeFile(folder / "carried.deb", carried);
    // A copy of the helper program, so a case can change its mode or owner without touching the
    // built program that other cases and tests use.
    const auto helperCopy = folder / "helper-copy";
    fs::copy_file(QUILLBRIDGE_UPDATE_HELPER_FOR_TESTS, helperCopy);
    const bool root = ::geteuid() == 0;

    struct Case {
        const char* name;
        Environment environment;
        // "0755" together with `helperOwnedByNobody` false means the built helper runs unchanged,
        // and only the package is at fault.
        std::string helperMode = "0755";
        bool helperOwnedByNobody = false;
        bool needsRoot = false;
    };
    const std::string package = (folder / "carried.deb").string();
    const std::vector<Case> cases = {
        {"a group-writable package", {{"MICROPHONE_PACKAGE", package}, {"MICROPHONE_PACKAGE_MODE", "0664"}}},
        {"a world-writable package", {{"MICROPHONE_PACKAGE", package}, {"MICROPHONE_PACKAGE_MODE", "0646"}}},
        {"a package of another owner",
         {{"HELPER_AS_ROOT", "1"}, {"MICROPHONE_PACKAGE", package}, {"MICROPHONE_PACKAGE_OWNER", "nobody"}},
         "0755",
         false,
         true},
        {"a group-writable helper", {{"MICROPHONE_PACKAGE", package}}, "0775"},
        {"a world-writable helper", {{"MICROPHONE_PACKAGE", package}}, "0757"},
        {"a helper of another owner",
         {{"HELPER_AS_ROOT", "1"}, {"MICROPHONE_PACKAGE", package}},
         "0755",
         true,
         true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        if (entry.needsRoot && !root) {
            continue;
        }
        // All copied-helper cases share one file, so each case sets the mode again instead of
        // relying on an earlier case.
        const bool copiedHelper = entry.helperMode != "0755" || entry.helperOwnedByNobody;
        if (copiedHelper) {
            if (entry.helperOwnedByNobody) {
                // Giving a file to another owner succeeds only for root, which is why this case
                // sets `needsRoot`.
                ASSERT_EQ(::chown(helperCopy.c_str(), 65534, 65534), 0);
            }
            // Base 8 reads "0775" as the octal mode it stands for.
            ASSERT_EQ(
                ::chmod(helperCopy.c_str(), static_cast<mode_t>(std::stoi(entry.helperMode, nullptr, 8))), 0);
        }
        const auto program =
            copiedHelper ? helperCopy.string() : std::string(QUILLBRIDGE_UPDATE_HELPER_FOR_TESTS);
        for (const char* command : {"install-microphone", "remove-microphone"}) {
            // remove-microphone reads no package, so a fault in the package alone cannot make it
            // refuse; it is tried only when the helper program itself is at fault.
            if (!copiedHelper && std::string_view(command) == "remove-microphone") {
                continue;
            }
            const auto run = runHelper(folder, {command}, entry.environment, program);
            EXPECT_EQ(run.status, static_cast<int>(HelperStatus::untrustedFile))
                << command << ": " << run.output;
            EXPECT_NE(run.output.find(messageOf(HelperStatus::untrustedFile)), std::string::npos)
                << run.output;
            EXPECT_TRUE(run.aptLog.empty()) << "nothing reached apt-get";
        }
    }
    // Skips as the last step, so the cases that need no root still count as run and the skip marks
    // the ones that were left out.
    if (!root) {
        GTEST_SKIP() << "files of another owner need root; the other cases ran";
    }
}

// PKEXEC_UID must be a plain decimal number that names an existing user. Any other value is a
// calling error whose message names the variable.
TEST_F(UpdateHelperTest, RefusesAPkexecUidThatNamesNoUser) {
    const auto unknown = std::to_string(unusedId([](unsigned id) { return ::getpwuid(id); }));
    // The values are empty, not numeric, signed, padded, hexadecimal, followed by trailing text,
    // too large for 32 or 64 bits, or an unused uid.
    for (const std::string value : {"", "abc", "-1", "+0", " 0", "0x10", "1000x", "4294967295", "4294967296",
                                    "99999999999999999999", unknown.c_str()}) {
        SCOPED_TRACE("PKEXEC_UID=\"" + value + "\"");
        const auto download = folder / "download" / "update.deb";
        fs::create_directories(download.parent_path());
        // The download is written again each time, so every refusal can come only from PKEXEC_UID.
        writeFile(download, newer);
        const auto run = runHelper(
            folder, {"install-update", download.string(), std::to_string(newer.size()), key.sign(newer)},
            {{"PKEXEC_UID", value}});
        EXPECT_EQ(run.status, static_cast<int>(HelperStatus::usage)) << run.output;
        EXPECT_NE(run.output.find("PKEXEC_UID"), std::string::npos) << run.output;
        EXPECT_TRUE(run.aptLog.empty());
    }
}

// As pkexec runs it: root, with root's groups, for a caller named by PKEXEC_UID.
TEST_F(UpdateHelperTest, OpensTheCallersFileWithTheCallersOwnGroupsOnly) {
    // Setting another owner's group and running the helper as root both need root.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "running the helper as root for another caller needs root";
    }
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Where the caller can reach the file: every folder on the way open to all.
    const fs::path shared = "/tmp/quillbridge-update-caller-" + std::to_string(::getpid());
    fs::remove_all(shared);
    fs::create_directories(shared);
    // Set explicitly because `create_directories` applies the umask.
    ASSERT_EQ(::chmod(shared.c_str(), 0755), 0);
    const auto download = shared / "update.deb";
    writeFile(download, newer);
    // A free group id, which HELPER_GROUP_ENTRY below lists with nobody as its member.
    const auto readers = unusedId([](unsigned id) { return ::getgrgid(id); });

    struct Case {
        const char* name;
        gid_t group;
        mode_t mode;
        Environment extra;
        int expected;
    };
    // The first two files only root, or root's groups, may read, so the helper must open them as
    // the caller and drop root's groups. The third can be read only through the caller's own
    // group, and the fourth can be read by all.
    const std::vector<Case> cases = {
        {"0640 root:root, which only root's groups could read",
         0,
         0640,
         {},
         static_cast<int>(HelperStatus::unreadable)},
        {"0600 root:root", 0, 0600, {}, static_cast<int>(HelperStatus::unreadable)},
        {"0640 to a group the caller is in",
         static_cast<gid_t>(readers),
         0640,
         {{"HELPER_GROUP_ENTRY", "quillbridge-readers:x:" + std::to_string(readers) + ":nobody"}},
         0},
        {"0644 root:root", 0, 0644, {}, 0},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // All cases share one file, so each case resets both owner and mode.
        ASSERT_EQ(::chown(download.c_str(), 0, entry.group), 0);
        ASSERT_EQ(::chmod(download.c_str(), entry.mode), 0);
        Environment environment{{"HELPER_AS_ROOT", "1"}, {"PKEXEC_UID", std::to_string(nobody->pw_uid)}};
        environment.insert(environment.end(), entry.extra.begin(), entry.extra.end());
        const auto run = runHelper(
            folder, {"install-update", download.string(), std::to_string(newer.size()), key.sign(newer)},
            environment);
        EXPECT_EQ(run.status, entry.expected) << run.output;
        if (entry.expected == 0) {
            ASSERT_EQ(run.aptLog.size(), 2u) << run.output;
            EXPECT_EQ(run.aptLog[1], sha256Hex(newer));
        } else {
            // The kernel's refusal text shows that the open was checked against the caller's
            // identity, rather than the file being refused by another rule.
            EXPECT_NE(run.output.find("Permission denied"), std::string::npos) << run.output;
            EXPECT_TRUE(run.aptLog.empty());
        }
    }
    fs::remove_all(shared);
}

// A helper built without a build number cannot compare versions, so it refuses even 99.0.
// Installing the microphone package it carries still works.
TEST_F(UpdateHelperTest, AHelperBuiltWithoutABuildNumberInstallsNoUpdate) {
    const auto far = makeDebianPackage(folder, "quillbridge-host", "99.0");
    for (const auto& bytes : {newer, far}) {
        const auto download = folder / "download" / "update.deb";
        fs::create_directories(download.parent_path());
        writeFile(download, bytes);
        const auto run = runHelper(
            folder, {"install-update", download.string(), std::to_string(bytes.size()), key.sign(bytes)}, {},
            QUILLBRIDGE_UNNUMBERED_UPDATE_HELPER_FOR_TESTS);
        EXPECT_EQ(run.status, static_cast<int>(HelperStatus::unknownBuild)) << run.output;
        EXPECT_NE(run.output.find(messageOf(HelperStatus::unknownBuild)), std::string::npos) << run.output;
        EXPECT_TRUE(run.aptLog.empty());
    }
    // The microphone it carries is still its own version's.
    writeFile(folder / "carried.deb", makeDebianPackage(folder, "quillbridge-microphone", "1.4.0"));
    const auto run =
        runHelper(folder, {"install-microphone"}, {{"MICROPHONE_PACKAGE", (folder / "carried.deb").string()}},
                  QUILLBRIDGE_UNNUMBERED_UPDATE_HELPER_FOR_TESTS);
    // Only updates need the build number; the carried package is matched by its version without
    // one.
    EXPECT_EQ(run.status, 0) << run.output;
}

}  // namespace
}  // namespace quillbridge
