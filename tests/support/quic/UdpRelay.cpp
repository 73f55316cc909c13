/*
 * start() arms the client-side receive loop and then runs the io_context on the relay's thread.
 * stop() posts the stop onto that thread and joins it.
 */
#include "support/quic/UdpRelay.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>

namespace quillbridge {

UdpRelay::UdpRelay(const asio::ip::address& clientSideAddress)
    : clientSide_(context_, asio::ip::udp::endpoint(clientSideAddress, 0)) {}

UdpRelay::~UdpRelay() {
    stop();
}

void UdpRelay::start() {
    receiveRepeatedly(clientSide_, clientBuffer_, client_,
                      [this](std::size_t length) { receivedFromClient(length); });
    thread_ = std::thread([this] {
        // The work guard keeps run() from returning while no receive is pending.
        auto guard = asio::make_work_guard(context_);
        context_.run();
    });
}

void UdpRelay::stop() {
    // The thread is not joinable if start() never ran or stop() already joined, so the
    // destructor's call then does nothing.
    if (thread_.joinable()) {
        asio::post(context_, [this] { context_.stop(); });
        thread_.join();
    }
}

}  // namespace quillbridge
