#pragma once

#include <cstdint>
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
//
// Several runs write the one path (the last record written is the one there), so removing it removes only the
// record this object last read or wrote: the file is first renamed aside in one step (beside it, named after
// this run), then removed if it is that one (the same file, with the same bytes), and otherwise put back. A
// record another run wrote since is never lost that way: putting back never replaces a record at the path,
// and the one aside then goes only if it says the same, else it stays aside for a later start.
//
// A run that ended between taking a file aside and removing or putting it back has left it there. Reading the
// record first puts back what runs that have ended left aside, under the same rule; what a run that goes on
// has aside is its own to finish.
class SystemAudioRestoreRecordFile final : public SystemAudioRestoreRecord {
public:
    // $XDG_RUNTIME_DIR/quillbridge-host-sound-restore; nothing when the variable is unset or not absolute.
    static std::optional<std::filesystem::path> defaultPath();

    // The record of `owner`: this run, or for the guard the run it watched.
    explicit SystemAudioRestoreRecordFile(std::filesystem::path path,
                                          ProcessRunToken owner = ProcessRunToken::current());

    bool save(const std::set<std::string>& mutedByHost) override;
    std::optional<std::set<std::string>> load() override;
    // Removes the record this object last read (load() gave it, or found it unreadable) or wrote, while the
    // file at the path is still that one; anything else there stays.
    void clear() override;

    const std::filesystem::path& path() const { return path_; }

private:
    // A file seen at the path. A save never changes a file in place (it renames a new one over it), so the
    // file's identity tells whether the record there is still the one seen, and its bytes where the file
    // system has given the identity of a removed file to a new one.
    struct SeenFile {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::uint32_t owner = 0;
        bool isRegular = false;
        // A regular file's first bytes, one more than a record may hold at most.
        std::string text;

        bool operator==(const SeenFile&) const = default;
    };

    // What an open descriptor shows; nothing, with errno set, when it cannot be read.
    static std::optional<SeenFile> examine(int descriptor);
    // Gives the path back a file taken aside and not removed (`asideFile`: what it holds, when known);
    // whether it did.
    bool putBack(const std::filesystem::path& aside, const std::optional<SeenFile>& asideFile) const;
    void putBackWhatEndedRunsLeftAside() const;

    std::filesystem::path path_;
    ProcessRunToken owner_;
    // The record this object last read or wrote, which clear() may remove.
    std::optional<SeenFile> seen_;
};

}  // namespace quillbridge
