#pragma once

#include <string>
#include <thread>

namespace quillbridge {

// Starts the microphone program through the systemd user manager when nothing answers on its property
// channel: its package enables the user unit for every user, but that takes effect from the next login, and a
// program installed into a home prefix is enabled by nobody. Once started, the unit's Restart=on-failure
// keeps it running. Without a user manager, or where the manager cannot load the unit, it says so in the log
// (naming the unit file it expected) and the program is to be started by other means. Runs once, on a thread
// of its own, whose end the destructor waits for (each call times out).
class MicrophoneProgramStarter {
public:
    explicit MicrophoneProgramStarter(std::string socketPath);
    ~MicrophoneProgramStarter();
    MicrophoneProgramStarter(const MicrophoneProgramStarter&) = delete;
    MicrophoneProgramStarter& operator=(const MicrophoneProgramStarter&) = delete;

private:
    std::jthread thread_;
};

}  // namespace quillbridge
