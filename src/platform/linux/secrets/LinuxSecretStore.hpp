#pragma once

#include <filesystem>
#include <memory>

#include "pairing/SecretStore.hpp"

namespace quillbridge {

// Picks where this user's secrets live and logs the choice once. The first run picks the Secret Service
// when one answers on the session bus (the bus may start one installed to start on demand), else files
// (FileSecretStore), and writes the choice to the file "secret-backend" in the application's data folder.
// Later runs keep that choice, so that a missing backend never looks like a missing secret (which would make
// the host create a new signing key and break every pairing): a recorded Secret Service is never replaced
// by files. It is started on opening if it starts on demand; while nobody provides it, every read and write
// fails with noService (unavailable without a session bus), and the store connects at the first call once one
// runs.
struct LinuxSecretStore {
    // $XDG_DATA_HOME/quillbridge (~/.local/share/quillbridge).
    static std::filesystem::path defaultDataDirectory();
    static std::unique_ptr<SecretStore> open() { return open(defaultDataDirectory(), true); }
    // `useSecretService` false never tries the session bus (for tests and for hosts without one); secrets
    // recorded in the Secret Service are then unavailable.
    static std::unique_ptr<SecretStore> open(const std::filesystem::path& dataDirectory,
                                             bool useSecretService);
};

}  // namespace quillbridge
