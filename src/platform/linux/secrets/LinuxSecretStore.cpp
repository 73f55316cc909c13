/*
 * Chooses the store behind this user's secrets from the marker file "secret-backend", matched
 * exactly, trailing newline included. Content that is missing, unreadable or matches neither
 * marker counts as no choice recorded. A recorded Secret Service is followed even while it does
 * not answer, or refused with UnavailableSecretStore when the bus may not be used. With no
 * recorded choice, a failed connect falls through to files and records that choice. A recorded
 * file choice always gives files, whatever useSecretService says.
 */
#include "platform/linux/secrets/LinuxSecretStore.hpp"

#include <optional>
#include <string>

#include "core/Logger.hpp"
#include "platform/linux/defaults/AtomicFile.hpp"
#include "platform/linux/secrets/FileSecretStore.hpp"
#include "platform/linux/secrets/SecretServiceSecretStore.hpp"

namespace quillbridge {

namespace {

const Logger& secretStoreLogger() {
    static const Logger instance{"SecretStore"};
    return instance;
}

constexpr std::string_view secretServiceMarker = "secret-service\n";
constexpr std::string_view fileMarker = "file\n";

// Answers every call with unavailable, so a caller never takes an unreachable backend for a
// missing secret.
class UnavailableSecretStore final : public SecretStore {
public:
    ReadResult read(std::string_view, std::string_view) override {
        return std::unexpected(SecretStoreError::unavailable);
    }
    WriteResult write(std::string_view, std::string_view, ByteView) override {
        return std::unexpected(SecretStoreError::unavailable);
    }
};

// The marker is at most a few bytes, so anything larger than 64 is refused and read as no choice
// recorded.
std::optional<std::string> readMarker(const std::filesystem::path& file) {
    auto content = AtomicFile::read(file, 64, true);
    if (!content || !*content)
        return std::nullopt;
    return std::string(asText(**content));
}

void writeMarker(const std::filesystem::path& directory, std::string_view marker) {
    auto made = AtomicFile::ensureDirectory(directory, true);
    // When the folder cannot be prepared, its error is carried into written, so one log line
    // covers either failure.
    auto written = made ? AtomicFile::write(directory / "secret-backend", asBytes(marker), 0600)
                        : std::expected<void, int>(std::unexpected(made.error()));
    // A failed marker write is only logged, and open still returns the chosen store. The next run
    // then finds no marker and chooses again.
    if (!written) {
        secretStoreLogger().error("Unable to record the secret store in use: ",
                                  AtomicFile::errorText(written.error()));
    }
}

}  // namespace

std::filesystem::path LinuxSecretStore::defaultDataDirectory() {
    return AtomicFile::xdgBaseDirectory("XDG_DATA_HOME", ".local/share") / "quillbridge";
}

std::unique_ptr<SecretStore> LinuxSecretStore::open(const std::filesystem::path& dataDirectory,
                                                    bool useSecretService) {
    auto recorded = readMarker(dataDirectory / "secret-backend");
    bool recordedFile = recorded == fileMarker;
    bool recordedSecretService = recorded == secretServiceMarker;

    if (recordedSecretService && useSecretService) {
        // Started now if it starts on demand, as at every earlier start; later the store waits for the
        // desktop's own Secret Service.
        bool connected = false;
        // follow returns a store even when connected stays false. That store keeps trying on later
        // calls.
        auto store = SecretServiceSecretStore::follow(true, &connected);
        if (connected) {
            secretStoreLogger().info("Keeping secrets in the Secret Service");
        } else {
            secretStoreLogger().error(
                "Secrets are kept in the Secret Service, which does not answer on the session bus now; "
                "they are unavailable until it does");
        }
        return store;
    }
    // When connect fails, no marker is written here, and control falls through to the file branch,
    // which records files.
    if (!recordedFile && !recordedSecretService && useSecretService) {
        if (auto store = SecretServiceSecretStore::connect()) {
            writeMarker(dataDirectory, secretServiceMarker);
            secretStoreLogger().info("Keeping secrets in the Secret Service");
            return store;
        }
    }
    if (recordedSecretService) {
        secretStoreLogger().error(
            "Secrets are kept in the Secret Service, which this host is set not to use; secrets are "
            "unavailable");
        return std::make_unique<UnavailableSecretStore>();
    }
    // A recorded file choice is not written again.
    if (!recordedFile)
        writeMarker(dataDirectory, fileMarker);
    // With the default data directory, this is the same path as FileSecretStore::defaultDirectory.
    auto directory = dataDirectory / "secrets";
    secretStoreLogger().info("Keeping secrets in files under ", directory.string());
    return std::make_unique<FileSecretStore>(directory);
}

}  // namespace quillbridge
