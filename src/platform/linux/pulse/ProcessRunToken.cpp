/*
 * Builds, prints, parses and checks tokens that name one run of a process. current() reads the
 * boot ID and this process's start time from /proc and draws a random run string, once per
 * process. parse() splits "BOOT:PID:START:RUN" text back into its fields and accepts it only if
 * every field passes its check. isRunningHere() compares a token with current(): it needs the same
 * boot, and then either the same process, where only the run string decides, or another process
 * whose /proc stat still shows the same start time and a live state.
 */
#include "platform/linux/pulse/ProcessRunToken.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <utility>

#include "core/SecureRandom.hpp"

namespace quillbridge {
namespace {

// Bounds the boot field that parse accepts.
constexpr std::size_t maximumBootIDLength = 64;
// Hex digits in a run: newRun draws half as many random bytes, and isRun accepts exactly this many
// lowercase hex digits.
constexpr std::size_t runLength = 16;

struct ProcessStatus {
    char state = 0;
    std::uint64_t startTime = 0;
};

// A small file of /proc whole; nothing when it cannot be read.
std::optional<std::string> readProcFile(const std::string& path) {
    // O_CLOEXEC keeps the descriptor out of programs started by exec.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, 1024> buffer{};
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
        // A read cut short by a signal is simply retried.
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Stops at end of file (0), on an error (<0), or once more than 16384 bytes are gathered.
        // Only a clean end yields text, so a failed or oversized read gives nothing rather than a
        // prefix.
        if (count <= 0 || text.size() > 16 * buffer.size()) {
            ::close(descriptor);
            return count == 0 ? std::optional<std::string>(std::move(text)) : std::nullopt;
        }
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

template <class Number>
std::optional<Number> decimal(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number: "12a", "" and out-of-range values all give nothing.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The state (field 3) and start time (field 22) of /proc/PID/stat. The name before them is in parentheses
// and may hold spaces and parentheses itself: the fields start after the last closing one.
std::optional<ProcessStatus> processStatus(pid_t pid) {
    std::optional<std::string> text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
    if (!text) {
        return std::nullopt;
    }
    const std::size_t nameEnd = text->rfind(')');
    if (nameEnd == std::string::npos) {
        return std::nullopt;
    }
    std::string_view rest = std::string_view(*text).substr(nameEnd + 1);
    ProcessStatus status;
    // The pid and the name are fields 1 and 2, so counting resumes at 3; nothing past field 22 is
    // split.
    for (int field = 3; field <= 22; ++field) {
        const std::size_t start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(start);
        // The last field ends at the newline rather than a space.
        const std::string_view value = rest.substr(0, rest.find_first_of(" \n"));
        rest.remove_prefix(value.size());
        if (field == 3) {
            if (value.size() != 1) {
                return std::nullopt;
            }
            status.state = value.front();
        } else if (field == 22) {
            std::optional<std::uint64_t> startTime = decimal<std::uint64_t>(value);
            if (!startTime) {
                return std::nullopt;
            }
            status.startTime = *startTime;
        }
    }
    return status;
}

// Only letters, digits and dashes, so a boot ID holds no colon and cannot shift parse's split.
bool isBootID(std::string_view text) {
    return !text.empty() && text.size() <= maximumBootIDLength &&
           std::ranges::all_of(text, [](char character) {
               return std::isalnum(static_cast<unsigned char>(character)) != 0 || character == '-';
           });
}

bool isRun(std::string_view text) {
    return text.size() == runLength && std::ranges::all_of(text, [](char character) {
               return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f');
           });
}

std::string thisBootID() {
    std::optional<std::string> text = readProcFile("/proc/sys/kernel/random/boot_id");
    if (text && !text->empty() && text->back() == '\n') {
        text->pop_back();
    }
    // Without one, no other run is taken for a run of this boot.
    return text && isBootID(*text) ? *text : std::string("unknown");
}

std::string newRun() {
    // Each byte gives two digits, high nibble first: 0x3c becomes "3c".
    std::array<std::uint8_t, runLength / 2> bytes{};
    fillSecureRandom(bytes);
    std::string run;
    for (std::uint8_t byte : bytes) {
        constexpr std::string_view digits = "0123456789abcdef";
        run += digits[byte >> 4];
        run += digits[byte & 0xf];
    }
    return run;
}

}  // namespace

ProcessRunToken::ProcessRunToken(std::string bootID, pid_t pid, std::uint64_t startTime, std::string run)
    : bootID_(std::move(bootID)), pid_(pid), startTime_(startTime), run_(std::move(run)) {
    // Built once here; operator== compares only this text.
    text_ = bootID_ + ":" + std::to_string(pid_) + ":" + std::to_string(startTime_) + ":" + run_;
}

const ProcessRunToken& ProcessRunToken::current() {
    // A function-local static is initialised once, thread-safely. The start time is 0 when stat
    // cannot be read.
    static const ProcessRunToken token = [] {
        const pid_t pid = ::getpid();
        std::optional<ProcessStatus> status = processStatus(pid);
        return ProcessRunToken(thisBootID(), pid, status ? status->startTime : 0, newRun());
    }();
    return token;
}

std::optional<ProcessRunToken> ProcessRunToken::parse(std::string_view text) {
    std::array<std::string_view, 4> fields;
    for (std::size_t index = 0; index < fields.size(); ++index) {
        // The first three fields end at the next colon and the last takes the rest. So
        // "b:12:345:0123456789abcdef" splits into four fields, while a colon inside the run makes
        // isRun fail.
        const std::size_t end = index + 1 < fields.size() ? text.find(':') : text.size();
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        fields[index] = text.substr(0, end);
        // For the last field end equals the size, and min keeps the removal within the text.
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    std::optional<pid_t> pid = decimal<pid_t>(fields[1]);
    std::optional<std::uint64_t> startTime = decimal<std::uint64_t>(fields[2]);
    // A pid of 0 or below names no single process.
    if (!isBootID(fields[0]) || !pid || *pid <= 0 || !startTime || !isRun(fields[3])) {
        return std::nullopt;
    }
    return ProcessRunToken(std::string(fields[0]), *pid, *startTime, std::string(fields[3]));
}

bool ProcessRunToken::isRunningHere() const {
    const ProcessRunToken& self = current();
    if (bootID_ != self.bootID_) {
        return false;
    }
    // Same pid and start time means this very process, perhaps after exec, so only the run string
    // tells the runs apart.
    if (pid_ == self.pid_ && startTime_ == self.startTime_) {
        return run_ == self.run_;
    }
    std::optional<ProcessStatus> status = processStatus(pid_);
    // A start time that differs means the pid was reused. Z is a zombie, and X and x are dead, so
    // all three count as ended.
    return status && status->startTime == startTime_ && status->state != 'Z' && status->state != 'X' &&
           status->state != 'x';
}

}  // namespace quillbridge
