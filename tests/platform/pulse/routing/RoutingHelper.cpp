// A host that mutes as a session would: routes the desktop's sound into its private sink and mutes the
// outputs, then says "muted PID" on its standard output (PID: its sound guard's, 0 without one).
//
//   quillbridge_platform_pulse_routing_helper [--record PATH] [--guard PROGRAM] [--signals]
//
// --record keeps the restore record at PATH, --guard starts that guard program with the first muting. Without
// --signals it waits to be killed, as a crash would end it. With --signals it handles the termination
// signals as the host does: the first one quits and later ones are logged. It then says "ending" and waits
// for a line on its standard input (or its end) before the restore runs, so that a test knows more signals
// reach it while it ends; it says "restored" once the restore is done and exits. Its log goes to its standard
// output.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "app/TerminationSignals.hpp"
#include "capture/SystemAudioMuteController.hpp"
#include "core/Logger.hpp"
#include "platform/linux/pulse/PulseAudioOutputMuteControls.hpp"
#include "platform/linux/pulse/PulseSystemAudioRouter.hpp"
#include "platform/linux/pulse/SystemAudioRestoreGuardProcess.hpp"
#include "platform/linux/pulse/SystemAudioRestoreRecordFile.hpp"

int main(int argc, char** argv) {
    using namespace quillbridge;
    // As the host: the signals are handled from the first line.
    TerminationSignals quitSignals([] { QCoreApplication::exit(0); });
    installLogSink(std::make_shared<StderrLogSink>(stdout));
    std::optional<std::string> record;
    std::optional<std::string> guardProgram;
    bool handlesSignals = false;
    for (int index = 1; index < argc; ++index) {
        if (std::strcmp(argv[index], "--record") == 0 && index + 1 < argc) {
            record = argv[++index];
        } else if (std::strcmp(argv[index], "--guard") == 0 && index + 1 < argc) {
            guardProgram = argv[++index];
        } else if (std::strcmp(argv[index], "--signals") == 0) {
            handlesSignals = true;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[index]);
            return 2;
        }
    }
    std::string error;
    auto controls = PulseAudioOutputMuteControls::connect(std::chrono::seconds(10), &error);
    if (!controls) {
        std::fprintf(stderr, "no sound server: %s\n", error.c_str());
        return 1;
    }
    std::unique_ptr<SystemAudioRestoreRecordFile> recordFile;
    std::unique_ptr<SystemAudioRestoreGuardProcess> guard;
    if (record) {
        recordFile = std::make_unique<SystemAudioRestoreRecordFile>(*record);
        if (guardProgram) {
            guard = std::make_unique<SystemAudioRestoreGuardProcess>(*guardProgram, *record);
        }
    }
    SystemAudioRestoreGuardProcess* guardProcess = guard.get();
    // Killed, never destroyed: the process ends by SIGKILL, as a crash would end it.
    auto* controller = new SystemAudioMuteController(
        std::move(controls), std::make_unique<PulseSystemAudioRouter>(std::chrono::seconds(10)),
        std::move(recordFile), std::move(guard));
    if (!controller->muteOutputDevices()) {
        return 1;
    }
    std::printf("muted %d\n", guardProcess != nullptr ? static_cast<int>(guardProcess->processID()) : 0);
    std::fflush(stdout);
    if (!handlesSignals) {
        for (;;) {
            pause();
        }
    }
    int qtArgc = 1;
    QCoreApplication application(qtArgc, argv);
    quitSignals.watchEventLoop();
    QCoreApplication::exec();
    quitSignals.endQuitRequests();
    std::printf("ending\n");
    std::fflush(stdout);
    {
        QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&input, &QSocketNotifier::activated, [] { QCoreApplication::exit(0); });
        QCoreApplication::exec();
    }
    quitSignals.stopWatchingEventLoop();
    delete controller;
    std::printf("restored\n");
    std::fflush(stdout);
    return 0;
}
