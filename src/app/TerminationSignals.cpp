#include "app/TerminationSignals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <QCoreApplication>

#include "core/Logger.hpp"

namespace quillbridge {
namespace {

constexpr int watchedSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> signalPipeWriteEnd{-1};

void onSignal(int) {
    const int savedErrno = errno;
    const int descriptor = signalPipeWriteEnd.load();
    if (descriptor >= 0) {
        const char byte = 1;
        // A full pipe already holds requests enough.
        [[maybe_unused]] auto written = ::write(descriptor, &byte, 1);
    }
    errno = savedErrno;
}

void setAction(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : watchedSignals) {
        ::sigaction(signal, &action, nullptr);
    }
}

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> onQuitRequest)
    : onQuitRequest_(std::move(onQuitRequest)) {
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
        Logger("App").error("Unable to watch SIGINT, SIGTERM and SIGHUP: no pipe");
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    signalPipeWriteEnd = pipe_[1];
    setAction(onSignal);
    // A reader of the host's output that goes away (a closed terminal, the end of a pipe) fails the write
    // with EPIPE instead of ending the host, perhaps in the middle of putting back the user's sound.
    ::signal(SIGPIPE, SIG_IGN);
    if (QCoreApplication::instance() != nullptr) {
        watchEventLoop();
    }
}

TerminationSignals::~TerminationSignals() {
    notifier_.reset();
    if (pipe_[0] >= 0) {
        setAction(ignoreOnceGone_ ? SIG_IGN : SIG_DFL);
        signalPipeWriteEnd = -1;
        // Signals that came while nothing read them are at least told.
        quitRequestsEnded_ = true;
        drain();
    }
    for (int descriptor : pipe_) {
        if (descriptor >= 0) {
            ::close(descriptor);
        }
    }
}

void TerminationSignals::watchEventLoop() {
    if (pipe_[0] < 0 || notifier_) {
        return;
    }
    notifier_ = std::make_unique<QSocketNotifier>(pipe_[0], QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { drain(); });
}

void TerminationSignals::stopWatchingEventLoop() {
    notifier_.reset();
}

void TerminationSignals::endQuitRequests() {
    quitRequestsEnded_ = true;
}

void TerminationSignals::drain() {
    char bytes[16];
    for (;;) {
        const auto count = ::read(pipe_[0], bytes, sizeof bytes);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return;
        }
        for (ssize_t index = 0; index < count; ++index) {
            received();
        }
    }
}

void TerminationSignals::received() {
    if (!quitRequested_ && !quitRequestsEnded_) {
        quitRequested_ = true;
        onQuitRequest_();
        return;
    }
    Logger("App").notice("Quit requested again; the host ends once it has put back what it changed");
}

}  // namespace quillbridge
