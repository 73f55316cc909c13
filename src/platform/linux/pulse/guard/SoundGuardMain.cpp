// quillbridge-sound-guard: gives the user's sound back when the host ends without restoring it. The host
// starts it with its first muted session, the reading end of a pipe as its standard input and the restore
// record's path and its run token (ProcessRunToken) as its arguments. When the pipe closes (the host ended,
// however it ended) and the record is still there, it removes the host's private sink, putting its streams
// and the default sink back, and unmutes the outputs the record names, as the host's next start would. What
// another host that still runs on the same sound server has there (its sink, or the record of a host started
// again at once) stays. A host of an earlier build names no token: its sink and record carry none either.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "capture/SystemAudioMuteController.hpp"
#include "core/Logger.hpp"
#include "platform/linux/journal/JournalLogSink.hpp"
#include "platform/linux/pulse/ProcessRunToken.hpp"
#include "platform/linux/pulse/PulseAudioOutputMuteControls.hpp"
#include "platform/linux/pulse/PulseSystemAudioRouter.hpp"
#include "platform/linux/pulse/SystemAudioRestoreRecordFile.hpp"

namespace {

constexpr std::chrono::seconds soundServerTimeout{5};

// Until the host's end of the pipe is closed; anything written to it is ignored.
void waitForTheHostToEnd() {
    char bytes[64];
    for (;;) {
        const ssize_t count = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (count > 0 || (count < 0 && errno == EINTR)) {
            continue;
        }
        return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quillbridge;
    std::optional<ProcessRunToken> host = argc == 3 ? ProcessRunToken::parse(argv[2]) : std::nullopt;
    if (argc < 2 || argc > 3 || argv[1][0] != '/' || (argc == 3 && !host)) {
        std::fprintf(stderr, "usage: %s RECORD [HOST-RUN] (started by quillbridge-host)\n", argv[0]);
        return 2;
    }
    // Without one, this run stands for it: it owns nothing there.
    const ProcessRunToken guarded = host.value_or(ProcessRunToken::current());
    // A session of its own: the terminal's hang-up and Ctrl+C, which may end the host, do not reach it.
    ::setsid();
    ::signal(SIGHUP, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    ::close_range(3, ~0U, 0);
    if (::isatty(STDERR_FILENO) == 0) {
        useSystemJournalWhenPresent();
    }
    waitForTheHostToEnd();

    SystemAudioRestoreRecordFile probe(argv[1], guarded);
    // No record: the host restored everything before it ended.
    if (!probe.load()) {
        return 0;
    }
    const Logger logger("SystemAudioMuteController");
    logger.notice("The host ended without restoring the sound; restoring it");
    std::string error;
    auto controls = PulseAudioOutputMuteControls::connect(soundServerTimeout, &error);
    if (!controls) {
        logger.error("Could not restore the sound: ", error);
        return 1;
    }
    // The controller undoes what the record names when it is made; a call on its queue waits for that.
    SystemAudioMuteController controller(
        std::move(controls),
        std::make_unique<PulseSystemAudioRouter>(soundServerTimeout, guarded,
                                                 PulseSystemAudioRouter::OwnerRun::ended),
        std::make_unique<SystemAudioRestoreRecordFile>(argv[1], guarded));
    controller.isActive();
    return 0;
}
