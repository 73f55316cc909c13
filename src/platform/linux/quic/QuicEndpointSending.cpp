// The endpoint's sending: packets go out at once, in segments when the kernel can segment them, and wait in
// order for the socket when it would block.

#include "platform/linux/quic/QuicEndpoint.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/LogRateLimiter.hpp"
#include "core/Logger.hpp"

#ifndef UDP_SEGMENT
// Defined here when the system headers lack it, so the segmentation control message still
// compiles; transmit finds out at send time whether the running kernel honours it.
#define UDP_SEGMENT 103
#endif

namespace quillbridge {

namespace {

const Logger sendingLogger{"QuicTransport"};

// What a peer can make the engine log once per packet goes through these.
LogRateLimiter sendFailureLog{sendingLogger, "UDP send failures"};
LogRateLimiter blockedDropLog{sendingLogger, "Dropped packets"};

}  // namespace

// Builds a one-buffer msghdr and, when the buffer holds more than one packet, attaches a
// UDP_SEGMENT control message so that the kernel cuts it into segmentSize-byte datagrams.
// MSG_DONTWAIT keeps the engine thread from blocking. EINTR is retried, and EWOULDBLOCK is folded
// into EAGAIN so that callers test one value.
int QuicEndpoint::sendNow(const std::uint8_t* data, std::size_t length, std::size_t segmentSize,
                          const sockaddr* remote, socklen_t remoteLength) {
    iovec vector{const_cast<std::uint8_t*>(data), length};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(remote);
    message.msg_namelen = remoteLength;
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))]{};
    if (length > segmentSize) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        // The option carries a 16-bit size, so segmentSize is narrowed to that width.
        const auto segment = static_cast<std::uint16_t>(segmentSize);
        std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
    }
    for (;;) {
        if (sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT) >= 0) {
            return 0;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) {
            return EAGAIN;
        }
        sendFailureLog.debug("UDP send failed: ", std::strerror(error));
        return error;
    }
}

// With segmentation on and more than one packet, one send is tried first: either the whole buffer
// goes, or on EAGAIN nothing does and 0 is returned. In the loop, length 3000 with segmentSize
// 1200 sends 1200, 1200, then 600; if the second send would block, it returns 1200 and the caller
// keeps the last 1800.
std::size_t QuicEndpoint::transmit(const std::uint8_t* data, std::size_t length, std::size_t segmentSize,
                                   const sockaddr* remote, socklen_t remoteLength) {
    if (useSegmentation_ && length > segmentSize) {
        const int error = sendNow(data, length, segmentSize, remote, remoteLength);
        if (error == 0) {
            return length;
        }
        if (error == EAGAIN) {
            return 0;
        }
        // The kernel or the network device cannot segment (EIO without checksum offload, EINVAL on an old
        // kernel, ...): from now on the packets go one by one, these included.
        sendingLogger.info("UDP segmentation offload is not available (", std::strerror(error),
                           "); sending packets one by one");
        useSegmentation_ = false;
    }
    std::size_t offset = 0;
    while (offset < length) {
        const std::size_t count = std::min(segmentSize, length - offset);
        // Passing count as the segment size keeps sendNow from attaching the segmentation option
        // to a single packet.
        if (sendNow(data + offset, count, count, remote, remoteLength) == EAGAIN) {
            return offset;
        }
        // Sent, or lost for another reason: QUIC recovers from loss.
        offset += count;
    }
    return length;
}

// Once anything is held back, new packets queue behind it instead of overtaking it. Otherwise only
// what transmit could not send before the socket blocked is kept.
void QuicEndpoint::sendPackets(const ngtcp2_addr& remote, const std::uint8_t* data, std::size_t length,
                               std::size_t segmentSize) {
    if (shutDown_ || length == 0) {
        return;
    }
    auto keep = [&](const std::uint8_t* from, std::size_t count) {
        // The new chunk counts toward the cap and is dropped whole: with 1,048,000 bytes held, a
        // 1,200-byte chunk would reach 1,049,200, over the 1,048,576 limit. A write wait is still
        // armed so that the queue keeps draining.
        if (blockedBytes_ + count > maximumBlockedBytes) {
            ++droppedBlockedPackets_;
            blockedDropLog.debug("Dropped ", count, " bytes of packets: ", blockedBytes_,
                                 " bytes already wait for the socket");
            waitWritable();
            return;
        }
        blockedBytes_ += count;
        BlockedPackets blocked;
        blocked.data.assign(from, from + count);
        blocked.segmentSize = segmentSize;
        // The address is copied into the entry because the entry outlives this call and
        // remote.addr is only a pointer.
        std::memcpy(&blocked.remote, remote.addr, remote.addrlen);
        blocked.remoteLength = remote.addrlen;
        blockedPackets_.push_back(std::move(blocked));
        waitWritable();
    };
    if (!blockedPackets_.empty()) {
        keep(data, length);  // keep the order
        return;
    }
    const std::size_t sent = transmit(data, length, segmentSize, remote.addr, remote.addrlen);
    if (sent < length) {
        keep(data + sent, length - sent);
    }
}

// waitingWritable_ keeps at most one write wait pending, and the handler clears it first so that
// it can arm the next one. Only a weak pointer is captured, so a pending wait does not keep the
// endpoint alive.
void QuicEndpoint::waitWritable() {
    if (waitingWritable_ || shutDown_) {
        return;
    }
    waitingWritable_ = true;
    socket_.async_wait(asio::ip::udp::socket::wait_write, [weak = weak_from_this()](std::error_code error) {
        auto self = weak.lock();
        if (!self) {
            return;
        }
        self->waitingWritable_ = false;
        if (error || self->shutDown_) {
            return;
        }
        while (!self->blockedPackets_.empty()) {
            auto& blocked = self->blockedPackets_.front();
            const std::size_t sent =
                self->transmit(blocked.data.data(), blocked.data.size(), blocked.segmentSize,
                               reinterpret_cast<const sockaddr*>(&blocked.remote), blocked.remoteLength);
            // Entries go out in order, and blockedBytes_ falls by what went out or was lost. A
            // partly sent entry is trimmed to its unsent tail, and waiting resumes.
            self->blockedBytes_ -= sent;
            if (sent < blocked.data.size()) {
                blocked.data.erase(blocked.data.begin(),
                                   blocked.data.begin() + static_cast<std::ptrdiff_t>(sent));
                self->waitWritable();
                return;
            }
            self->blockedPackets_.pop_front();
        }
        // Connections are woken only once the queue is empty. The set is moved out first so that a
        // writePackets call that registers again through writeWhenUnblocked adds to a fresh set,
        // not the one being walked.
        auto waiting = std::move(self->waitingForWrite_);
        self->waitingForWrite_.clear();
        for (const auto& connection : waiting) {
            connection->writePackets();
        }
    });
}

// A set, so a connection that asks several times while the socket is blocked is woken once.
void QuicEndpoint::writeWhenUnblocked(const std::shared_ptr<QuicConnectionEngine>& connection) {
    waitingForWrite_.insert(connection);
}

}  // namespace quillbridge
