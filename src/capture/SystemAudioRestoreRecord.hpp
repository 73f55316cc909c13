#pragma once

#include <optional>
#include <set>
#include <string>

namespace quillbridge {

// What the host changed on the sound server while it mutes, kept outside the host's process so that the
// sound can be given back after the host died without restoring it: by the guard that watches the host
// (SystemAudioRestoreGuard), or by the next start. The record exists from the first change of a muting
// until everything is restored. Called from one serial queue at a time.
class SystemAudioRestoreRecord {
public:
    virtual ~SystemAudioRestoreRecord() = default;

    // Records that muting is in force, with the controls the host itself muted (the ones to unmute), in
    // place of what was recorded before. False, with the reason logged, when it could not be written.
    virtual bool save(const std::set<std::string>& mutedByHost) = 0;
    // What a run that did not restore left: the controls it muted. Nothing when no record is there, when it
    // cannot be read (logged), or when it is the record of another run that still goes on.
    virtual std::optional<std::set<std::string>> load() = 0;
    // Removes the record this one last read or wrote: nothing is left to restore. A record that another run
    // wrote in its place since then stays.
    virtual void clear() = 0;
};

}  // namespace quillbridge
