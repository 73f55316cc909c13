/*
 * Keeps each secret as its own file under directory_, at the path itemPath builds from the encoded
 * service and account. read and write each hold mutex_ for the whole call, so one store never
 * reads and writes the same item at once. Every failure goes through failures_, and any success
 * calls forget(), so the next failure is logged again. read checks the folder only when it already
 * exists, while write first prepares both the application folder and the secrets folder.
 */
#include "platform/linux/secrets/FileSecretStore.hpp"

#include <cerrno>
#include <string>

#include "core/Logger.hpp"
#include "platform/linux/defaults/AtomicFile.hpp"

namespace quillbridge {

namespace {

const Logger& fileStoreLogger() {
    static const Logger instance{"SecretStore"};
    return instance;
}

// Because '@' and '%' are not plain bytes, they are always escaped, so the "@" joining service and
// account cannot be confused with a byte of either name. For example, "a@b" becomes "a%40b", and
// the byte 0xE9 becomes "%E9".
std::string encodeName(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string encoded;
    for (unsigned char character : text) {
        bool plain = (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
                     (character >= '0' && character <= '9') || character == '.' || character == '_' ||
                     character == '-';
        if (plain) {
            encoded += static_cast<char>(character);
        } else {
            encoded += '%';
            // character is unsigned, so both nibbles fall in 0..15 and index only the sixteen
            // digits.
            encoded += digits[character >> 4];
            encoded += digits[character & 0x0F];
        }
    }
    return encoded;
}

}  // namespace

std::filesystem::path FileSecretStore::defaultDirectory() {
    return AtomicFile::xdgBaseDirectory("XDG_DATA_HOME", ".local/share") / "quillbridge" / "secrets";
}

FileSecretStore::FileSecretStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::filesystem::path FileSecretStore::itemPath(std::string_view service, std::string_view account) const {
    return directory_ / (encodeName(service) + "@" + encodeName(account));
}

SecretStore::ReadResult FileSecretStore::read(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    auto path = itemPath(service, account);
    // 255 bytes is the usual Linux limit for a file name. Escaping can triple a name's length, so
    // a long service or account is refused here as invalidItem before the disk is touched.
    if (path.filename().string().size() > 255)
        return std::unexpected(SecretStoreError::invalidItem);
    // Refuse a folder that another user could have planted; tighten one that is too open.
    std::error_code existsError;
    // Failures of exists are ignored. A missing folder is not created by read; the outcome is left
    // to AtomicFile::read.
    if (std::filesystem::exists(directory_, existsError)) {
        if (auto safe = AtomicFile::ensureDirectory(directory_, true); !safe) {
            failures_.log(fileStoreLogger(), LogLevel::error, "Unable to use the secrets folder ",
                          directory_.string(), ": ", AtomicFile::errorText(safe.error()));
            return std::unexpected(SecretStoreError::ioFailure);
        }
    }
    auto content = AtomicFile::read(path, maximumSecretByteCount, true);
    if (!content) {
        int error = content.error();
        failures_.log(fileStoreLogger(), LogLevel::error, "Unable to read the secret ",
                      path.filename().string(), ": ", AtomicFile::errorText(error));
        // These three errno values are treated as a fault of the item itself rather than of the
        // disk. Every other errno becomes ioFailure.
        if (error == EFBIG || error == EINVAL || error == EPERM) {
            return std::unexpected(SecretStoreError::invalidItem);
        }
        return std::unexpected(SecretStoreError::ioFailure);
    }
    failures_.forget();
    // A successful read with no content means no secret is stored. This is an empty optional, not
    // an error.
    if (!*content)
        return std::optional<SecretBytes>{};
    return std::optional<SecretBytes>{SecretBytes::consuming(std::move(**content))};
}

SecretStore::WriteResult FileSecretStore::write(std::string_view service, std::string_view account,
                                                ByteView secret) {
    std::lock_guard lock(mutex_);
    auto path = itemPath(service, account);
    // Both limits are checked before any folder is made, so a refused write changes nothing on
    // disk.
    if (path.filename().string().size() > 255 || secret.size() > maximumSecretByteCount) {
        return std::unexpected(SecretStoreError::invalidItem);
    }
    // The application's folder above it is made private as well.
    for (const auto& folder : {directory_.parent_path(), directory_}) {
        if (auto made = AtomicFile::ensureDirectory(folder, true); !made) {
            failures_.log(fileStoreLogger(), LogLevel::error, "Unable to prepare the secrets folder ",
                          folder.string(), ": ", AtomicFile::errorText(made.error()));
            return std::unexpected(SecretStoreError::ioFailure);
        }
    }
    if (auto written = AtomicFile::write(path, secret, 0600); !written) {
        failures_.log(fileStoreLogger(), LogLevel::error, "Unable to write the secret ",
                      path.filename().string(), ": ", AtomicFile::errorText(written.error()));
        return std::unexpected(SecretStoreError::ioFailure);
    }
    failures_.forget();
    return {};
}

}  // namespace quillbridge
