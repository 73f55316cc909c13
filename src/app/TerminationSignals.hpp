#pragma once

#include <functional>
#include <memory>

#include <QSocketNotifier>

namespace quillbridge {

// SIGINT, SIGTERM and SIGHUP (the terminal closed) as one quit request on the GUI thread. The handlers are
// installed at construction (the first thing the program does) and stay until destruction (the last): the
// handler writes one byte to a pipe, and the signals are read from it while the event loop is watched.
// The first signal is the quit request; every later one, and every one after endQuitRequests() (while the
// host restores what it changed on its way out), is logged and ends nothing: the process ends once its
// restore is done. One instance per process; the signals return to their default action when it goes, after
// the ones still unread are logged, or are ignored from then on when the program is about to exit
// (ignoreOnceGone()). SIGPIPE is ignored from construction on, for good: a write to a reader that went away
// fails instead of ending the process.
class TerminationSignals {
public:
    // Watches the event loop at once when Qt's application object exists already.
    explicit TerminationSignals(std::function<void()> onQuitRequest);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // False when the pipe or the handlers could not be installed.
    bool isInstalled() const { return pipe_[0] >= 0; }

    // Reads the signals on the GUI thread's event loop, the ones received before included (Qt's application
    // object must exist). stopWatchingEventLoop() before that object goes; signals are still received then,
    // and read at the next watch or at destruction.
    void watchEventLoop();
    void stopWatchingEventLoop();
    // From now on no signal is a quit request: the program is ending already.
    void endQuitRequests();
    // The program exits right after this goes: a signal in its last moments is ignored, so that it ends with
    // its own status rather than the signal's.
    void ignoreOnceGone() { ignoreOnceGone_ = true; }

private:
    void drain();
    void received();

    std::function<void()> onQuitRequest_;
    bool quitRequested_ = false;
    bool quitRequestsEnded_ = false;
    bool ignoreOnceGone_ = false;
    int pipe_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace quillbridge
