#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "capture/SystemAudioRestoreRecord.hpp"
#include "platform/linux/pulse/ProcessRunToken.hpp"

namespace quillbridge {

// The restore record as a file of the user's own (mode 0600), replaced whole at every save (written beside
// it, then renamed over it), so a reader sees the old record or the new one and never half of one. Text: a
// first line naming the format, a line "owner TOKEN" naming the run of the host that wrote it
// (ProcessRunToken), then one sink name per line. A record of the first format (no owner line, written by an
// earlier build) is still read.
//
// A record is the owner's: it is read as left behind unless it names another run that still goes on on this
// machine (a host started again at once while the guard of the one before was still to act); such a record
// reads as none and stays.
class SystemAudioRestoreRecordFile final : public SystemAudioRestoreRecord {
public:
    // $XDG_RUNTIME_DIR/quillbridge-host-sound-restore; nothing when the variable is unset or not absolute.
    static std::optional<std::filesystem::path> defaultPath();

    // The record of `owner`: this run, or for the guard the run it watched.
    explicit SystemAudioRestoreRecordFile(std::filesystem::path path,
                                          ProcessRunToken owner = ProcessRunToken::current());

    bool save(const std::set<std::string>& mutedByHost) override;
    std::optional<std::set<std::string>> load() override;
    void clear() override;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    ProcessRunToken owner_;
};

}  // namespace quillbridge
