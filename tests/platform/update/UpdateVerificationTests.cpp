// The host's own check of a downloaded package: the piecewise Ed25519 check against libsodium's whole-message
// one, and the check of a large file on its own thread while the updater's window shows its progress.
#include "platform/linux/update/UpdateVerificationJob.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <sodium.h>
#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>

#include "platform/linux/update/SoftwareUpdateDialog.hpp"
#include "platform/linux/update/SoftwareUpdateWindow.hpp"

namespace quillbridge {
namespace {

namespace fs = std::filesystem;

// Feeds the message to the verifier in pieces of `pieceLength`, with a shorter last piece. For
// example, 10 bytes in pieces of 4 are fed as 4, 4 and 2. An empty message feeds nothing before
// `finish`, and a signature or key that `start` rejects returns false without reading the message.
bool verifiesInPieces(const std::vector<unsigned char>& message, const unsigned char* signature,
                      const unsigned char* publicKey, std::size_t pieceLength) {
    StreamingSignatureVerifier verifier;
    if (!verifier.start(ByteView(signature, crypto_sign_BYTES),
                        ByteView(publicKey, crypto_sign_PUBLICKEYBYTES))) {
        return false;
    }
    for (std::size_t offset = 0; offset < message.size(); offset += pieceLength) {
        verifier.update(message.data() + offset, std::min(pieceLength, message.size() - offset));
    }
    return verifier.finish();
}

// libsodium's verdict is the reference for every case, so the verifier must agree with it whether
// the case is valid or damaged.
TEST(StreamingSignatureVerifierTest, AgreesWithLibsodiumOnValidAndDamagedSignatures) {
    ASSERT_GE(sodium_init(), 0);
    // A fixed seed repeats lengths, damage positions and piece lengths from run to run; the
    // keypairs still come from libsodium's random source.
    std::mt19937 random(47);
    for (int round = 0; round < 200; ++round) {
        unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
        unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
        crypto_sign_keypair(publicKey, secretKey);
        // Lengths run from 0 to 2999 bytes, so the empty message is covered too.
        std::vector<unsigned char> message(random() % 3000);
        for (auto& byte : message) {
            byte = static_cast<unsigned char>(random());
        }
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, message.data(), message.size(), secretKey);
        // Valid, then one damage of each kind: a flipped bit in the message, in R, in S, in the key.
        for (int damage = 0; damage < 5; ++damage) {
            auto damagedMessage = message;
            unsigned char damagedSignature[crypto_sign_BYTES];
            unsigned char damagedKey[crypto_sign_PUBLICKEYBYTES];
            std::copy_n(signature, sizeof signature, damagedSignature);
            std::copy_n(publicKey, sizeof publicKey, damagedKey);
            const auto bit = static_cast<unsigned char>(1u << (random() % 8));
            // When the message is empty this damage changes nothing, and the case checks a valid
            // signature again; the expected result still comes from libsodium.
            if (damage == 1 && !damagedMessage.empty()) {
                damagedMessage[random() % damagedMessage.size()] ^= bit;
            } else if (damage == 2) {
                // The first 32 bytes of a signature are R and the last 32 are S.
                damagedSignature[random() % 32] ^= bit;
            } else if (damage == 3) {
                damagedSignature[32 + random() % 32] ^= bit;
            } else if (damage == 4) {
                damagedKey[random() % 32] ^= bit;
            }
            const bool expected = crypto_sign_verify_detached(damagedSignature, damagedMessage.data(),
                                                              damagedMessage.size(), damagedKey) == 0;
            // Piece lengths from 1 to 700 bytes, so pieces may be smaller, larger or no larger
            // than the whole message.
            EXPECT_EQ(verifiesInPieces(damagedMessage, damagedSignature, damagedKey, 1 + random() % 700),
                      expected)
                << "round " << round << " damage " << damage;
            // The undamaged case must verify, which shows the keys and signing work at all.
            if (damage == 0) {
                EXPECT_TRUE(expected);
            }
        }
    }
}

// Each case breaks a rule of strict Ed25519 checking, not the signature's arithmetic, and both
// libsodium and the piecewise check must refuse it.
TEST(StreamingSignatureVerifierTest, RefusesMalleableAndDegenerateSignatures) {
    ASSERT_GE(sodium_init(), 0);
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(publicKey, secretKey);
    const std::vector<unsigned char> message{'d', 'e', 'b'};
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, message.data(), message.size(), secretKey);
    // The group order L, little-endian.
    const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    struct Case {
        const char* name;
        std::function<void(unsigned char* signature, unsigned char* key)> change;
    };
    const std::vector<Case> cases = {
        {"S + L (the same point, another encoding)",
         [&](unsigned char* changed, unsigned char*) {
             // Adds L to S as little-endian bytes with carry, and drops any carry past the 32nd
             // byte. The result encodes the same scalar modulo L, and it must be refused because
             // it is not the canonical encoding.
             unsigned carry = 0;
             for (int index = 0; index < 32; ++index) {
                 const unsigned sum = changed[32 + index] + order[index] + carry;
                 changed[32 + index] = static_cast<unsigned char>(sum);
                 carry = sum >> 8;
             }
         }},
        {"R the identity",
         [](unsigned char* changed, unsigned char*) {
             // Sets R to the encoding of the identity point, whose first byte is 1 and all other
             // bytes are zero.
             std::fill_n(changed, 32, 0);
             changed[0] = 1;
         }},
        {"a key of small order (the identity)",
         [](unsigned char*, unsigned char* key) {
             std::fill_n(key, 32, 0);
             key[0] = 1;
         }},
        {"S zero", [](unsigned char* changed, unsigned char*) { std::fill_n(changed + 32, 32, 0); }},
    };
    for (const auto& entry : cases) {
        unsigned char changedSignature[crypto_sign_BYTES];
        unsigned char changedKey[crypto_sign_PUBLICKEYBYTES];
        std::copy_n(signature, sizeof signature, changedSignature);
        std::copy_n(publicKey, sizeof publicKey, changedKey);
        entry.change(changedSignature, changedKey);
        // Confirms that libsodium refuses the changed signature, so the case tests what it claims
        // to test.
        EXPECT_NE(crypto_sign_verify_detached(changedSignature, message.data(), message.size(), changedKey),
                  0)
            << entry.name;
        // Pieces of 2 split the 3-byte message into 2 bytes and 1 byte.
        EXPECT_FALSE(verifiesInPieces(message, changedSignature, changedKey, 2)) << entry.name;
    }
}

// The window stays responsive while a 100 MB package is checked: an event-loop probe every 50 ms keeps being
// served while the check runs, and the window's bar moves through the file.
TEST(UpdateVerificationJobTest, ChecksALargePackageOffTheGuiThreadWithTheWindowsProgress) {
    ASSERT_GE(sodium_init(), 0);
    const auto file = fs::temp_directory_path() / ("quillbridge-large-update-" + std::to_string(::getpid()));
    // 100 MB, which is large enough that the check spans many progress reports and probe ticks.
    constexpr std::size_t length = 100 * 1000 * 1000;
    std::vector<unsigned char> contents(length);
    // Deterministic bytes fill the file quickly without drawing 100 MB from the random source.
    randombytes_buf_deterministic(contents.data(), contents.size(), std::array<unsigned char, 32>{}.data());
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(publicKey, secretKey);
    Bytes signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, contents.data(), contents.size(), secretKey);
    {
        std::ofstream stream(file, std::ios::binary);
        stream.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(length));
    }
    // Frees the 100 MB before the check starts, so only the file holds the data.
    contents = {};

    SoftwareUpdateDialog dialog;
    std::vector<std::string> events;
    int probes = 0;
    QTimer probe;
    // Records consecutive ticks as a single "probe" event, which keeps `events` short; `probes`
    // still counts every tick.
    QObject::connect(&probe, &QTimer::timeout, [&] {
        ++probes;
        if (events.empty() || events.back() != "probe") {
            events.push_back("probe");
        }
    });
    probe.start(50);
    std::vector<int> barValues;
    std::optional<UpdateVerificationJob::Result> result;
    const auto gui = std::this_thread::get_id();
    std::thread::id progressThread;
    UpdateVerificationJob job(
        file, length, signature, Bytes(publicKey, publicKey + sizeof publicKey),
        [&](std::uint64_t checked) {
            // Records which thread delivered the report, to be compared with the test's own thread
            // below.
            progressThread = std::this_thread::get_id();
            dialog.showVerificationProgress(checked, length);
            // Reads the bar right after the dialog handles the report, to see how far the bar
            // moves at each step.
            barValues.push_back(dialog.window().progress->value());
            events.push_back("progress");
        },
        [&](UpdateVerificationJob::Result done) {
            result = done;
            events.push_back("done");
        });
    // Bounded at two minutes, so a job that never finishes fails the assertion below instead of
    // hanging. Each pass sleeps for at most 50 ms while waiting for events.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!result && std::chrono::steady_clock::now() < giveUp) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    fs::remove(file);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
    EXPECT_EQ(progressThread, gui) << "the window hears the progress on its own thread";
    EXPECT_EQ(dialog.window().title->text(), QStringLiteral("Verifying update…"));
    ASSERT_FALSE(barValues.empty());
    // After the last report the bar stands at 1000.
    EXPECT_EQ(barValues.back(), 1000);
    // More than two distinct values means the bar passed through values between the start and the
    // end.
    EXPECT_GT(std::set<int>(barValues.begin(), barValues.end()).size(), 2u)
        << "the bar moves through the file";
    // The probe is served between the first progress and the result: the check never held the event loop.
    const auto first = std::find(events.begin(), events.end(), "progress");
    const auto done = std::find(events.begin(), events.end(), "done");
    // Searches only between the first progress event and the result for a probe.
    EXPECT_NE(std::find(first, done, "probe"), done) << "no probe was served while the file was checked";
    EXPECT_GT(probes, 0);
}

// Once the job is destroyed, neither the progress handler nor the result handler may run, even for
// work that was already queued.
TEST(UpdateVerificationJobTest, DestroyingTheJobStopsTheCheckAndReportsNothing) {
    ASSERT_GE(sodium_init(), 0);
    const auto file =
        fs::temp_directory_path() / ("quillbridge-stopped-update-" + std::to_string(::getpid()));
    // 32 MiB, which is large enough that the check is still under way when the job is destroyed.
    constexpr std::size_t length = 32 * 1024 * 1024;
    {
        std::ofstream stream(file, std::ios::binary);
        stream << std::string(length, 'x');
    }
    // A well-formed signature (of other bytes), so that the check reads the file.
    unsigned char publicKey[crypto_sign_PUBLICKEYBYTES];
    unsigned char secretKey[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(publicKey, secretKey);
    Bytes signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, publicKey, sizeof publicKey, secretKey);
    int reports = 0;
    {
        // The job lives only until the end of this block, right after it starts.
        UpdateVerificationJob job(
            file, length, signature, Bytes(publicKey, publicKey + sizeof publicKey),
            [&](std::uint64_t) { ++reports; }, [&](UpdateVerificationJob::Result) { ++reports; });
    }
    // Delivers deferred deletions and posted events several times over, so any report queued
    // before destruction would have arrived by now.
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(reports, 0) << "nothing is reported once the job is gone";
    fs::remove(file);
}

}  // namespace
}  // namespace quillbridge
