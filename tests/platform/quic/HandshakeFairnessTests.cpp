/*
 * Checks that half-open handshakes held by a flood neither lock out a real headset nor grow the
 * host's handshake table past its bound. Each test runs twice: once with the flood reaching the
 * host through a relay from one address, and once from sixteen. Each run first polls the relay up
 * to 200 times, 50 ms apart (about 10 s), until enough flood clients have been answered.
 * HandshakeBoundTests builds its own QuicEndpoint so that handshakeCount can be read on the engine
 * thread.
 */
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/SecureRandom.hpp"
#include "platform/linux/quic/GnuTLSCredentials.hpp"
#include "platform/linux/quic/QuicEndpoint.hpp"
#include "platform/linux/quic/QuicRuntime.hpp"
#include "platform/quic/QuicTestFixture.hpp"
#include "support/quic/HandshakeFlood.hpp"
#include "support/quic/HandshakeStallingRelay.hpp"
#include "support/quic/RunOnEngine.hpp"

namespace quillbridge {
namespace {

TEST_F(QuicTransportFixture, AClientGetsInWhileAFloodKeepsSixteenHandshakesOpen) {
    // Whether the flood comes from one address or from many, the host soon asks for address validation: one
    // address once it holds maximumHandshakesPerAddress handshakes, many once they hold retryThreshold in
    // all.
    for (const std::size_t floodAddresses : {1u, 16u}) {
        SCOPED_TRACE(testing::Message() << floodAddresses << " flood addresses");
        auto listener = listen(listenerParameters("127.0.0.1"));
        HandshakeStallingRelay relay(listener->localPort(), floodAddresses);
        // The flood opens exactly maximumHandshakes handshakes, so the host's table is full before
        // the real headset connects.
        HandshakeFlood flood(relay.port(), static_cast<int>(QuicEndpoint::maximumHandshakes), overIPv4());
        for (int i = 0; i < 200 && relay.clientsAnswered() < QuicEndpoint::maximumHandshakes; ++i) {
            std::this_thread::sleep_for(50ms);
        }
        // If the flood never filled the table, the connection below would prove nothing, so the
        // test stops here.
        ASSERT_EQ(relay.clientsAnswered(), QuicEndpoint::maximumHandshakes);

        auto [server, client] = run(acceptAndConnect(*listener, headset, overIPv4()), 5s);
        EXPECT_EQ(server->peerCertificateDER(), headset.identity().certificateDER);
        EXPECT_EQ(client->state().kind, QuicConnectionState::Kind::ready);
        // Shows that at least one address-validation retry reached the flood through the relay.
        EXPECT_GT(relay.retriesPassed(), 0u);
    }
}

// A listening endpoint on 127.0.0.1 of its own, so that the test can count the handshakes it holds.
class HandshakeBoundTests : public ::testing::Test {
protected:
    HandshakeBoundTests() {
        asio::ip::udp::socket socket(runtime->context(),
                                     asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
        endpoint = std::make_shared<QuicEndpoint>(runtime, std::move(socket), secureRandomBytes(32), nullptr);
        QuicEndpoint::ListenerConfiguration listener;
        listener.connection.alpn = "quillbridge-spatial-stream";
        listener.connection.credentials = *GnuTLSCredentials::fromIdentity(makeTestTLSIdentity("Test Host"));
        listener.connection.certificateValidator = [](ByteView) { return true; };
        // The endpoint is started and set listening on the engine thread; the listener
        // configuration is captured by reference, so this must finish before the constructor
        // returns.
        runOnEngine(*runtime, [&] {
            endpoint->start();
            endpoint->startListening(std::move(listener));
        });
    }
    ~HandshakeBoundTests() override {
        // The endpoint is shut down on the engine before the runtime itself stops.
        runOnEngine(*runtime, [this] { endpoint->shutDown(); });
        runtime->shutdown([] {});
    }

    std::shared_ptr<QuicRuntime> runtime = std::make_shared<QuicRuntime>();
    std::shared_ptr<QuicEndpoint> endpoint;
};

TEST_F(HandshakeBoundTests, MoreHalfOpenHandshakesThanTheBoundNeverGrowTheTable) {
    struct Case {
        std::size_t floodAddresses;
        std::size_t bound;
    };
    // More attempts than either bound, so later handshakes must displace earlier ones.
    constexpr int attempts = 24;
    for (const auto& [floodAddresses, bound] :
         {Case{1, QuicEndpoint::maximumHandshakesPerAddress}, Case{16, QuicEndpoint::maximumHandshakes}}) {
        SCOPED_TRACE(testing::Message() << floodAddresses << " flood addresses");
        HandshakeStallingRelay relay(endpoint->localPort(), floodAddresses);
        {
            HandshakeFlood flood(relay.port(), attempts, overIPv4());
            // Every attempt got a handshake of its own at some point: the later ones took the place of
            // others.
            for (int i = 0; i < 200 && relay.clientsAnswered() < attempts; ++i) {
                std::this_thread::sleep_for(50ms);
            }
            ASSERT_EQ(relay.clientsAnswered(), static_cast<std::size_t>(attempts));
            const auto held = runOnEngine(*runtime, [this] { return endpoint->handshakeCount(); });
            EXPECT_LE(held, bound);
            // At least one handshake is still held, so the table was bounded rather than emptied.
            EXPECT_GE(held, 1u);
        }
    }
}

}  // namespace
}  // namespace quillbridge
