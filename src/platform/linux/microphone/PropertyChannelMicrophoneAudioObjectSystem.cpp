/*
 * Talks to the microphone program over a Unix SEQPACKET socket, one request at a time. call()
 * connects on demand, tags each request with an ID, sends it and waits on a condition variable for
 * the matching answer, all within one deadline. A reader thread per connection decodes incoming
 * records, hands the awaited response to call() and forwards property-change notices to registered
 * listeners. requestMutex_ serialises calls, connectionMutex_ guards the descriptor and answer
 * state shared with the reader, and listenerMutex_ and listenerCallMutex_ guard the listener table
 * and the calls into it. When the program's end closes, device-list listeners on the system object
 * are told.
 */
#include "platform/linux/microphone/PropertyChannelMicrophoneAudioObjectSystem.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

#include "core/Logger.hpp"
#include "virtual_devices/MicrophoneByteOrder.hpp"

namespace quillbridge {

using namespace microphone;

namespace {

constexpr Status unspecifiedStatus = status::unspecified;

const Logger logger{"MicrophoneChannel"};

// Bounds connect() and send() on the socket by the deadline (a Unix socket's connect waits as long as a send
// may).
bool setSendTimeout(int descriptor, std::chrono::steady_clock::time_point deadline) {
    // The time left until the deadline, clamped at zero: 2.5 s left gives tv_sec 2 and tv_usec
    // 500000.
    const auto microseconds = std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now())
            .count(),
        0);
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(microseconds / 1000000);
    limit.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
    if (limit.tv_sec == 0 && limit.tv_usec == 0) {
        // Zero would mean no limit at all.
        limit.tv_usec = 1;
    }
    // With SO_SNDTIMEO set, a blocking send that cannot finish in time fails with EAGAIN or
    // EWOULDBLOCK, and call() treats that as a time-out.
    return ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit)) == 0;
}

}  // namespace

PropertyChannelMicrophoneAudioObjectSystem::PropertyChannelMicrophoneAudioObjectSystem(
    std::string socketPath, std::chrono::milliseconds responseTimeout, std::optional<uid_t> expectedPeerUser)
    : socketPath_(std::move(socketPath)),
      responseTimeout_(responseTimeout),
      expectedPeerUser_(expectedPeerUser.value_or(::geteuid())) {}

PropertyChannelMicrophoneAudioObjectSystem::~PropertyChannelMicrophoneAudioObjectSystem() {
    // Taking the request lock first waits for any call under way, so the reader is not joined
    // while a call still uses the connection.
    std::lock_guard request(requestMutex_);
    disconnect();
}

std::optional<std::string> PropertyChannelMicrophoneAudioObjectSystem::defaultSocketPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0') {
        return std::nullopt;
    }
    return std::string(runtime) + "/" + std::string(propertyChannelSocketName);
}

bool PropertyChannelMicrophoneAudioObjectSystem::ensureConnected(
    std::chrono::steady_clock::time_point deadline) {
    {
        std::lock_guard lock(connectionMutex_);
        // A live connection is reused. connectionClosed_ is set both by disconnect() and by the
        // reader when its receive ends.
        if (!connectionClosed_) {
            return true;
        }
    }
    // Clears what a previous connection left: it joins the ended reader and closes the old
    // descriptor. Without this, assigning a new thread to a still-joinable reader_ would terminate
    // the process.
    disconnect();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath_.empty() || socketPath_.size() >= sizeof(address.sun_path)) {
        return false;
    }
    std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
    int descriptor = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return false;
    }
    // The send time-out also bounds connect here, so connecting draws on the same deadline as the
    // rest of the call.
    if (!setSendTimeout(descriptor, deadline) ||
        ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(descriptor);
        return false;
    }
    // Whoever listens there must be this user's program: another user's socket in its place gets nothing.
    ucred peer{};
    socklen_t peerSize = sizeof(peer);
    // SO_PEERCRED reports the listening process's credentials. A short result or a different uid
    // closes the socket.
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) != 0 ||
        peerSize != sizeof(peer) || peer.uid != expectedPeerUser_) {
        logger.error("Refused the microphone channel at ", socketPath_, ": it is not served by this user");
        ::close(descriptor);
        return false;
    }
    {
        std::lock_guard lock(connectionMutex_);
        descriptor_ = descriptor;
        connectionClosed_ = false;
        // A new connection starts with no request awaited and no stale answer left from the old
        // one.
        awaitedRequestID_.reset();
        answer_.reset();
    }
    // The reader gets the descriptor by value, so it keeps reading the socket it was started for
    // even after descriptor_ is cleared.
    reader_ = std::thread([this, descriptor] { readLoop(descriptor); });
    return true;
}

void PropertyChannelMicrophoneAudioObjectSystem::disconnect(bool programEnded) {
    // programEnded true means the program's end is known to be gone: closingLocally_ stays false,
    // so the reader announces the loss. A local close sets closingLocally_ true, and the reader
    // stays silent.
    int descriptor = -1;
    {
        std::lock_guard lock(connectionMutex_);
        // Taking the descriptor out under the lock makes a second disconnect() find -1 and skip
        // shutdown and close.
        descriptor = std::exchange(descriptor_, -1);
        closingLocally_ = !programEnded;
    }
    if (descriptor >= 0) {
        // Wakes the reader, whose receive then ends.
        ::shutdown(descriptor, SHUT_RDWR);
    }
    // The reader is joined before close, so it never receives on a descriptor number that may
    // already have been reused.
    if (reader_.joinable()) {
        reader_.join();
    }
    if (descriptor >= 0) {
        ::close(descriptor);
    }
    // The flags are reset only after the join, so the reader has read closingLocally_ before it is
    // cleared.
    std::lock_guard lock(connectionMutex_);
    connectionClosed_ = true;
    closingLocally_ = false;
}

void PropertyChannelMicrophoneAudioObjectSystem::readLoop(int descriptor) {
    // The buffer is one byte larger than the largest message. A longer record then arrives at that
    // full size instead of being cut down to a size that fits.
    std::vector<std::uint8_t> record(propertyChannelMaximumMessageByteCount + 1);
    for (;;) {
        ssize_t received = ::recv(descriptor, record.data(), record.size(), 0);
        if (received < 0 && errno == EINTR) {
            continue;
        }
        // Zero means an orderly close by the peer or the shutdown() from disconnect(). A negative
        // result other than EINTR is an error. Either one ends the loop.
        if (received <= 0) {
            break;
        }
        auto message = decodePropertyChannelMessage(
            std::span<const std::uint8_t>(record.data(), static_cast<std::size_t>(received)));
        // Records that do not decode are skipped, and the connection stays open.
        if (!message) {
            continue;
        }
        if (auto* response = std::get_if<PropertyChannelResponse>(&*message)) {
            // Only the answer to the request under way is kept; any other goes here.
            std::lock_guard lock(connectionMutex_);
            // The !answer_ test keeps the first matching answer if the same ID arrives twice.
            if (awaitedRequestID_ == response->requestID && !answer_) {
                answer_ = std::move(*response);
                responseArrived_.notify_all();
            }
        } else if (auto* changed = std::get_if<PropertyChannelPropertiesChanged>(&*message)) {
            // Listeners run on this reader thread, outside connectionMutex_.
            announce(*changed);
        }
    }
    bool programEnded = false;
    {
        std::lock_guard lock(connectionMutex_);
        connectionClosed_ = true;
        // closingLocally_ is true only while disconnect() performs a local close, so any other end
        // counts as the program ending.
        programEnded = !closingLocally_;
        responseArrived_.notify_all();
    }
    if (programEnded) {
        PropertyChannelPropertiesChanged gone;
        gone.objectID = systemObjectID;
        // The loss is announced as a change of the system object's device list. It reaches every
        // listener registered for that selector on the system object.
        gone.addresses.push_back({selector::deviceList, scope::global, mainElement});
        announce(gone);
    }
}

void PropertyChannelMicrophoneAudioObjectSystem::announce(const PropertyChannelPropertiesChanged& changed) {
    // listenerCallMutex_ is held for the whole round of calls, which is what lets removeListener()
    // wait for a round to end.
    std::lock_guard calling(listenerCallMutex_);
    std::vector<std::function<void()>> due;
    {
        // The due listeners are copied under listenerMutex_ and called after it is released, so a
        // listener may call addListener() without deadlocking.
        std::lock_guard lock(listenerMutex_);
        for (const auto& [id, registration] : listeners_) {
            // A registration matches on object and selector only; its scope is not compared. It is
            // called once even when several addresses in the notice match.
            if (registration.object != changed.objectID) {
                continue;
            }
            for (const auto& address : changed.addresses) {
                if (address.selector == registration.selector) {
                    due.push_back(registration.listener);
                    break;
                }
            }
        }
    }
    for (auto& listener : due) {
        listener();
    }
}

std::expected<PropertyChannelValue, Status> PropertyChannelMicrophoneAudioObjectSystem::call(
    PropertyChannelRequest request) {
    // Only one request can be under way, because the single awaitedRequestID_ and answer_ pair
    // holds only one call's answer.
    std::lock_guard serial(requestMutex_);
    // Connecting, sending and the answer share one time-out.
    const auto deadline = std::chrono::steady_clock::now() + responseTimeout_;
    if (!ensureConnected(deadline)) {
        return std::unexpected(unspecifiedStatus);
    }
    request.requestID = nextRequestID_++;
    // When the counter overflows to zero it restarts at one, so a wrapped counter never hands out
    // zero.
    if (nextRequestID_ == 0) {
        nextRequestID_ = 1;
    }
    auto bytes = encodePropertyChannelMessage(request);
    if (!bytes) {
        // A request that cannot be encoded never reaches the socket, and the connection is kept.
        return std::unexpected(propertyChannelMalformedMessage);
    }
    int descriptor = -1;
    {
        std::lock_guard lock(connectionMutex_);
        descriptor = descriptor_;
        // The awaited ID is set before sending, so the reader keeps an answer that arrives
        // quickly.
        awaitedRequestID_ = request.requestID;
        answer_.reset();
    }
    // The send time-out is set again with what is left of the deadline, since connecting may have
    // used part of it.
    bool sentAll = setSendTimeout(descriptor, deadline);
    bool timedOut = false;
    if (sentAll) {
        ssize_t sent = -1;
        do {
            // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising
            // SIGPIPE. A send interrupted by EINTR is retried.
            sent = ::send(descriptor, bytes->data(), bytes->size(), MSG_NOSIGNAL);
        } while (sent < 0 && errno == EINTR);
        // On a SEQPACKET socket a record goes whole or not at all, so any count other than the
        // full size means failure.
        sentAll = sent == static_cast<ssize_t>(bytes->size());
        timedOut = sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    if (!sentAll) {
        {
            std::lock_guard lock(connectionMutex_);
            // Clearing the ID keeps the reader from storing an answer to a request that was never
            // fully sent.
            awaitedRequestID_.reset();
        }
        if (timedOut) {
            // The program does not take requests any more: the connection goes, the next call tries anew.
            logger.error("The microphone program did not take a request within ", responseTimeout_.count(),
                         " ms");
            disconnect();
        } else {
            // The program no longer reads its end.
            disconnect(true);
        }
        return std::unexpected(unspecifiedStatus);
    }
    std::unique_lock lock(connectionMutex_);
    // Wakes when the answer arrives, when the reader finds the connection closed, or at the
    // deadline. The predicate guards against spurious wakes.
    responseArrived_.wait_until(lock, deadline, [&] { return answer_.has_value() || connectionClosed_; });
    std::optional<PropertyChannelResponse> answer = std::exchange(answer_, std::nullopt);
    // From here an answer to this request comes too late and is dropped.
    awaitedRequestID_.reset();
    if (!answer) {
        // A timed-out wait and a closed connection both come back as an unspecified status. After
        // a plain answer time-out the connection stays open.
        return std::unexpected(unspecifiedStatus);
    }
    PropertyChannelResponse response = std::move(*answer);
    // A non-ok status from the program is handed to the caller as the error.
    if (response.status != status::ok) {
        return std::unexpected(response.status);
    }
    return std::move(response.value);
}

std::expected<PropertyChannelValue, Status> PropertyChannelMicrophoneAudioObjectSystem::get(
    ObjectID object, PropertySelector selector, PropertyScope scope, PropertyChannelValue qualifier) {
    PropertyChannelRequest request;
    request.operation = PropertyChannelOperation::getPropertyData;
    request.objectID = object;
    request.address = {selector, scope, mainElement};
    request.qualifier = std::move(qualifier);
    return call(std::move(request));
}

std::expected<std::uint32_t, Status> PropertyChannelMicrophoneAudioObjectSystem::getUnsigned(
    ObjectID object, PropertySelector selector, PropertyScope scope) {
    auto value = get(object, selector, scope);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (const auto* number = std::get_if<std::uint32_t>(&*value)) {
        return *number;
    }
    return std::unexpected(status::badPropertySize);
}

std::expected<std::vector<ObjectID>, Status> PropertyChannelMicrophoneAudioObjectSystem::getObjectList(
    ObjectID object, PropertySelector selector, PropertyScope scope) {
    auto value = get(object, selector, scope);
    if (!value) {
        return std::unexpected(value.error());
    }
    const auto* bytes = std::get_if<PropertyChannelBytes>(&*value);
    // Object lists arrive as bytes, four per ID in little-endian order: 8 bytes give two IDs,
    // while 6 bytes give badPropertySize.
    if (bytes == nullptr || bytes->size() % 4 != 0) {
        return std::unexpected(status::badPropertySize);
    }
    std::vector<ObjectID> objects;
    for (std::size_t at = 0; at < bytes->size(); at += 4) {
        objects.push_back(loadLittleEndian<std::uint32_t>(bytes->data() + at));
    }
    return objects;
}

Status PropertyChannelMicrophoneAudioObjectSystem::set(ObjectID object, PropertySelector selector,
                                                       PropertyChannelValue value) {
    PropertyChannelRequest request;
    request.operation = PropertyChannelOperation::setPropertyData;
    request.objectID = object;
    // Every set uses global scope and the main element; only get() takes a scope.
    request.address = {selector, scope::global, mainElement};
    request.data = std::move(value);
    auto result = call(std::move(request));
    return result ? status::ok : result.error();
}

std::expected<ObjectID, Status> PropertyChannelMicrophoneAudioObjectSystem::translateUIDToBox(
    std::string_view uid) {
    // The UID is sent as the request's qualifier, and the answer must be a 32-bit object ID.
    auto value = get(systemObjectID, selector::translateUIDToBox, scope::global, std::string(uid));
    if (!value) {
        return std::unexpected(value.error());
    }
    if (const auto* box = std::get_if<std::uint32_t>(&*value)) {
        return *box;
    }
    return std::unexpected(status::badPropertySize);
}

std::expected<std::vector<ObjectID>, Status> PropertyChannelMicrophoneAudioObjectSystem::deviceList() {
    return getObjectList(systemObjectID, selector::deviceList, scope::global);
}

std::expected<std::string, Status> PropertyChannelMicrophoneAudioObjectSystem::deviceUID(ObjectID device) {
    auto value = get(device, selector::deviceUID, scope::global);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (auto* text = std::get_if<std::string>(&*value)) {
        return std::move(*text);
    }
    return std::unexpected(status::badPropertySize);
}

Status PropertyChannelMicrophoneAudioObjectSystem::setBoxAcquired(ObjectID box, bool acquired) {
    // Acquired is sent as the number 1, released as 0.
    return set(box, selector::acquired, std::uint32_t{acquired ? 1u : 0u});
}

Status PropertyChannelMicrophoneAudioObjectSystem::setAudioPacket(ObjectID device,
                                                                  std::span<const std::uint8_t> packet) {
    // The packet bytes are copied into the request's data.
    return set(device, selector::audioPacket, PropertyChannelBytes(packet.begin(), packet.end()));
}

std::expected<PropertyChannelDictionary, Status> PropertyChannelMicrophoneAudioObjectSystem::diagnostics(
    ObjectID device) {
    auto value = get(device, selector::diagnostics, scope::global);
    if (!value) {
        return std::unexpected(value.error());
    }
    if (auto* dictionary = std::get_if<PropertyChannelDictionary>(&*value)) {
        return std::move(*dictionary);
    }
    return std::unexpected(status::badPropertySize);
}

std::expected<std::uint32_t, Status> PropertyChannelMicrophoneAudioObjectSystem::isRunning(ObjectID device) {
    return getUnsigned(device, selector::isRunning, scope::global);
}

std::expected<std::vector<ObjectID>, Status> PropertyChannelMicrophoneAudioObjectSystem::processList() {
    return getObjectList(systemObjectID, processObjectListSelector, scope::global);
}

std::expected<std::vector<ObjectID>, Status> PropertyChannelMicrophoneAudioObjectSystem::processInputDevices(
    ObjectID process) {
    return getObjectList(process, processDevicesSelector, scope::input);
}

std::expected<std::uint32_t, Status> PropertyChannelMicrophoneAudioObjectSystem::processIsRunningInput(
    ObjectID process) {
    return getUnsigned(process, processIsRunningInputSelector, scope::global);
}

std::expected<MicrophoneAudioObjectSystem::ListenerID, Status>
PropertyChannelMicrophoneAudioObjectSystem::addListener(ObjectID object, PropertySelector selector,
                                                        PropertyScope scope, std::function<void()> listener) {
    std::lock_guard lock(listenerMutex_);
    // Each registration takes the next counter value as its ID, under the same lock that
    // announce() uses to read the table.
    ListenerID id = nextListenerID_++;
    listeners_[id] = Registration{object, selector, scope, std::move(listener)};
    return id;
}

void PropertyChannelMicrophoneAudioObjectSystem::removeListener(ListenerID listener) {
    // Waits for a listener call under way (unless it is this thread's own).
    std::lock_guard calling(listenerCallMutex_);
    std::lock_guard lock(listenerMutex_);
    // Erasing an unknown ID does nothing. Once this returns, the removed listener is not called
    // again, because any round that had copied it has already finished.
    listeners_.erase(listener);
}

}  // namespace quillbridge
