/*
 * Runs one UDP socket shared by many QUIC connections: it reads datagrams in batches and routes
 * each one by destination connection ID to a connection engine. For an unknown ID it sends a
 * stateless reset, Version Negotiation, Retry or refusal, or starts a new server handshake.
 * Listening is tied to a generation number, so stop and accept calls from an earlier listener do
 * nothing. Finished handshakes go to waiting accept calls or into a queue. Handshake admission has
 * total and per-address limits, and replies sent to unknown peers have per-second budgets. The
 * idle handler runs once nothing listens and no connection remains. shutDown tears everything down
 * and closes the socket.
 */
#include "platform/linux/quic/QuicEndpoint.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <ngtcp2/ngtcp2_crypto.h>
#include <asio/error.hpp>

#include "core/LogRateLimiter.hpp"
#include "core/Logger.hpp"
#include "core/SecureRandom.hpp"

namespace quillbridge {

namespace {

const Logger endpointLogger{"QuicTransport"};

// What a peer can make the engine log once per packet goes through these.
LogRateLimiter receiveFailureLog{endpointLogger, "UDP receive failures"};
LogRateLimiter refusalLog{endpointLogger, "Refused handshakes"};
LogRateLimiter retryLog{endpointLogger, "Retry packets"};
LogRateLimiter evictionLog{endpointLogger, "Evicted handshakes"};

// One reusable buffer sized to a full UDP payload, so recvmsg does not truncate a datagram; each
// read overwrites it, so handleDatagram must be done with the bytes before the next read.
constexpr std::size_t receiveBufferSize = 65536;
// Bounds one wake. After 64 datagrams the touched connections write and the wait is re-armed; that
// wait completes at once if datagrams are still queued.
constexpr std::size_t packetsPerWake = 64;
// A single budget shared by all peers, because each unknown short-header packet could otherwise
// draw a reply.
constexpr std::uint32_t statelessResetsPerSecond = 64;
// A stateless reset must be shorter than what triggered it, and at least this long to look like a packet.
constexpr std::size_t minimumStatelessResetLength = 41;
// How long after a Retry its token is taken: the client's Initials carry it until its handshake ends.
constexpr ngtcp2_duration retryTokenLifetime = 10 * NGTCP2_SECONDS;
// Drawn fresh for each endpoint, so a Retry token issued by another endpoint fails verification
// here.
constexpr std::size_t retryTokenSecretLength = 32;
// The service class of every packet: interactive video, DSCP AF41 (34) in the upper six bits of the IPv4 TOS
// byte and the IPv6 traffic class; the two ECN bits below it stay clear.
constexpr int interactiveVideoTrafficClass = 0x88;

// Whole seconds on the steady clock; SendBudget uses only the change of this value to start a new
// window.
std::uint64_t monotonicSeconds() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Marks the socket's packets as interactive video. An IPv6 socket that also carries IPv4 (mapped addresses)
// sends those packets with the IPv4 TOS byte, so it gets both marks.
void markInteractiveVideo(int fd, int family) {
    // DSCP 34 shifted past the two ECN bits: 34 << 2 = 136 = 0x88.
    const int value = interactiveVideoTrafficClass;
    if (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value) != 0) {
        endpointLogger.error("Could not mark the socket's IPv6 traffic as interactive video: ",
                             std::strerror(errno));
    }
    // Applied whatever the family; a failure is only logged and the socket is still used unmarked.
    if (setsockopt(fd, IPPROTO_IP, IP_TOS, &value, sizeof value) != 0) {
        endpointLogger.error("Could not mark the socket's IPv4 traffic as interactive video: ",
                             std::strerror(errno));
    }
}

// Nanoseconds on the steady clock, the unit ngtcp2 timestamps use. Retry tokens are generated and
// checked with this same clock, so their lifetime is measured consistently.
ngtcp2_tstamp monotonicTimestamp() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// The IP address of a socket address, without its port; an IPv4 address in IPv6 form as plain IPv4.
Bytes sourceAddressOf(const ngtcp2_addr& remote) {
    if (remote.addr->sa_family == AF_INET6) {
        const auto* address = reinterpret_cast<const sockaddr_in6*>(remote.addr);
        const std::uint8_t* bytes = address->sin6_addr.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&address->sin6_addr)) {
            return Bytes(bytes + 12, bytes + 16);
        }
        return Bytes(bytes, bytes + 16);
    }
    if (remote.addr->sa_family == AF_INET) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(remote.addr);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&address->sin_addr.s_addr);
        return Bytes(bytes, bytes + 4);
    }
    // Any other family yields an empty address, so all such peers share one per-address count.
    return {};
}

}  // namespace

// A fixed window aligned to whole seconds. With perSecond 64, the 65th call in second 100 fails
// and the first call in second 101 resets used to 0 and succeeds. Across a boundary, up to twice
// perSecond can therefore pass within less than a second.
bool QuicEndpoint::SendBudget::take(std::uint32_t perSecond) {
    const std::uint64_t now = monotonicSeconds();
    if (now != second) {
        second = now;
        used = 0;
    }
    if (used >= perSecond) {
        return false;
    }
    ++used;
    return true;
}

QuicEndpoint::QuicEndpoint(std::weak_ptr<QuicRuntime> runtime, asio::ip::udp::socket socket,
                           Bytes statelessResetSecret, IdleHandler idleHandler)
    : runtime_(std::move(runtime)),
      socket_(std::move(socket)),
      statelessResetSecret_(std::move(statelessResetSecret)),
      idleHandler_(std::move(idleHandler)),
      receiveBuffer_(receiveBufferSize),
      retryTokenSecret_(secureRandomBytes(retryTokenSecretLength)) {
    // Reads use recvmsg on the native handle with MSG_DONTWAIT; the socket is also non-blocking
    // for asio's own operations.
    socket_.non_blocking(true);
    const auto local = socket_.local_endpoint();
    localPort_ = local.port();
    // The local address is copied into endpoint-owned storage, so every path built later can point
    // at localAddress_ for as long as the endpoint lives.
    std::memcpy(&localStorage_, local.data(), local.size());
    localAddress_.addr = reinterpret_cast<ngtcp2_sockaddr*>(&localStorage_);
    localAddress_.addrlen = static_cast<ngtcp2_socklen>(local.size());
    // Room for bursts: a full flow-control window in flight on loopback.
    const int bufferSize = 8 * 1024 * 1024;
    const int fd = socket_.native_handle();
    // The FORCE options can exceed the system maximum but need privilege. When they fail, the
    // plain option is tried, which the kernel caps at its limit; that result is not checked.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof bufferSize) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufferSize, sizeof bufferSize);
    }
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bufferSize, sizeof bufferSize) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferSize, sizeof bufferSize);
    }
    markInteractiveVideo(fd, local.protocol().family());
}

QuicEndpoint::~QuicEndpoint() = default;

void QuicEndpoint::start() {
    // Arms the read loop. The endpoint must already be owned by a shared_ptr, since the wait holds
    // only weak_from_this and does nothing if that weak pointer is empty.
    waitReadable();
}

// --- Listening ---------------------------------------------------------------------------------------------

std::uint64_t QuicEndpoint::startListening(ListenerConfiguration configuration) {
    // Replaces any earlier listener. The first call returns 1 and a second call returns 2, after
    // which stopListening(1) and accept(1, …) no longer take effect.
    listening_ = true;
    listener_ = std::move(configuration);
    return ++listenerGeneration_;
}

void QuicEndpoint::stopListening(std::uint64_t generation) {
    if (!listening_ || generation != listenerGeneration_) {
        return;
    }
    listening_ = false;
    listener_.reset();
    // Connections that finished their handshake but were never taken are closed, not left to time out.
    auto ready = std::move(readyConnections_);
    readyConnections_.clear();
    for (auto& connection : ready) {
        connection->close(0);
    }
    // Pending accept calls fail; then checkIdle may run the idle handler if no connection remains.
    failAcceptWaiters();
    checkIdle();
}

void QuicEndpoint::failAcceptWaiters() {
    // Same detach pattern: a failing completion that calls accept again finds a fresh, empty list.
    auto waiters = std::move(acceptWaiters_);
    acceptWaiters_.clear();
    for (auto& waiter : waiters) {
        // transportShutDown only once the whole endpoint has shut down; otherwise, after
        // stopListening, connectionClosed.
        waiter.completion.fail(
            make_error_code(shutDown_ ? QuicError::transportShutDown : QuicError::connectionClosed));
    }
}

void QuicEndpoint::accept(std::uint64_t generation,
                          QuicCompletion<std::shared_ptr<QuicConnection>> completion) {
    if (!listening_ || generation != listenerGeneration_) {
        completion.fail(make_error_code(QuicError::connectionClosed));
        return;
    }
    // Queued connections that are no longer ready are dropped here; the first ready one is handed
    // out.
    while (!readyConnections_.empty()) {
        auto connection = std::move(readyConnections_.front());
        readyConnections_.pop_front();
        if (connection->isReady()) {
            completion.succeed(connection->makeHandle());
            return;
        }
    }
    // IDs only grow, so a canceller removes exactly its own waiter even after others were served
    // or cancelled.
    const auto id = nextWaiterID_++;
    acceptWaiters_.push_back({id, std::move(completion)});
    // The canceller holds only a weak reference. If the waiter was already served or failed,
    // find_if finds nothing and the cancel does nothing.
    acceptWaiters_.back().completion.setCanceller([weak = weak_from_this(), id] {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        auto found = std::find_if(self->acceptWaiters_.begin(), self->acceptWaiters_.end(),
                                  [id](const AcceptWaiter& waiter) { return waiter.id == id; });
        if (found != self->acceptWaiters_.end()) {
            // The waiter is moved out and erased before fail runs, so the completion sees a list
            // without it.
            auto waiter = std::move(*found);
            self->acceptWaiters_.erase(found);
            waiter.completion.fail(make_error_code(asio::error::operation_aborted));
        }
    });
}

void QuicEndpoint::connectionReady(const std::shared_ptr<QuicConnectionEngine>& connection) {
    // Called when a server handshake completes; with nobody listening, including after
    // stopListening, the connection is closed.
    if (!listening_) {
        connection->close(0);
        return;
    }
    // Waiters are served first-in, first-out; without a waiter the connection waits in
    // readyConnections_ for the next accept.
    if (!acceptWaiters_.empty()) {
        auto waiter = std::move(acceptWaiters_.front());
        acceptWaiters_.pop_front();
        waiter.completion.succeed(connection->makeHandle());
        return;
    }
    readyConnections_.push_back(connection);
}

// --- Client ------------------------------------------------------------------------------------------------

void QuicEndpoint::connect(const asio::ip::udp::endpoint& remote, QuicConnectionConfiguration configuration,
                           QuicCompletion<std::shared_ptr<QuicConnection>> completion) {
    auto connection = std::make_shared<QuicConnectionEngine>(*this, runtime_, std::move(configuration));
    // remoteStorage exists only during this call; the path points into it.
    sockaddr_storage remoteStorage{};
    std::memcpy(&remoteStorage, remote.data(), remote.size());
    ngtcp2_path path{
        localAddress_,
        {reinterpret_cast<ngtcp2_sockaddr*>(&remoteStorage), static_cast<ngtcp2_socklen>(remote.size())},
        nullptr};
    // The engine is registered before startClient. If that fails it is removed again and checkIdle
    // may report the endpoint idle.
    connections_.insert(connection);
    if (auto error = connection->startClient(path, completion)) {
        connections_.erase(connection);
        completion.fail(error);
        checkIdle();
        return;
    }
    // Every ID the engine issues is mapped, so replies addressed to any of them reach it.
    for (const auto& id : connection->connectionIDs()) {
        addConnectionID(id, connection);
    }
    // Sends the first Initial at once rather than waiting for a received packet.
    connection->writePackets();
}

// --- Routing -----------------------------------------------------------------------------------------------

void QuicEndpoint::addConnectionID(ByteView id, const std::shared_ptr<QuicConnectionEngine>& connection) {
    // A later mapping for the same ID replaces the earlier one.
    connectionsByID_[Bytes(id.begin(), id.end())] = connection;
}

void QuicEndpoint::removeConnectionID(ByteView id) {
    connectionsByID_.erase(Bytes(id.begin(), id.end()));
}

// Derived only from the secret and the ID, so a reset sent after this endpoint has lost the
// connection carries the token it advertised earlier.
void QuicEndpoint::statelessResetToken(ByteView connectionID, std::uint8_t* token) const {
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, connectionID.data(), connectionID.size());
    if (ngtcp2_crypto_generate_stateless_reset_token(token, statelessResetSecret_.data(),
                                                     statelessResetSecret_.size(), &cid) != 0) {
        // If derivation fails, the token is random and will match nothing the peer holds.
        fillSecureRandom(std::span(token, NGTCP2_STATELESS_RESET_TOKENLEN));
    }
}

void QuicEndpoint::waitReadable() {
    if (shutDown_) {
        return;
    }
    // The callback reads one batch and re-arms, forming the receive loop; it stops on error or
    // after shutdown.
    socket_.async_wait(asio::ip::udp::socket::wait_read, [weak = weak_from_this()](std::error_code error) {
        auto self = weak.lock();
        // Closing the socket in shutDown completes the wait with an error, which ends the loop
        // here.
        if (!self || error || self->shutDown_) {
            return;
        }
        self->receivePackets();
        self->waitReadable();
    });
}

void QuicEndpoint::receivePackets() {
    // A set, so a connection that received many datagrams in this batch writes only once, after
    // all of them are handled.
    std::set<std::shared_ptr<QuicConnectionEngine>> touched;
    for (std::size_t count = 0; count < packetsPerWake; ++count) {
        sockaddr_storage remote{};
        // msg_namelen is reset each iteration because recvmsg overwrites it with the actual
        // address length.
        iovec vector{receiveBuffer_.data(), receiveBuffer_.size()};
        msghdr message{};
        message.msg_name = &remote;
        message.msg_namelen = sizeof remote;
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        const ssize_t received = recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
        if (received < 0) {
            // An interrupted read still uses up one of the 64 iterations.
            if (errno == EINTR) {
                continue;
            }
            // EAGAIN or EWOULDBLOCK just ends the batch. Other errors are logged rate-limited and
            // also end it; the wait is re-armed either way.
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                receiveFailureLog.debug("UDP receive failed: ", std::strerror(errno));
            }
            break;
        }
        // Empty datagrams are skipped.
        if (received == 0) {
            continue;
        }
        handleDatagram(receiveBuffer_.data(), static_cast<std::size_t>(received), remote, message.msg_namelen,
                       touched);
    }
    for (const auto& connection : touched) {
        connection->writePackets();
    }
}

void QuicEndpoint::handleDatagram(const std::uint8_t* data, std::size_t length,
                                  const sockaddr_storage& remote, socklen_t remoteLength,
                                  std::set<std::shared_ptr<QuicConnectionEngine>>& touched) {
    // The path points into the caller's storage and is valid only during this call; const_cast is
    // needed because ngtcp2_addr holds a non-const pointer.
    ngtcp2_path path{localAddress_,
                     {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&remote)),
                      static_cast<ngtcp2_socklen>(remoteLength)},
                     nullptr};
    ngtcp2_version_cid header;
    // Short headers do not carry the ID length, so every short-header packet is decoded as if its
    // ID had this endpoint's fixed length.
    const int rv =
        ngtcp2_pkt_decode_version_cid(&header, data, length, QuicConnectionEngine::connectionIDLength);
    // A Version Negotiation reply is sent only while listening; otherwise the packet is dropped.
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        if (listening_) {
            sendVersionNegotiation(header, path.remote);
        }
        return;
    }
    // Undecodable datagrams are dropped without a reply.
    if (rv != 0) {
        return;
    }
    if (auto found = connectionsByID_.find(Bytes(header.dcid, header.dcid + header.dcidlen));
        found != connectionsByID_.end()) {
        auto connection = found->second;
        connection->handlePacket(path, data, length);
        touched.insert(connection);
        return;
    }
    // Version 0 here marks a short-header packet whose destination ID matches no live connection.
    if (header.version == 0) {
        // A stateless reset carries a random connection ID: it is recognised by its trailing token.
        if (length >= NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN) {
            const std::uint8_t* token = data + length - NGTCP2_STATELESS_RESET_TOKENLEN;
            for (const auto& connection : connections_) {
                if (connection->matchesStatelessResetToken(token)) {
                    connection->handlePacket(path, data, length);
                    touched.insert(connection);
                    return;
                }
            }
        }
        // A short-header packet of a connection this endpoint does not know (any more).
        sendStatelessReset(ByteView(header.dcid, header.dcidlen), length, path.remote);
        return;
    }
    // Remaining case: a long-header packet for an unknown ID, which may be a client's first
    // Initial.
    acceptNewConnection(data, length, path, touched);
}

void QuicEndpoint::acceptNewConnection(const std::uint8_t* data, std::size_t length, const ngtcp2_path& path,
                                       std::set<std::shared_ptr<QuicConnectionEngine>>& touched) {
    ngtcp2_pkt_hd header;
    if (ngtcp2_accept(&header, data, length) != 0) {
        return;  // not a client's first Initial
    }
    // Refusals are rate-limited and carry CONNECTION_REFUSED.
    if (!listening_ || !listener_) {
        refusalLog.debug("Refused a handshake: not listening");
        refuseInitial(header, path.remote, NGTCP2_CONNECTION_REFUSED);
        return;
    }
    // Pruning first keeps finished or dead handshakes out of the counts below.
    pruneHandshakes();
    std::optional<ngtcp2_cid> retryOriginalDestination;
    // Only tokens marked as Retry tokens are verified; a token without that mark is treated as if
    // none were sent.
    if (header.token.len > 0 && header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        ngtcp2_cid original;
        // Verification binds the token to this client address and to the Initial's destination ID,
        // and recovers the ID the client first used.
        if (ngtcp2_crypto_verify_retry_token(&original, header.token.base, header.token.len,
                                             retryTokenSecret_.data(), retryTokenSecret_.size(),
                                             header.version, path.remote.addr, path.remote.addrlen,
                                             &header.dcid, retryTokenLifetime, monotonicTimestamp()) != 0) {
            refusalLog.debug("Refused a handshake with an invalid or expired Retry token");
            refuseInitial(header, path.remote, NGTCP2_INVALID_TOKEN);
            return;
        }
        retryOriginalDestination = original;
    }
    // Under pressure, in all or from this address, a client gets no state before it has shown that it
    // receives at its address.
    auto address = sourceAddressOf(path.remote);
    // A client with a valid Retry token skips this check. Any other client gets a Retry, and no
    // state, once the total reaches retryThreshold or its own address reaches
    // maximumHandshakesPerAddress.
    if (!retryOriginalDestination &&
        (handshakes_.size() >= retryThreshold || handshakesFrom(address) >= maximumHandshakesPerAddress)) {
        sendRetry(header, path.remote);
        return;
    }
    // Even a validated client may evict an older handshake when a limit is already reached.
    makeRoomForHandshake(address);
    auto connection = std::make_shared<QuicConnectionEngine>(*this, runtime_, listener_->connection);
    if (auto error = connection->startServer(
            header, path, retryOriginalDestination ? &*retryOriginalDestination : nullptr)) {
        refusalLog.debug("Cannot start a QUIC server connection: ", error.message());
        // A failed start registers nothing, so the next Initial from this client is treated as
        // new.
        return;
    }
    connections_.insert(connection);
    // Handshakes are appended in arrival order, which makeRoomForHandshake relies on to find the
    // oldest; addressValidated is true only when the handshake came through a Retry.
    handshakes_.push_back({connection, std::move(address), retryOriginalDestination.has_value()});
    for (const auto& id : connection->connectionIDs()) {
        addConnectionID(id, connection);
    }
    // Retransmitted Initials still carry the client's original destination ID.
    addConnectionID(ByteView(header.dcid.data, header.dcid.datalen), connection);
    connection->handlePacket(path, data, length);
    touched.insert(connection);
}

// Not const, because it prunes before counting.
std::size_t QuicEndpoint::handshakeCount() {
    pruneHandshakes();
    return handshakes_.size();
}

void QuicEndpoint::pruneHandshakes() {
    // A handshake leaves the list once its engine is gone or no longer handshaking.
    std::erase_if(handshakes_, [](const Handshake& handshake) {
        auto connection = handshake.connection.lock();
        return !connection || !connection->isHandshaking();
    });
}

std::size_t QuicEndpoint::handshakesFrom(const Bytes& address) const {
    return static_cast<std::size_t>(
        std::count_if(handshakes_.begin(), handshakes_.end(),
                      [&address](const Handshake& handshake) { return handshake.address == address; }));
}

void QuicEndpoint::makeRoomForHandshake(const Bytes& address) {
    // The oldest of the handshakes that `candidate` picks, preferring one whose address was not validated.
    auto oldestOf = [this](auto candidate) {
        auto found = std::find_if(handshakes_.begin(), handshakes_.end(), [&](const Handshake& handshake) {
            return candidate(handshake) && !handshake.addressValidated;
        });
        return found != handshakes_.end() ? found
                                          : std::find_if(handshakes_.begin(), handshakes_.end(), candidate);
    };
    auto victim = handshakes_.end();
    // The per-address limit is checked before the total. With [A validated, A not validated] at
    // A's limit, the newer unvalidated one is evicted, since unvalidated entries are preferred
    // over age.
    if (handshakesFrom(address) >= maximumHandshakesPerAddress) {
        victim = oldestOf([&address](const Handshake& handshake) { return handshake.address == address; });
    } else if (handshakes_.size() >= maximumHandshakes) {
        victim = oldestOf([](const Handshake&) { return true; });
    }
    if (victim == handshakes_.end()) {
        return;
    }
    // Locked before erase, because erasing destroys the weak pointer; the close runs only after
    // the list no longer holds the entry.
    auto connection = victim->connection.lock();
    handshakes_.erase(victim);
    evictionLog.debug("Closed the oldest handshake in progress to make room for a new one");
    if (connection) {
        connection->close(0);
    }
}

void QuicEndpoint::refuseInitial(const ngtcp2_pkt_hd& header, const ngtcp2_addr& remote,
                                 std::uint64_t errorCode) {
    // One budget covers all refusals, whatever the address.
    if (!refusals_.take(refusalsPerSecond)) {
        return;
    }
    std::uint8_t packet[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    // The reply swaps the client's IDs: its destination is the client's source ID.
    const ngtcp2_ssize written = ngtcp2_crypto_write_connection_close(
        packet, sizeof packet, header.version, &header.scid, &header.dcid, errorCode, nullptr, 0);
    if (written > 0) {
        sendPackets(remote, packet, static_cast<std::size_t>(written), static_cast<std::size_t>(written));
    }
}

void QuicEndpoint::sendRetry(const ngtcp2_pkt_hd& header, const ngtcp2_addr& remote) {
    if (!retries_.take(retriesPerSecond)) {
        return;
    }
    ngtcp2_cid retrySourceID;
    // A fresh random ID that the token commits to; the client's next Initial must use it as its
    // destination, or verification fails.
    retrySourceID.datalen = QuicConnectionEngine::connectionIDLength;
    fillSecureRandom(std::span(retrySourceID.data, retrySourceID.datalen));
    std::uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    const ngtcp2_ssize tokenLength = ngtcp2_crypto_generate_retry_token(
        token, retryTokenSecret_.data(), retryTokenSecret_.size(), header.version, remote.addr,
        remote.addrlen, &retrySourceID, &header.dcid, monotonicTimestamp());
    if (tokenLength < 0) {
        return;
    }
    std::uint8_t packet[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    const ngtcp2_ssize written =
        ngtcp2_crypto_write_retry(packet, sizeof packet, header.version, &header.scid, &retrySourceID,
                                  &header.dcid, token, static_cast<std::size_t>(tokenLength));
    if (written > 0) {
        retryLog.debug("Asked a client to validate its address: ", handshakes_.size(),
                       " handshakes are in progress");
        sendPackets(remote, packet, static_cast<std::size_t>(written), static_cast<std::size_t>(written));
    }
}

void QuicEndpoint::sendStatelessReset(ByteView destinationConnectionID, std::size_t triggerLength,
                                      const ngtcp2_addr& remote) {
    // Only IDs of this endpoint's length get a reset. The trigger must exceed 41 bytes so the
    // reply, one byte shorter, is still at least 41.
    if (destinationConnectionID.size() != QuicConnectionEngine::connectionIDLength ||
        triggerLength <= minimumStatelessResetLength) {
        return;
    }
    if (!statelessResets_.take(statelessResetsPerSecond)) {
        return;
    }
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    statelessResetToken(destinationConnectionID, token);
    // A 50-byte trigger gives a 49-byte reset with 33 random bytes after the 16-byte token; a
    // 200-byte trigger is capped at 64, which leaves 48 random bytes.
    const std::size_t packetLength = std::min<std::size_t>(triggerLength - 1, 64);
    const std::size_t randomLength = packetLength - NGTCP2_STATELESS_RESET_TOKENLEN;
    Bytes random = secureRandomBytes(randomLength);
    std::uint8_t packet[128];
    const ngtcp2_ssize written =
        ngtcp2_pkt_write_stateless_reset(packet, sizeof packet, token, random.data(), random.size());
    if (written > 0) {
        sendPackets(remote, packet, static_cast<std::size_t>(written), static_cast<std::size_t>(written));
    }
}

void QuicEndpoint::sendVersionNegotiation(const ngtcp2_version_cid& header, const ngtcp2_addr& remote) {
    // Only QUIC version 1 is offered.
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t packet[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    std::uint8_t unused = 0;
    // The first byte's unused bits are randomised.
    fillSecureRandom(std::span(&unused, 1));
    const ngtcp2_ssize written = ngtcp2_pkt_write_version_negotiation(
        packet, sizeof packet, unused, header.scid, header.scidlen, header.dcid, header.dcidlen, versions, 1);
    if (written > 0) {
        sendPackets(remote, packet, static_cast<std::size_t>(written), static_cast<std::size_t>(written));
    }
}

// --- Lifetime ----------------------------------------------------------------------------------------------

void QuicEndpoint::connectionFinished(QuicConnectionEngine& connection) {
    // A strong reference keeps the endpoint alive through this call, even if the idle handler
    // releases its last other owner.
    auto self = shared_from_this();
    // Only a reference is given, so the owning shared_ptr is found by comparing addresses.
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (it->get() == &connection) {
            waitingForWrite_.erase(*it);
            std::erase_if(readyConnections_, [&](const auto& ready) { return ready.get() == &connection; });
            connections_.erase(it);
            break;
        }
    }
    checkIdle();
}

void QuicEndpoint::checkIdle() {
    if (!shutDown_ && !listening_ && connections_.empty() && idleHandler_) {
        // The handler is run from a copy, so it stays alive even if the handler replaces or clears
        // idleHandler_.
        auto handler = idleHandler_;
        handler(*this);
    }
}

void QuicEndpoint::shutDown() {
    if (shutDown_) {
        return;
    }
    auto self = shared_from_this();
    // Cleared first so that no idle callback runs during teardown.
    idleHandler_ = nullptr;
    listening_ = false;
    listener_.reset();
    readyConnections_.clear();
    // The loop walks a copy, so calls that change connections_ during shutdown do not disturb it.
    auto connections = connections_;
    for (const auto& connection : connections) {
        connection->shutDownForTransport();
    }
    connections_.clear();
    connectionsByID_.clear();
    waitingForWrite_.clear();
    handshakes_.clear();
    blockedPackets_.clear();
    blockedBytes_ = 0;
    // Set only after the connections are shut down and before the waiters fail, so the waiters see
    // transportShutDown.
    shutDown_ = true;
    failAcceptWaiters();
    std::error_code ignored;
    // Closing cancels the pending read wait, whose callback then returns without re-arming.
    socket_.close(ignored);
}

}  // namespace quillbridge
