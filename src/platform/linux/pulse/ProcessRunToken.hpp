#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillbridge {

// Names one run of a program: the machine's boot (/proc/sys/kernel/random/boot_id), the process ID, the
// process's start time (/proc/PID/stat) and a random number drawn when the run began, which tells apart the
// runs of a process that replaced its program (exec keeps the ID and the start time). What the host leaves on
// the sound server and in its restore record carries its token, so that another run can tell whether the run
// that left it is still going. Text: "BOOT:PID:START:RUN", which stands unquoted in a sound server's module
// arguments.
class ProcessRunToken {
public:
    // This run's token, the same for the whole run.
    static const ProcessRunToken& current();
    // Nothing when `text` is not a token.
    static std::optional<ProcessRunToken> parse(std::string_view text);

    const std::string& text() const { return text_; }

    // Whether the run is going on here: this run, or a process of this boot, not ended (a zombie has ended),
    // with the token's ID and start time. False for a run of another boot or machine, which cannot be seen
    // from here, and for an earlier run of this process.
    bool isRunningHere() const;

    bool operator==(const ProcessRunToken& other) const { return text_ == other.text_; }

private:
    ProcessRunToken(std::string bootID, pid_t pid, std::uint64_t startTime, std::string run);

    std::string bootID_;
    pid_t pid_ = 0;
    std::uint64_t startTime_ = 0;
    std::string run_;
    std::string text_;
};

}  // namespace quillbridge
