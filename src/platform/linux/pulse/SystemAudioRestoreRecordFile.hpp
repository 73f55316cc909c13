#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "capture/SystemAudioRestoreRecord.hpp"

namespace quillbridge {

// The restore record as a file of the user's own (mode 0600), replaced whole at every save (written beside
// it, then renamed over it), so a reader sees the old record or the new one and never half of one. Text: a
// first line naming the format, then one sink name per line.
class SystemAudioRestoreRecordFile final : public SystemAudioRestoreRecord {
public:
    // $XDG_RUNTIME_DIR/quillbridge-host-sound-restore; nothing when the variable is unset or not absolute.
    static std::optional<std::filesystem::path> defaultPath();

    explicit SystemAudioRestoreRecordFile(std::filesystem::path path);

    bool save(const std::set<std::string>& mutedByHost) override;
    std::optional<std::set<std::string>> load() override;
    void clear() override;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quillbridge
