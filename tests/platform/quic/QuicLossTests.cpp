#include <chrono>
#include <cstddef>
#include <memory>

#include <gtest/gtest.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/quic/QuicTestFixture.hpp"
#include "support/quic/LossyUdpRelay.hpp"

namespace quillbridge {
namespace {

using namespace asio::experimental::awaitable_operators;

constexpr std::size_t transferLength = 16u << 20;
constexpr std::size_t pieceLength = 256u << 10;
constexpr int datagramCount = 200;

Bytes endMark() {
    return Bytes(1, 0xee);
}

// netem is not available in this kernel; a relay that drops 1% of the datagrams each way and delays each by
// 20 ms stands in for the lossy network.
TEST_F(QuicTransportFixture, SixteenMebibytesSurviveOnePercentLossWhileDatagramsKeepFlowing) {
    auto listener = listen(listenerParameters());
    LossyUdpRelay relay(listener->localPort(),
                        LossyUdpRelay::Options{0.01, std::chrono::milliseconds(20), 7});
    auto [server, client] = run(
        [](QuicListener& listener, QuicTestClient& headset, std::uint16_t port)
            -> asio::awaitable<std::pair<std::shared_ptr<QuicConnection>, std::shared_ptr<QuicConnection>>> {
            auto [server, client] = co_await (listener.accept() && headset.connect(port));
            co_return std::pair{server, client};
        }(*listener, headset, relay.port()),
        20s);

    auto transfer = [](std::shared_ptr<QuicConnection> server,
                       std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
        auto sendStream = [](std::shared_ptr<QuicConnection> server) -> asio::awaitable<void> {
            auto stream = co_await server->openStream(QuicStreamDirectionality::unidirectional);
            for (std::size_t offset = 0; offset < transferLength; offset += pieceLength) {
                co_await stream->send(patternBytes(offset, pieceLength),
                                      offset + pieceLength == transferLength);
            }
        };
        auto receiveStream = [](std::shared_ptr<QuicConnection> client) -> asio::awaitable<std::size_t> {
            auto stream = co_await client->acceptStream();
            co_return co_await receivePatternToEnd(*stream, 1u << 20);
        };
        // Audio-like datagrams every 10 ms during the transfer, then an end mark every 10 ms until one has
        // arrived. The relay keeps the order, so by then every earlier datagram that was not lost has
        // arrived.
        auto sendDatagrams = [](std::shared_ptr<QuicConnection> server,
                                const bool& endMarkArrived) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            for (int i = 0; !endMarkArrived; ++i) {
                Bytes datagram = i < datagramCount ? Bytes(300, static_cast<std::uint8_t>(i)) : endMark();
                co_await server->sendDatagram(std::move(datagram));
                timer.expires_after(std::chrono::milliseconds(10));
                co_await timer.async_wait(asio::use_awaitable);
            }
        };
        auto receiveDatagrams = [](std::shared_ptr<QuicConnection> client,
                                   bool& endMarkArrived) -> asio::awaitable<int> {
            int count = 0;
            for (;;) {
                auto datagram = co_await client->receiveDatagram();
                if (datagram == endMark()) {
                    endMarkArrived = true;
                    co_return count;
                }
                ++count;
            }
        };
        bool endMarkArrived = false;
        auto [received, datagrams] =
            co_await ((sendStream(server) && receiveStream(client)) &&
                      (sendDatagrams(server, endMarkArrived) && receiveDatagrams(client, endMarkArrived)));
        EXPECT_EQ(received, transferLength);
        // Each datagram is lost with about 1%; under congestion the host drops a few more that waited past
        // their deadline, but most arrive.
        EXPECT_GE(datagrams, datagramCount * 8 / 10);
    };
    run(transfer(server, client), 120s);
    EXPECT_GT(relay.dropped(), 0u);
}

}  // namespace
}  // namespace quillbridge
