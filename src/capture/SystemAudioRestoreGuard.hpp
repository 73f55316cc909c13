#pragma once

namespace quillbridge {

// A process apart from the host that gives the sound back, from the record, when the host ends without
// doing so (killed, crashed).
class SystemAudioRestoreGuard {
public:
    virtual ~SystemAudioRestoreGuard() = default;

    // Starts the guard unless it is running. False, with the reason logged, when it cannot be started.
    virtual bool ensureRunning() = 0;
};

}  // namespace quillbridge
