/*
 * Carries named notifications over the user's session bus inside a PipeWire loop. post() emits a
 * signal with the name as its one string argument, and observe() adds one match rule per name that
 * calls its handler. The bus socket is watched by a loop I/O source and a timer. After each bus
 * operation, updateWatch() re-arms them from the events and timeout that sd-bus asks for. Any
 * failed bus call logs and closes everything, after which every method does nothing.
 */
#include "camera_extension/linux/SdBusNotificationCenter.hpp"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>

#include "camera_extension/linux/PipeWireLoopTimer.hpp"

#include "virtual_devices/CameraDeviceIdentifiers.hpp"

namespace quillbridge {

SdBusNotificationCenter::SdBusNotificationCenter(pw_loop& loop, CameraExtensionLogger logger)
    : loop_(loop), logger_(std::move(logger)) {
    // When the bus cannot be opened, the reason is kept, no loop sources are made, and posts and
    // observers are ignored.
    if (int result = sd_bus_open_user(&bus_); result < 0) {
        bus_ = nullptr;
        connectionFailure_ = std::strerror(-result);
        return;
    }
    // The source starts with no events; updateWatch() sets the mask sd-bus asks for.
    io_ = pw_loop_add_io(&loop_, sd_bus_get_fd(bus_), 0, false, &SdBusNotificationCenter::onReadyToProcess,
                         this);
    timer_ = pw_loop_add_timer(&loop_, &SdBusNotificationCenter::onTimeout, this);
    updateWatch();
}

SdBusNotificationCenter::~SdBusNotificationCenter() {
    close();
}

void SdBusNotificationCenter::post(std::string_view name) {
    if (bus_ == nullptr)
        return;
    namespace Signal = CameraNotifications;
    // The name travels as the single string argument, which is the arg0 that observers match on.
    int result = sd_bus_emit_signal(
        bus_, std::string(Signal::signalObjectPath).c_str(), std::string(Signal::signalInterface).c_str(),
        std::string(Signal::signalMember).c_str(), "s", std::string(name).c_str());
    if (result < 0) {
        fail("sd_bus_emit_signal", result);
        return;
    }
    // Emitting can leave outgoing data queued, so the watch is updated to wait for writability
    // too.
    updateWatch();
}

void SdBusNotificationCenter::observe(std::string_view name, std::function<void()> handler) {
    // Keeps one observer per name, so observing a name again replaces the earlier handler and its
    // match.
    removeObserver(name);
    if (bus_ == nullptr)
        return;
    namespace Signal = CameraNotifications;
    const std::string rule = "type='signal',interface='" + std::string(Signal::signalInterface) +
                             "',member='" + std::string(Signal::signalMember) + "',arg0='" +
                             std::string(name) + "'";
    // The entry is made before the match is added so that its slot can be stored in it;
    // removeObserver() and close() unref that slot.
    auto [entry, inserted] = observers_.emplace(std::string(name), Observer{std::move(handler)});
    // Added at once (at start-up, before anything is posted), so that no query sent after it is missed.
    int result =
        sd_bus_add_match(bus_, &entry->second.match, rule.c_str(), &SdBusNotificationCenter::onSignal, this);
    if (result < 0) {
        // A failed match removes the entry, and fail() then closes the whole center.
        observers_.erase(entry);
        fail("sd_bus_add_match", result);
        return;
    }
    updateWatch();
}

void SdBusNotificationCenter::removeObserver(std::string_view name) {
    auto entry = observers_.find(name);
    if (entry == observers_.end())
        return;
    sd_bus_slot_unref(entry->second.match);
    observers_.erase(entry);
}

int SdBusNotificationCenter::onSignal(sd_bus_message* message, void* data, sd_bus_error*) {
    auto& center = *static_cast<SdBusNotificationCenter*>(data);
    const char* name = nullptr;
    // Messages without a string argument are ignored; returning 0 leaves the message to any other
    // handlers.
    if (sd_bus_message_read(message, "s", &name) < 0 || name == nullptr)
        return 0;
    auto entry = center.observers_.find(std::string_view(name));
    if (entry != center.observers_.end() && entry->second.handler)
        entry->second.handler();
    return 0;
}

void SdBusNotificationCenter::onReadyToProcess(void* data, int, std::uint32_t) {
    static_cast<SdBusNotificationCenter*>(data)->process();
}

void SdBusNotificationCenter::onTimeout(void* data, std::uint64_t) {
    static_cast<SdBusNotificationCenter*>(data)->process();
}

void SdBusNotificationCenter::process() {
    if (bus_ == nullptr)
        return;
    // Processes until sd-bus reports nothing left to do, then re-arms the watch.
    for (;;) {
        int result = sd_bus_process(bus_, nullptr);
        if (result < 0) {
            fail("sd_bus_process", result);
            return;
        }
        if (result == 0)
            break;
    }
    updateWatch();
}

void SdBusNotificationCenter::updateWatch() {
    if (bus_ == nullptr)
        return;
    int events = sd_bus_get_events(bus_);
    if (events < 0) {
        fail("sd_bus_get_events", events);
        return;
    }
    // Translates poll event bits into the loop's I/O bits.
    std::uint32_t mask =
        ((events & POLLIN) != 0 ? SPA_IO_IN : 0) | ((events & POLLOUT) != 0 ? SPA_IO_OUT : 0);
    pw_loop_update_io(&loop_, io_, mask);

    std::uint64_t timeoutMicroseconds = 0;
    std::optional<std::chrono::nanoseconds> deadline;
    // UINT64_MAX means sd-bus has no timeout, and the timer is then left unarmed. Any other value
    // is passed on as the deadline.
    if (sd_bus_get_timeout(bus_, &timeoutMicroseconds) >= 0 && timeoutMicroseconds != UINT64_MAX)
        deadline = std::chrono::microseconds(timeoutMicroseconds);
    armLoopTimer(loop_, *timer_, deadline);
}

void SdBusNotificationCenter::fail(std::string_view operation, int result) {
    logger_.error("Session bus notifications failed: " + std::string(operation) + ": " +
                  std::strerror(-result));
    close();
}

// Every pointer is nulled after it is released, so a later call, such as the destructor after
// fail(), finds nothing left to release.
void SdBusNotificationCenter::close() {
    for (auto& [name, observer] : observers_)
        sd_bus_slot_unref(observer.match);
    observers_.clear();
    for (spa_source** source : {&io_, &timer_}) {
        if (*source != nullptr)
            pw_loop_destroy_source(&loop_, *source);
        *source = nullptr;
    }
    if (bus_ != nullptr)
        sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
}

}  // namespace quillbridge
