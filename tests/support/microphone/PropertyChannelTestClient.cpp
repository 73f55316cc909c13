/*
 * Talks to the property channel over a Unix SOCK_SEQPACKET socket, where each send and recv moves
 * one whole message record. send stamps each request with the next ID from nextRequestID_ and
 * encodes it; call then waits for the response with that ID, skipping others. nextResponse decodes
 * records, parks properties-changed notifications in changes_ and returns the first response it
 * meets, while nextPropertiesChanged serves that queue before reading more. connectWhenReady
 * retries connect until a deadline, and waitForClose watches for the peer closing.
 */
#include "support/microphone/PropertyChannelTestClient.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace quillbridge {

using namespace microphone;

std::unique_ptr<PropertyChannelTestClient> PropertyChannelTestClient::connect(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path needs room for the terminating NUL, so a path exactly as long as the field is
    // refused.
    if (path.size() >= sizeof(address.sun_path)) {
        return nullptr;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // SEQPACKET keeps record boundaries, so each recv returns one message.
    int descriptor = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (descriptor < 0) {
        return nullptr;
    }
    // On connect failure the socket is closed so no descriptor leaks.
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(descriptor);
        return nullptr;
    }
    return std::unique_ptr<PropertyChannelTestClient>(new PropertyChannelTestClient(descriptor));
}

std::unique_ptr<PropertyChannelTestClient> PropertyChannelTestClient::connectWhenReady(
    const std::string& path, std::chrono::milliseconds timeout) {
    // At least one attempt is made even with a zero timeout, and retries are 20 ms apart.
    auto deadline = Clock::now() + timeout;
    while (true) {
        if (auto client = connect(path)) {
            return client;
        }
        if (Clock::now() > deadline) {
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string PropertyChannelTestClient::defaultPath() {
    // Falls back to /tmp when XDG_RUNTIME_DIR is unset.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return std::string(runtime != nullptr ? runtime : "/tmp") + "/" + std::string(propertyChannelSocketName);
}

PropertyChannelTestClient::~PropertyChannelTestClient() {
    ::close(descriptor_);
}

bool PropertyChannelTestClient::sendRaw(std::span<const std::uint8_t> record) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising SIGPIPE; a
    // partial send counts as failure.
    return ::send(descriptor_, record.data(), record.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(record.size());
}

std::optional<std::vector<std::uint8_t>> PropertyChannelTestClient::receiveRaw(
    std::chrono::milliseconds timeout) {
    pollfd descriptor{descriptor_, POLLIN, 0};
    // A poll timeout or error both give nullopt.
    if (::poll(&descriptor, 1, static_cast<int>(timeout.count())) <= 0) {
        return std::nullopt;
    }
    // One byte beyond the maximum means a longer record, truncated by recv, comes back as maximum
    // plus one bytes rather than looking like a full-size message.
    std::vector<std::uint8_t> record(propertyChannelMaximumMessageByteCount + 1);
    ssize_t received = ::recv(descriptor_, record.data(), record.size(), 0);
    // Zero means the peer closed the connection.
    if (received <= 0) {
        return std::nullopt;
    }
    record.resize(static_cast<std::size_t>(received));
    return record;
}

// Polls in 50 ms slices and reads pending data in 64-byte chunks, discarding it, until end of
// stream or a receive error other than EAGAIN.
bool PropertyChannelTestClient::waitForClose(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pollfd descriptor{descriptor_, POLLIN, 0};
        if (::poll(&descriptor, 1, 50) > 0) {
            std::uint8_t byte[64];
            ssize_t received = ::recv(descriptor_, byte, sizeof(byte), MSG_DONTWAIT);
            if (received == 0 || (received < 0 && errno != EAGAIN)) {
                return true;
            }
        }
    }
    return false;
}

std::optional<PropertyChannelResponse> PropertyChannelTestClient::call(PropertyChannelRequest request,
                                                                       std::chrono::milliseconds timeout) {
    auto requestID = send(std::move(request));
    if (!requestID) {
        return std::nullopt;
    }
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The wait is clamped to at least 1 ms so a nearly spent deadline still polls once;
        // responses with other IDs are discarded.
        auto response = nextResponse(std::max(left, std::chrono::milliseconds(1)));
        if (!response) {
            return std::nullopt;
        }
        if (response->requestID == *requestID) {
            return response;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> PropertyChannelTestClient::send(PropertyChannelRequest request) {
    // The ID is consumed even if encoding or sending then fails.
    request.requestID = nextRequestID_++;
    auto bytes = encodePropertyChannelMessage(request);
    if (!bytes || !sendRaw(*bytes)) {
        return std::nullopt;
    }
    return request.requestID;
}

std::optional<PropertyChannelResponse> PropertyChannelTestClient::nextResponse(
    std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto record = receiveRaw(std::max(left, std::chrono::milliseconds(1)));
        if (!record) {
            return std::nullopt;
        }
        auto message = decodePropertyChannelMessage(*record);
        if (!message) {
            return std::nullopt;
        }
        // Notifications are queued so call and nextResponse do not lose them for
        // nextPropertiesChanged; other message kinds are dropped.
        if (auto* changed = std::get_if<PropertyChannelPropertiesChanged>(&*message)) {
            changes_.push_back(std::move(*changed));
        } else if (auto* response = std::get_if<PropertyChannelResponse>(&*message)) {
            return std::move(*response);
        }
        // Checked after handling a record, so at least one record is read before giving up.
        if (Clock::now() >= deadline) {
            return std::nullopt;
        }
    }
}

std::optional<PropertyChannelResponse> PropertyChannelTestClient::get(ObjectID object,
                                                                      PropertySelector selector,
                                                                      PropertyChannelValue qualifier,
                                                                      PropertyScope scope) {
    PropertyChannelRequest request;
    request.operation = PropertyChannelOperation::getPropertyData;
    request.objectID = object;
    request.address = {selector, scope, mainElement};
    request.qualifier = std::move(qualifier);
    return call(std::move(request));
}

PropertyChannelRequest PropertyChannelTestClient::setRequest(ObjectID object, PropertySelector selector,
                                                             PropertyChannelValue value) {
    PropertyChannelRequest request;
    request.operation = PropertyChannelOperation::setPropertyData;
    request.objectID = object;
    // set requests always use the global scope and main element.
    request.address = {selector, scope::global, mainElement};
    request.data = std::move(value);
    return request;
}

std::optional<PropertyChannelResponse> PropertyChannelTestClient::set(ObjectID object,
                                                                      PropertySelector selector,
                                                                      PropertyChannelValue value) {
    return call(setRequest(object, selector, std::move(value)));
}

bool PropertyChannelTestClient::setAcquired(bool acquired) {
    // True only when a response arrives with status ok.
    auto response = set(boxObjectID, selector::acquired, std::uint32_t{acquired ? 1u : 0u});
    return response && response->status == status::ok;
}

bool PropertyChannelTestClient::writePacket(std::vector<std::uint8_t> packet) {
    auto response = set(deviceObjectID, selector::audioPacket, std::move(packet));
    return response && response->status == status::ok;
}

std::optional<PropertyChannelPropertiesChanged> PropertyChannelTestClient::nextPropertiesChanged(
    std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    // Queued changes are returned without touching the socket.
    while (changes_.empty() && Clock::now() < deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto record = receiveRaw(std::max(left, std::chrono::milliseconds(1)));
        if (!record) {
            break;
        }
        auto message = decodePropertyChannelMessage(*record);
        // Records that fail to decode and any responses read here are discarded.
        if (message && std::holds_alternative<PropertyChannelPropertiesChanged>(*message)) {
            changes_.push_back(std::get<PropertyChannelPropertiesChanged>(std::move(*message)));
        }
    }
    if (changes_.empty()) {
        return std::nullopt;
    }
    // Changes come out oldest first.
    auto first = std::move(changes_.front());
    changes_.pop_front();
    return first;
}

}  // namespace quillbridge
