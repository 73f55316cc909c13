/*
 * Creates and tears down a libpulse context on its own threaded main loop, and lets callers block
 * on the server's answers. connect() builds the loop and context and starts the loop. Then, under
 * the loop lock, it waits on loop signals until the context is ready, has ended, or a
 * PulseDeadline has passed. The callbacks run on the loop thread and only record a result and
 * signal; waiters recheck the state themselves. wait() blocks under the lock until an operation
 * leaves the running state or the context ends.
 */
#include "platform/linux/pulse/PulseConnection.hpp"

#include <pulse/error.h>
#include <pulse/proplist.h>

#include "platform/linux/pulse/PulseDeadline.hpp"

namespace quillbridge {

namespace {

// Failed and terminated are the states a context never leaves.
bool hasEnded(pa_context_state_t state) {
    return state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED;
}

}  // namespace

void PulseConnection::contextStateChanged(pa_context*, void* userdata) {
    // Wakes connect() and every wait(): they check the state themselves.
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

void PulseConnection::successAnswered(pa_context*, int success, void* userdata) {
    auto* answer = static_cast<SuccessAnswer*>(userdata);
    // The result is stored before the signal, so the woken waiter reads it.
    answer->success = success != 0;
    answer->connection->signal();
}

std::unique_ptr<PulseConnection> PulseConnection::connect(
    const std::string& applicationName, std::chrono::milliseconds timeout, std::string* error,
    const std::map<std::string, std::string>& clientProperties) {
    auto fail = [error](std::string reason) -> std::unique_ptr<PulseConnection> {
        if (error != nullptr) {
            *error = std::move(reason);
        }
        return nullptr;
    };
    pa_threaded_mainloop* mainLoop = pa_threaded_mainloop_new();
    if (mainLoop == nullptr) {
        return fail("pa_threaded_mainloop_new failed");
    }
    pa_proplist* properties = pa_proplist_new();
    for (const auto& [key, value] : clientProperties) {
        pa_proplist_sets(properties, key.c_str(), value.c_str());
    }
    pa_context* context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(mainLoop),
                                                       applicationName.c_str(), properties);
    pa_proplist_free(properties);
    if (context == nullptr) {
        pa_threaded_mainloop_free(mainLoop);
        return fail("pa_context_new failed");
    }
    // From here the object owns the loop and context, so each later failure frees both through the
    // destructor.
    std::unique_ptr<PulseConnection> connection(new PulseConnection(mainLoop, context));
    // The loop is passed as userdata so the callback can signal it.
    pa_context_set_state_callback(context, &PulseConnection::contextStateChanged, mainLoop);
    // With no server running, the connect fails instead of starting one.
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        return fail(std::string("pa_context_connect failed: ") + pa_strerror(pa_context_errno(context)));
    }
    if (pa_threaded_mainloop_start(mainLoop) < 0) {
        return fail("pa_threaded_mainloop_start failed");
    }

    // The deadline wakes the wait below when it passes without an answer.
    Lock lock(*connection);
    const PulseDeadline deadline(mainLoop, timeout);
    for (;;) {
        pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_READY) {
            break;
        }
        if (hasEnded(state) || deadline.hasPassed()) {
            // The deadline is checked first, so a timeout is reported as such even if the context
            // has also failed.
            return fail(deadline.hasPassed() ? "the sound server did not answer in time"
                                             : std::string("cannot connect to the sound server: ") +
                                                   pa_strerror(pa_context_errno(context)));
        }
        // Waiting releases the lock until a callback or the deadline signals.
        pa_threaded_mainloop_wait(mainLoop);
    }
    return connection;
}

PulseConnection::~PulseConnection() {
    pa_threaded_mainloop_lock(mainLoop_);
    // Detaching the callback first keeps the disconnect from signalling during teardown.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_threaded_mainloop_unlock(mainLoop_);
    // The loop is stopped outside the lock. The context and loop are freed only after its thread
    // has ended, so no callback can touch them.
    pa_threaded_mainloop_stop(mainLoop_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(mainLoop_);
}

bool PulseConnection::isReady() const {
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
}

bool PulseConnection::wait(pa_operation* operation) const {
    if (operation == nullptr) {
        return false;
    }
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
        if (hasEnded(pa_context_get_state(context_))) {
            // Cancelling keeps the callback from firing later with userdata that may live on the
            // caller's stack.
            pa_operation_cancel(operation);
            pa_operation_unref(operation);
            return false;
        }
        pa_threaded_mainloop_wait(mainLoop_);
    }
    // A cancelled operation counts as failed.
    bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

}  // namespace quillbridge
