/*
 * Integration tests for the QUIC transport. A host listener from the fixture and a test client,
 * the "headset", handshake over loopback, and most tests then drive both connections from one
 * coroutine passed to run(). The tests check handshake refusal, stream data and end delivery,
 * stream limits and flow control, datagrams, idle time-outs, closes, resets, listener reuse and
 * transport shutdown. The usual order is listen, then acceptAndConnect, then run a coroutine.
 * Combined waits use asio's awaitable operators: && waits for both sides and cancels the other if
 * one throws, and || resolves with whichever side finishes first and cancels the other.
 */
#include <chrono>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/quic/QuicTestFixture.hpp"
#include "support/quic/HandshakeFlood.hpp"
#include "support/quic/LossyUdpRelay.hpp"

namespace quillbridge {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::string_view_literals;

// Drains a stream into one buffer, appending every chunk until a chunk carries isComplete. Errors
// from receive, such as a reset or a closed connection, propagate to the caller; takeAll below
// relies on that to skip a stream whose opening was interrupted.
asio::awaitable<Bytes> readToEnd(std::shared_ptr<QuicStream> stream) {
    Bytes all;
    for (;;) {
        // The loop stops only on the end flag, so an empty chunk without it simply leads to
        // another receive.
        auto chunk = co_await stream->receive(1, 1 << 20);
        appendBytes(all, chunk.data);
        // The end may come with the last bytes or as an empty chunk. Either way, that chunk's data
        // was appended just above before returning.
        if (chunk.isComplete) {
            co_return all;
        }
    }
}

// Waits (bounded) until the connection reports an end.
asio::awaitable<QuicConnectionState> waitForEnd(std::shared_ptr<QuicConnection> connection) {
    // Polls 400 times with 10 ms between polls, a bound of about 4 s. After that it returns the
    // state as it is, possibly still ready, so a caller's check fails instead of hanging. Callers
    // wrap it in run(..., 5s), just above this bound.
    for (int i = 0; i < 400; ++i) {
        auto state = connection->state();
        // Any kind other than ready counts as an end here, for example failed or cancelled.
        if (state.kind != QuicConnectionState::Kind::ready) {
            co_return state;
        }
        co_await sleepFor(10ms);
    }
    co_return connection->state();
}

// Three cases: IPv6 loopback on both sides, the wildcard "::" reached over IPv4 loopback, and IPv4
// only. Each case must end with both sides ready, each side holding the other's certificate, and
// exactly one call to the validator.
TEST_F(QuicTransportFixture, HandshakeOverIPv6AndIPv4ExchangesCertificatesAndIsReady) {
    struct Case {
        const char* bind;
        const char* connectTo;
    };
    for (const Case& c : {Case{"::1", "::1"}, Case{"::", "127.0.0.1"}, Case{"127.0.0.1", "127.0.0.1"}}) {
        SCOPED_TRACE(std::string(c.bind) + " <- " + c.connectTo);
        // Any bind address starting with ':' needs IPv6, so the first two cases are skipped, not
        // failed, on a host without an IPv6 loopback.
        if (std::string_view(c.bind).starts_with(':') && !hasIPv6Loopback()) {
            std::cout << "Skipped binding " << c.bind << ": this host has no IPv6 loopback\n";
            continue;
        }
        // Reset for each case so that the later check of exactly one call covers only this case's
        // handshake.
        validatorCalls = 0;
        auto listener = listen(listenerParameters(c.bind));
        QuicTestClient::Options options;
        options.host = c.connectTo;
        // The client is given the host certificate it must see. The check that follows shows the
        // server's certificate is the one that arrived.
        options.expectedServerCertificateDER = hostIdentity.certificateDER;
        auto [server, client] = run(acceptAndConnect(*listener, headset, options));
        ASSERT_TRUE(server && client);
        EXPECT_EQ(server->state().kind, QuicConnectionState::Kind::ready);
        EXPECT_EQ(client->state().kind, QuicConnectionState::Kind::ready);
        EXPECT_EQ(server->peerCertificateDER(), headset.identity().certificateDER);
        EXPECT_EQ(client->peerCertificateDER(), hostIdentity.certificateDER);
        // validatorCalls and validatedCertificate are read under validatorMutex, the lock that
        // guards the validator's recorded state.
        std::lock_guard lock(validatorMutex);
        EXPECT_EQ(validatorCalls, 1);
        EXPECT_EQ(validatedCertificate, headset.identity().certificateDER);
    }
}

// Each refused case must throw a system_error equal to handshakeFailed from the client's connect.
// Afterwards the same listener must still accept a proper headset.
TEST_F(QuicTransportFixture, RefusesHandshakesWithoutTheRightALPNOrAnAcceptedClientCertificate) {
    auto listener = listen(listenerParameters());
    struct Case {
        const char* name;
        std::string alpn;
        bool presentsCertificate;
        bool validatorAccepts;
    };
    const Case cases[] = {
        {"wrong ALPN", "h3", true, true},
        {"no ALPN", "", true, true},
        {"no client certificate", "quillbridge-spatial-stream", false, true},
        {"validator rejects", "quillbridge-spatial-stream", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's validator answers with this flag. It keeps the last case's false until it
        // is set back below.
        validatorAccepts = c.validatorAccepts;
        QuicTestClient::Options options;
        options.alpn = c.alpn;
        options.presentsCertificate = c.presentsCertificate;
        try {
            // Only the client side is run here, with no accept waiting, so a refused handshake
            // shows up as the exception from connect.
            run(headset.connect(listener->localPort(), options));
            ADD_FAILURE() << "the handshake was accepted";
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), QuicError::handshakeFailed) << error.what();
        }
    }
    // The listener still serves a proper headset, and refused handshakes never reached accept().
    validatorAccepts = true;
    // validatorAccepts was set back to true first; otherwise the last case's rejecting validator
    // would refuse this handshake as well. The certificate check shows the accepted connection is
    // this headset and not a leftover from the refused attempts.
    auto [server, client] = run(acceptAndConnect(*listener, headset));
    EXPECT_EQ(server->peerCertificateDER(), headset.identity().certificateDER);
}

// Each of the four stream kinds is covered: opened by either side, uni- or bidirectional. Each
// must deliver its bytes and report the end together with the final data rather than needing an
// extra read.
TEST_F(QuicTransportFixture, CarriesDataBothWaysOnEveryStreamKindWithTheEndReportedWithTheLastBytes) {
    auto listener = listen(listenerParameters());
    auto [server, client] = run(acceptAndConnect(*listener, headset));

    run([](std::shared_ptr<QuicConnection> server,
           std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
        // Headset-opened bidirectional (the control stream): both ways, the end comes with the last bytes.
        auto control = co_await client->openStream(QuicStreamDirectionality::bidirectional);
        // Sent without the end, so the first read below must report isComplete false.
        co_await control->send(toBytes("hello"sv), false);
        auto accepted = co_await server->acceptStream();
        EXPECT_EQ(accepted->directionality(), QuicStreamDirectionality::bidirectional);
        EXPECT_FALSE(accepted->isLocallyInitiated());
        // receiveExactly(5) yields exactly "hello" with the end flag false, because the end has
        // not been sent yet.
        auto first = co_await accepted->receiveExactly(5);
        EXPECT_EQ(first, (QuicStreamChunk{toBytes("hello"sv), false}));
        co_await control->send(toBytes("last"sv), true);
        // The 4 bytes of "last" and the end flag come back in one chunk.
        auto last = co_await accepted->receive(1, 100);
        EXPECT_EQ(last, (QuicStreamChunk{toBytes("last"sv), true}));
        // A receive after the end neither blocks nor throws: it returns an empty chunk with the
        // end flag still set.
        auto after = co_await accepted->receive(1, 100);
        EXPECT_EQ(after, (QuicStreamChunk{{}, true}));
        // The reply goes back on the same bidirectional stream and is read through the client's
        // own handle, control.
        co_await accepted->send(toBytes("reply"sv), true);
        {
            auto value1 = co_await readToEnd(control);
            EXPECT_EQ(value1, toBytes("reply"sv));
        }

        // Headset-opened unidirectional.
        auto upward = co_await client->openStream(QuicStreamDirectionality::unidirectional);
        co_await upward->send(toBytes("camera"sv), true);
        auto upwardAccepted = co_await server->acceptStream();
        EXPECT_EQ(upwardAccepted->directionality(), QuicStreamDirectionality::unidirectional);
        {
            auto value2 = co_await readToEnd(upwardAccepted);
            EXPECT_EQ(value2, toBytes("camera"sv));
        }

        // Host-opened unidirectional (the media stream).
        auto media = co_await server->openStream(QuicStreamDirectionality::unidirectional);
        EXPECT_TRUE(media->isLocallyInitiated());
        // One byte of value 1, then "frame", then an end-only send with no bytes. The reader must
        // see {1, 'f', 'r', 'a', 'm', 'e'} and then the end.
        co_await media->send(Bytes(1, 1), false);
        co_await media->send(toBytes("frame"sv), false);
        // An empty send with the end flag ends the stream without adding bytes.
        co_await media->send({}, true);
        auto mediaAccepted = co_await client->acceptStream();
        {
            auto value3 = co_await readToEnd(mediaAccepted);
            EXPECT_EQ(value3, (Bytes{1, 'f', 'r', 'a', 'm', 'e'}));
        }

        // Host-opened bidirectional (a clipboard copy): body out, one result byte back.
        auto copy = co_await server->openStream(QuicStreamDirectionality::bidirectional);
        copy->setApplicationErrorCode(clipboardStreamApplicationErrorCode);
        co_await copy->send(toBytes("body"sv), true);
        auto copyAccepted = co_await client->acceptStream();
        {
            auto value4 = co_await readToEnd(copyAccepted);
            EXPECT_EQ(value4, toBytes("body"sv));
        }
        // One result byte, sent together with the end on the client's half of the host-opened
        // bidirectional stream.
        co_await copyAccepted->send(Bytes(1, 1), true);
        {
            // Asking for exactly one byte also yields the end flag, because the end arrived with
            // that byte.
            auto value5 = co_await copy->receiveExactly(1);
            EXPECT_EQ(value5, (QuicStreamChunk{Bytes{1}, true}));
        }
    }(server, client));
}

// sendPieces must write its pieces back to back, with no gaps or reordering. Empty pieces must be
// harmless, and once the stream has ended any further send must be refused.
TEST_F(QuicTransportFixture, PiecesOfOneSendArriveBackToBackAndEndTheStreamWhenAsked) {
    auto listener = listen(listenerParameters());
    auto [server, client] = run(acceptAndConnect(*listener, headset));

    run([](std::shared_ptr<QuicConnection> server,
           std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
        auto media = co_await server->openStream(QuicStreamDirectionality::unidirectional);
        co_await media->send(Bytes(1, 1), false);
        // A header and a payload larger than many packets, with an empty piece between them.
        Bytes header(22, 2);
        // The pattern is index * 7 truncated to a byte, for example index 40 gives 280, stored as
        // 24. Misordered or repeated packets therefore show up in the comparison.
        Bytes payload(30'000);
        for (std::size_t index = 0; index < payload.size(); ++index) {
            payload[index] = static_cast<std::uint8_t>(index * 7);
        }
        std::vector<Bytes> frame;
        frame.push_back(header);
        // An empty piece between header and payload must contribute nothing to the byte stream.
        frame.push_back({});
        frame.push_back(payload);
        co_await media->sendPieces(std::move(frame), false);
        // Nothing to send completes at once; an end without bytes still ends the stream.
        co_await media->sendPieces({Bytes{}, Bytes{}}, false);
        // An empty piece list with the end flag set ends the stream.
        co_await media->sendPieces({}, true);
        bool refused = false;
        try {
            // Sending after the end must throw a system_error. Any success leaves refused false
            // and fails the check below.
            co_await media->sendPieces({Bytes(1, 9)}, false);
        } catch (const std::system_error&) {
            refused = true;
        }
        EXPECT_TRUE(refused) << "the stream was ended";

        auto accepted = co_await client->acceptStream();
        auto received = co_await readToEnd(accepted);
        // The expected stream is 1 + 22 + 30 000 = 30 023 bytes: the first byte, the header and
        // the payload.
        Bytes expected(1, 1);
        expected.insert(expected.end(), header.begin(), header.end());
        expected.insert(expected.end(), payload.begin(), payload.end());
        // Compared with EXPECT_TRUE so a mismatch prints the two sizes instead of dumping 30 KB of
        // bytes.
        EXPECT_TRUE(received == expected) << received.size() << " bytes of " << expected.size();
    }(server, client));
}

TEST_F(QuicTransportFixture, InboundStreamsArriveInTheOrderThePeerOpenedThem) {
    auto listener = listen(listenerParameters());
    auto [server, client] = run(acceptAndConnect(*listener, headset));
    run([](std::shared_ptr<QuicConnection> server,
           std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
        auto first = co_await client->openStream(QuicStreamDirectionality::bidirectional);
        auto second = co_await client->openStream(QuicStreamDirectionality::bidirectional);
        // The second stream's bytes go out first; the first stream is still accepted first.
        co_await second->send(Bytes(1, 2), false);
        // The 20 ms pause gives the second stream's byte time to reach the host before the first
        // stream's byte is sent.
        co_await sleepFor(20ms);
        co_await first->send(Bytes(1, 1), false);
        auto a = co_await server->acceptStream();
        auto b = co_await server->acceptStream();
        // Accept order follows stream ids, in the order the client opened them, not the order in
        // which bytes arrived.
        EXPECT_EQ(a->id(), first->id());
        EXPECT_EQ(b->id(), second->id());
        {
            auto value6 = (co_await a->receiveExactly(1)).data;
            EXPECT_EQ(value6, Bytes{1});
        }
        {
            auto value7 = (co_await b->receiveExactly(1)).data;
            EXPECT_EQ(value7, Bytes{2});
        }
    }(server, client));
}

// Streams the headset has opened and finished but the host has not accepted must still hold the
// peer's stream credit. Accepting them must free room for new ones.
TEST_F(QuicTransportFixture, StreamsTheHostHasNotAcceptedCountAgainstThePeersStreamLimit) {
    auto listener = listen(listenerParameters());
    auto [server, client] = run(acceptAndConnect(*listener, headset));
    run([](std::shared_ptr<QuicConnection> server,
           std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
        // The headset opens and finishes many small streams while the host takes none of them.
        std::size_t opened = 0;
        auto openMany = [](std::shared_ptr<QuicConnection> client,
                           std::size_t& opened) -> asio::awaitable<void> {
            // Up to 300 opens, each counted as soon as the open completes and before its byte is
            // sent.
            for (int i = 0; i < 300; ++i) {
                auto stream = co_await client->openStream(QuicStreamDirectionality::unidirectional);
                ++opened;
                co_await stream->send(Bytes(1, 1), true);
            }
        };
        // The 1 s sleep ends the race: openMany is cancelled wherever it is blocked, usually
        // waiting for stream credit.
        co_await (openMany(client, opened) || sleepFor(1000ms));
        // With the host accepting nothing, no more than 100 streams may have been opened in that
        // second.
        EXPECT_LE(opened, 100u);
        // Once the host takes them, the headset may open more.
        auto openOneMore = [](std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
            auto stream = co_await client->openStream(QuicStreamDirectionality::unidirectional);
            co_await stream->send(Bytes(1, 2), true);
        };
        auto takeAll = [](std::shared_ptr<QuicConnection> server) -> asio::awaitable<void> {
            for (;;) {
                auto stream = co_await server->acceptStream();
                try {
                    // Streams from openMany carry the byte 1 and are drained and dropped. Only the
                    // stream carrying 2 from openOneMore ends the loop.
                    if (co_await readToEnd(stream) == Bytes(1, 2)) {
                        co_return;
                    }
                } catch (const std::system_error&) {
                    // The stream whose opening the time-out above interrupted.
                }
            }
        };
        // Both run at once: openOneMore can only finish its open after takeAll has accepted enough
        // streams to give credit back.
        co_await (openOneMore(client) && takeAll(server));
    }(server, client));
}

// Three checks: a reset reaches the peer's reader with its code; a stop-sending from the reader
// makes the writer's sends fail; and releasing an accepted stream unread has the same effect as a
// stop-sending.
TEST_F(QuicTransportFixture, ResetAndStopSendingReachThePeerWithTheirCode) {
    auto listener = listen(listenerParameters());
    auto [server, client] = run(acceptAndConnect(*listener, headset));
    run([](std::shared_ptr<QuicConnection> server,
           std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
        // The headset resets its sending side: the host's read fails with the code.
        auto paste = co_await client->openStream(QuicStreamDirectionality::bidirectional);
        co_await paste->send(toBytes("partial"sv), false);
        auto pasteAccepted = co_await server->acceptStream();
        {
            auto value8 = (co_await pasteAccepted->receiveExactly(7)).data;
            EXPECT_EQ(value8, toBytes("partial"sv));
        }
        // After the reset, the host's receive must throw QuicStreamAbortedError. Its code compares
        // equal to connection_reset, and its applicationErrorCode is the code passed here.
        paste->reset(clipboardStreamApplicationErrorCode);
        try {
            co_await pasteAccepted->receive(1, 10);
            ADD_FAILURE() << "receive after reset succeeded";
        } catch (const QuicStreamAbortedError& error) {
            EXPECT_EQ(error.code(), std::errc::connection_reset);
            EXPECT_EQ(error.applicationErrorCode(), clipboardStreamApplicationErrorCode);
        }

        // The host stops reading a stream: the headset's sends fail (EPIPE) instead of piling up.
        auto ignored = co_await client->openStream(QuicStreamDirectionality::unidirectional);
        co_await ignored->send(toBytes("x"sv), false);
        auto ignoredAccepted = co_await server->acceptStream();
        // The host asks the headset to stop sending, using the clipboard code.
        ignoredAccepted->stopSending(clipboardStreamApplicationErrorCode);
        bool failed = false;
        // Up to 200 sends of 1000 bytes with 5 ms pauses, a second or more, give the stop time to
        // arrive. Sends before that succeed; the first failure must be broken_pipe.
        for (int i = 0; i < 200 && !failed; ++i) {
            try {
                co_await ignored->send(Bytes(1000, 7), false);
                co_await sleepFor(5ms);
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code(), std::errc::broken_pipe);
                failed = true;
            }
        }
        EXPECT_TRUE(failed);
        // Releasing a stream nobody reads stops it the same way.
        auto dropped = co_await client->openStream(QuicStreamDirectionality::unidirectional);
        co_await dropped->send(toBytes("y"sv), false);
        (void)co_await server->acceptStream();  // released at once
        // Reused for the dropped stream. In this loop only broken_pipe counts as a failure; other
        // errors leave it false and the loop goes on.
        failed = false;
        for (int i = 0; i < 200 && !failed; ++i) {
            try {
                co_await dropped->send(Bytes(1000, 7), false);
                co_await sleepFor(5ms);
            } catch (const std::system_error& error) {
                failed = error.code() == std::errc::broken_pipe;
            }
        }
        EXPECT_TRUE(failed);
        // The connection itself is unharmed.
        auto still = co_await server->openStream(QuicStreamDirectionality::unidirectional);
        co_await still->send(toBytes("ok"sv), true);
        {
            auto value9 = co_await readToEnd(co_await client->acceptStream());
            EXPECT_EQ(value9, toBytes("ok"sv));
        }
    }(server, client));
}

// Stopping a stream after one byte must return its unread bytes to the connection-level window.
// Eight 1 MiB streams, 8 MiB in all, are dropped this way, and then 6 MiB must still get through
// on a fresh stream.
TEST_F(QuicTransportFixture, StreamsTheHostStopsReadingGiveTheirConnectionCreditBack) {
    auto listener = listen(listenerParameters());
    auto [server, client] = run(acceptAndConnect(*listener, headset));
    run([](std::shared_ptr<QuicConnection> server,
           std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
        // Stream after stream of a mebibyte that the host gives up on after its first byte: together far
        // more than the connection's window.
        for (int i = 0; i < 8; ++i) {
            auto ignored = co_await client->openStream(QuicStreamDirectionality::unidirectional);
            auto sending = [](std::shared_ptr<QuicStream> stream) -> asio::awaitable<void> {
                try {
                    // Errors are swallowed because the host's stop is expected to make this send
                    // fail partway through.
                    co_await stream->send(Bytes(1u << 20, 9), true);
                } catch (const std::system_error&) {
                }
            };
            auto dropping = [](std::shared_ptr<QuicConnection> server) -> asio::awaitable<void> {
                // Reads one byte and then lets the handle go. Releasing a stream nobody reads
                // stops it, as checked in the reset and stop-sending test.
                auto stream = co_await server->acceptStream();
                (void)co_await stream->receiveExactly(1);
            };
            // Both run at once. The send may stay blocked on flow control until the drop stops the
            // stream.
            co_await (sending(ignored) && dropping(server));
        }
        // The connection still carries a stream read to its end.
        auto stream = co_await client->openStream(QuicStreamDirectionality::unidirectional);
        auto sendAll = [](std::shared_ptr<QuicStream> stream) -> asio::awaitable<void> {
            // 6 u << 20 is 6 291 456 bytes, sent as one call with the end.
            co_await stream->send(patternBytes(0, 6u << 20), true);
        };
        auto receiveAll = [](std::shared_ptr<QuicConnection> server) -> asio::awaitable<Bytes> {
            co_return co_await readToEnd(co_await server->acceptStream());
        };
        // The && of a void awaitable and a Bytes awaitable yields just the Bytes from receiveAll.
        auto received = co_await (sendAll(stream) && receiveAll(server));
        EXPECT_EQ(received, patternBytes(0, 6u << 20));
    }(server, client));
}

// A stream stalled by its own stream window must not block later streams on the same connection.
// The host keeps sending 3 MiB of media the headset does not read, while control and copy streams
// pass.
TEST_F(QuicTransportFixture, AStreamBlockedByFlowControlDoesNotHoldUpTheOthers) {
    // 3 u << 20 is 3 145 728 bytes.
    constexpr std::size_t mediaLength = 3u << 20;  // more than the headset's window for one stream
    auto listener = listen(listenerParameters());
    auto [server, client] = run(acceptAndConnect(*listener, headset));
    auto sendMedia = [](std::shared_ptr<QuicStream> media) -> asio::awaitable<void> {
        // Sent without the end; this send cannot finish until the headset reads the media stream
        // at the end of others.
        co_await media->send(Bytes(mediaLength, 7), false);
    };
    auto others = [](std::shared_ptr<QuicConnection> server,
                     std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
        // The headset accepts the media stream but does not read it yet: the host's sends block on it.
        auto mediaAccepted = co_await client->acceptStream();
        // Gives the media sender time to fill the stream window and block before the other streams
        // are opened.
        co_await sleepFor(50ms);
        // Streams opened later still get through.
        auto control = co_await server->openStream(QuicStreamDirectionality::bidirectional);
        co_await control->send(toBytes("control"sv), true);
        {
            auto value = co_await readToEnd(co_await client->acceptStream());
            EXPECT_EQ(value, toBytes("control"sv));
        }
        auto copy = co_await server->openStream(QuicStreamDirectionality::unidirectional);
        co_await copy->send(toBytes("copy"sv), true);
        {
            auto value = co_await readToEnd(co_await client->acceptStream());
            EXPECT_EQ(value, toBytes("copy"sv));
        }
        // Once the headset reads, the blocked stream's bytes follow.
        auto media = co_await mediaAccepted->receiveExactly(mediaLength);
        EXPECT_EQ(media.data, Bytes(mediaLength, 7));
    };
    run([](std::shared_ptr<QuicConnection> server, std::shared_ptr<QuicConnection> client, auto sendMedia,
           auto others) -> asio::awaitable<void> {
        auto media = co_await server->openStream(QuicStreamDirectionality::unidirectional);
        co_await (sendMedia(media) && others(server, client));
    }(server, client, sendMedia, others));
}

// The maximum datagram size must settle on loopback. A datagram of exactly that size must arrive,
// and larger ones must be dropped and counted without an error and without harming later
// datagrams.
TEST_F(QuicTransportFixture, DatagramsFlowBothWaysAndAnOversizedOneIsDroppedAndCounted) {
    auto listener = listen(listenerParameters());
    auto [server, client] = run(acceptAndConnect(*listener, headset));
    // Already at least 1100 right after the handshake, before path MTU discovery has finished.
    EXPECT_GE(server->maximumDatagramSize(), 1100u);
    // The size grows while path MTU discovery runs; on loopback it ends at the peer's limit, DATAGRAM
    // frames of at most 1200 bytes. Sizes are judged once it stopped changing.
    EXPECT_TRUE(run(waitUntil([&] { return server->maximumDatagramSize() == 1197u; })))
        << server->maximumDatagramSize();
    // Read only after the size stopped changing, so the limits below match what the connection
    // enforces.
    const auto maximum = server->maximumDatagramSize();
    run([](std::shared_ptr<QuicConnection> server, std::shared_ptr<QuicConnection> client,
           std::size_t maximum) -> asio::awaitable<void> {
        co_await client->sendDatagram(toBytes("up"sv));
        {
            auto value10 = co_await server->receiveDatagram();
            EXPECT_EQ(value10, toBytes("up"sv));
        }
        // A datagram of exactly the maximum size must arrive whole.
        co_await server->sendDatagram(Bytes(maximum, 0xAA));
        {
            auto value11 = co_await client->receiveDatagram();
            EXPECT_EQ(value11, Bytes(maximum, 0xAA));
        }
        co_await server->sendDatagram(Bytes(maximum + 1, 0xBB));  // dropped, not an error
        // At 1300 bytes this is also above the maximum, so it is dropped like the one before.
        co_await server->sendDatagram(Bytes(1300, 0xCC));
        co_await server->sendDatagram(toBytes("after"sv));
        {
            // The next datagram the client sees is "after", showing both oversized ones were
            // dropped silently.
            auto value12 = co_await client->receiveDatagram();
            EXPECT_EQ(value12, toBytes("after"sv));
        }
    }(server, client, maximum));
    const auto statistics = server->statistics();
    // Two were dropped, maximum + 1 and 1300 bytes, and two were sent, maximum and "after". The
    // "up" datagram was sent by the client, so it does not appear in the server's counts.
    EXPECT_EQ(statistics.datagramsDroppedOversized, 2u);
    EXPECT_EQ(statistics.datagramsSent, 2u);
    EXPECT_EQ(server->state().kind, QuicConnectionState::Kind::ready);
}

// A client that sends nothing but its keep-alive PINGs keeps the connection past both idle time-outs; without
// them the same quiet connection ends (the test above).
TEST_F(QuicTransportFixture, AClientsKeepAliveKeepsAQuietConnectionOpen) {
    // Both idle time-outs are 500 ms and the client sends keep-alives every 100 ms. The 2.5 s wait
    // below is five idle periods.
    auto parameters = listenerParameters();
    parameters.idleTimeout = 500ms;
    auto listener = listen(parameters);
    QuicTestClient::Options options;
    options.idleTimeout = 500ms;
    options.keepAliveInterval = 100ms;
    auto [server, client] = run(acceptAndConnect(*listener, headset, options));

    // The test thread only sleeps, so nothing but the client's keep-alives keeps the connection
    // active during these five idle periods.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(server->state().kind, QuicConnectionState::Kind::ready);
    EXPECT_EQ(client->state().kind, QuicConnectionState::Kind::ready);
}

// With 300 ms idle time-outs and no traffic, both sides must fail with idleTimeout. The server's
// state handler must have reported exactly ready and then that end.
TEST_F(QuicTransportFixture, AnIdleConnectionTimesOutOnBothSides) {
    auto parameters = listenerParameters();
    parameters.idleTimeout = 300ms;
    auto listener = listen(parameters);
    QuicTestClient::Options options;
    options.idleTimeout = 300ms;
    auto [server, client] = run(acceptAndConnect(*listener, headset, options));

    std::mutex mutex;
    std::vector<QuicConnectionState> seen;
    asio::io_context observer;
    // The handler is bound to observer's executor, so its calls only run, and fill seen, when
    // observer is run below.
    server->setStateHandler(observer.get_executor(), [&](const QuicConnectionState& state) {
        std::lock_guard lock(mutex);
        seen.push_back(state);
    });
    // waitForEnd gives up after about 4 s, inside this 5 s bound.
    const auto serverEnd = run(waitForEnd(server), 5s);
    const auto clientEnd = run(waitForEnd(client), 5s);
    EXPECT_EQ(serverEnd.kind, QuicConnectionState::Kind::failed);
    EXPECT_EQ(serverEnd.error, QuicError::idleTimeout);
    EXPECT_EQ(clientEnd.error, QuicError::idleTimeout);
    // The same idleTimeout error also compares equal to std::errc::timed_out.
    EXPECT_EQ(serverEnd.error, std::errc::timed_out);
    // Runs the queued handler calls on this thread for up to 100 ms.
    observer.run_for(100ms);
    std::lock_guard lock(mutex);
    // Exactly two reports: ready, delivered for the state the connection was in when the handler
    // was set, and then the failed end.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, QuicConnectionState::Kind::ready);
    EXPECT_EQ(seen[1], serverEnd);
    // What waited on the connection ends with the cause.
    EXPECT_THROW(run(server->acceptStream()), std::system_error);
}

// close() with an application code ends the local side as cancelled. The peer sees closedByPeer
// and receives that code in closeInfo.
TEST_F(QuicTransportFixture, ACloseCarriesItsApplicationCodeToThePeer) {
    auto listener = listen(listenerParameters());
    auto [server, client] = run(acceptAndConnect(*listener, headset));
    run([](std::shared_ptr<QuicConnection> server,
           std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
        // An accept that waits when the connection is closed here just ends the sequence.
        auto closeSoon = [](std::shared_ptr<QuicConnection> server) -> asio::awaitable<void> {
            co_await sleepFor(20ms);
            // 0x1234 is the application code the client must find in closeInfo afterwards.
            server->close(0x1234);
        };
        {
            // The local close ends the pending accept with nullptr rather than an exception. void
            // && shared_ptr yields just the pointer.
            auto value13 = co_await (server->acceptStream() && closeSoon(server));
            EXPECT_EQ(value13, nullptr);
        }
        auto end = co_await waitForEnd(client);
        EXPECT_EQ(end.kind, QuicConnectionState::Kind::failed);
        // The peer sees closedByPeer, which also compares equal to connection_reset.
        EXPECT_EQ(end.error, QuicError::closedByPeer);
        EXPECT_EQ(end.error, std::errc::connection_reset);
    }(server, client));
    // The side that called close ends as cancelled, not failed.
    EXPECT_EQ(server->state().kind, QuicConnectionState::Kind::cancelled);
    EXPECT_EQ(client->closeInfo().applicationErrorCode, 0x1234u);
    EXPECT_TRUE(client->closeInfo().closedByPeer);
    // After the close, opening a stream must throw.
    EXPECT_THROW(run(client->openStream(QuicStreamDirectionality::bidirectional)), std::system_error);
}

// Dropping the last handle to a connection must close it right away. The peer then sees
// closedByPeer with application code 0.
TEST_F(QuicTransportFixture, ReleasingAConnectionClosesItAtOnce) {
    auto listener = listen(listenerParameters());
    auto [server, client] = run(acceptAndConnect(*listener, headset));
    server.reset();  // what the session does with a second connection while one is served
    const auto end = run(waitForEnd(client), 5s);
    // A released connection closes with application code 0, unlike the explicit close(0x1234)
    // above.
    EXPECT_EQ(end.error, QuicError::closedByPeer);
    EXPECT_EQ(client->closeInfo().applicationErrorCode, 0u);
}

// After its listener is destroyed, new clients must be refused while the live connection keeps
// working. A new listener on the same port must work, and a second one at the same time must fail
// with addressInUse.
TEST_F(QuicTransportFixture, AStoppedListenerRefusesNewConnectionsWhileTheLiveOneKeepsThePort) {
    auto listener = listen(listenerParameters());
    const auto port = listener->localPort();
    auto [server, client] = run(acceptAndConnect(*listener, headset));
    // The listener goes away while server, a connection it accepted, stays alive.
    listener.reset();

    QuicTestClient second;
    try {
        // A new client on the old port must fail its handshake within 5 s.
        run(second.connect(port), 5s);
        ADD_FAILURE() << "a stopped listener took a connection";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), QuicError::handshakeFailed);
    }
    // The live connection still works.
    run([](std::shared_ptr<QuicConnection> server,
           std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
        auto stream = co_await server->openStream(QuicStreamDirectionality::unidirectional);
        co_await stream->send(toBytes("still here"sv), true);
        {
            auto value14 = co_await readToEnd(co_await client->acceptStream());
            EXPECT_EQ(value14, toBytes("still here"sv));
        }
    }(server, client));

    // Listening again on the same port shares the socket; a second listener at once is refused.
    auto parameters = listenerParameters();
    // Reuses the port the live connection still holds.
    parameters.port = port;
    auto again = listen(parameters);
    EXPECT_EQ(again->localPort(), port);
    try {
        // A second listener on the port while again exists must throw addressInUse.
        listen(parameters);
        ADD_FAILURE() << "two listeners on one port";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), QuicError::addressInUse);
    }
    // The client refused earlier now connects through the new listener.
    auto [server2, client2] = run(acceptAndConnect(*again, second));
    EXPECT_EQ(server2->state().kind, QuicConnectionState::Kind::ready);
    // The original connection is still ready after the port was listened on again.
    EXPECT_EQ(server->state().kind, QuicConnectionState::Kind::ready);
}

// Handshakes stuck halfway from one address must not block a new client from that address. Neither
// must more stuck handshakes arriving while the new client's slow handshake is in progress.
TEST_F(QuicTransportFixture, HandshakesThatNeverFinishDoNotKeepANewClientOut) {
    auto listener = listen(listenerParameters());
    // Clients whose Initials reach the host but whose answers are lost: their handshakes stay open. They come
    // from the new client's address.
    LossyUdpRelay blackHole(listener->localPort(), LossyUdpRelay::Options{0.0, 0ms, 1, false});
    // 24 stalled handshakes start before the new client.
    constexpr int stalledCount = 24;
    HandshakeFlood stalled(blackHole.port(), stalledCount);
    // Polls for up to 200 × 50 ms = 10 s until all 24 clients have been forwarded.
    for (int i = 0; i < 200 && blackHole.clientsForwarded() < stalledCount; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(blackHole.clientsForwarded(), static_cast<std::size_t>(stalledCount));
    // The host refused none of them: each still waits for its handshake.
    ASSERT_EQ(stalled.attemptsStarted(), stalledCount);

    // They do not keep a new client out, not even when more of them arrive while its handshake is under way:
    // its packets take 200 ms each way, and more stalled clients start once its first Initial reached the
    // host, long before its answer to the host's first flight can.
    LossyUdpRelay slowPath(listener->localPort(), LossyUdpRelay::Options{0.0, 200ms, 1, true});
    // Empty until startLater runs. Engaging it mid-handshake starts eight more stalled clients.
    std::optional<HandshakeFlood> later;
    auto startLater = [&] { later.emplace(blackHole.port(), 8); };
    auto [first, firstClient] = run(
        [](QuicListener& listener, QuicTestClient& headset, LossyUdpRelay& slowPath,
           std::function<void()> startLater) -> asio::awaitable<QuicConnectionPair> {
            auto connectSlowly = [](QuicListener& listener, QuicTestClient& headset,
                                    std::uint16_t port) -> asio::awaitable<QuicConnectionPair> {
                // Says why the handshake failed before the failure cancels the accept.
                auto connect = [](QuicTestClient& headset,
                                  std::uint16_t port) -> asio::awaitable<std::shared_ptr<QuicConnection>> {
                    try {
                        co_return co_await headset.connect(port);
                    } catch (const std::system_error& error) {
                        ADD_FAILURE() << "the new client's handshake failed: " << error.what();
                        throw;
                    }
                };
                // If connect throws, && cancels the accept; the inner lambda has already reported
                // the reason by then.
                auto [server, client] = co_await (listener.accept() && connect(headset, port));
                co_return QuicConnectionPair{server, client};
            };
            auto startOnceTheHostHeardIt = [](LossyUdpRelay& slowPath,
                                              std::function<void()> startLater) -> asio::awaitable<void> {
                // clientsForwarded() == 1 means slowPath has passed on the new client's first
                // packets to the host. At that point the extra flood is started.
                const bool heard = co_await waitUntil([&] { return slowPath.clientsForwarded() == 1; });
                EXPECT_TRUE(heard);
                startLater();
            };
            // Both run at once, so the eight extra stalled clients start while the slow handshake
            // is still waiting on its 200 ms legs.
            co_return co_await (connectSlowly(listener, headset, slowPath.port()) &&
                                startOnceTheHostHeardIt(slowPath, std::move(startLater)));
        }(*listener, headset, slowPath, startLater),
        10s);
    EXPECT_EQ(first->peerCertificateDER(), headset.identity().certificateDER);
    // Engaged only if startOnceTheHostHeardIt ran startLater, which shows the extra clients really
    // arrived during the handshake.
    ASSERT_TRUE(later);

    // Once the stalled clients give up (and say so), the next client gets in as well.
    EXPECT_TRUE(later->stop());
    EXPECT_TRUE(stalled.stop());
    // A direct client, without the relay, must get in within 5 s once the stalled ones have
    // stopped.
    auto [second, secondClient] = run(acceptAndConnect(*listener, headset), 5s);
    EXPECT_EQ(second->peerCertificateDER(), headset.identity().certificateDER);
}

// A receive, accept or datagram wait that is cancelled must neither lose bytes nor leave the
// connection unusable.
TEST_F(QuicTransportFixture, CancellingAWaitLosesNoData) {
    auto listener = listen(listenerParameters());
    auto [server, client] = run(acceptAndConnect(*listener, headset));
    run([](std::shared_ptr<QuicConnection> server,
           std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
        auto stream = co_await client->openStream(QuicStreamDirectionality::bidirectional);
        co_await stream->send(toBytes("ab"sv), false);
        auto accepted = co_await server->acceptStream();
        // Wants 5 bytes, gets 2 and is cancelled: the 2 bytes stay for the next receive.
        auto result = co_await (accepted->receiveExactly(5) || sleepFor(100ms));
        EXPECT_EQ(result.index(), 1u);
        // "cde" with the end completes the stream, and readToEnd must return all five bytes,
        // "abcde".
        co_await stream->send(toBytes("cde"sv), true);
        {
            auto value15 = co_await readToEnd(accepted);
            EXPECT_EQ(value15, toBytes("abcde"sv));
        }
        // A cancelled accept and datagram receive leave the connection usable.
        auto waited = co_await (server->acceptStream() || sleepFor(50ms));
        EXPECT_EQ(waited.index(), 1u);
        auto datagram = co_await (server->receiveDatagram() || sleepFor(50ms));
        EXPECT_EQ(datagram.index(), 1u);
        // After the cancelled datagram receive, a new receive still gets the next datagram.
        co_await client->sendDatagram(toBytes("d"sv));
        {
            auto value16 = co_await server->receiveDatagram();
            EXPECT_EQ(value16, toBytes("d"sv));
        }
    }(server, client));
}

// Cancelled receives that never return data to the caller must not grant flow-control credit again
// on each attempt. Otherwise the headset could send far beyond one window past what the host has
// actually taken.
TEST_F(QuicTransportFixture, CancelledReceivesGiveNoFlowControlCreditTwice) {
    auto listener = listen(listenerParameters());
    auto [server, client] = run(acceptAndConnect(*listener, headset));
    run([](std::shared_ptr<QuicConnection> server,
           std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
        // 100 u << 10 is 102 400 bytes sent before the cancelled receives start.
        constexpr std::size_t first = 100u << 10;
        auto stream = co_await client->openStream(QuicStreamDirectionality::unidirectional);
        co_await stream->send(patternBytes(0, first), false);
        auto accepted = co_await server->acceptStream();
        // Each receive takes what is there, waits for more and is cancelled; the bytes stay unread.
        for (int i = 0; i < 30; ++i) {
            // Each of the 30 waits asks for 204 800 bytes, gets only the 102 400 already there and
            // is cancelled after 10 ms.
            auto result = co_await (accepted->receiveExactly(2 * first) || sleepFor(10ms));
            EXPECT_EQ(result.index(), 1u);
        }
        // The headset may now send about one window beyond what the host has taken, not more.
        std::size_t written = 0;
        auto sendMore = [](std::shared_ptr<QuicStream> stream,
                           std::size_t& written) -> asio::awaitable<void> {
            constexpr std::size_t piece = 64u << 10;
            // Continues the same pattern from offset first, in 64 KiB pieces, up to 16 MiB.
            // written counts only sends that completed.
            for (std::size_t offset = first; offset < (16u << 20); offset += piece) {
                co_await stream->send(patternBytes(offset, piece), false);
                written += piece;
            }
        };
        co_await (sendMore(stream, written) || sleepFor(1000ms));
        // Must stay under 3 u << 20, which is 3 145 728 bytes.
        EXPECT_LT(written, 3u << 20);
        // Nothing was lost on the way.
        auto all = co_await accepted->receiveExactly(first + written);
        EXPECT_EQ(all.data, patternBytes(0, first + written));
    }(server, client));
}

// A client whose packets are redirected to a transport that has no state for its connection must
// end with statelessReset.
TEST_F(QuicTransportFixture, AHostThatForgotTheConnectionAnswersWithAStatelessReset) {
    // Two host transports with one reset key stand for a host before and after a restart.
    const Bytes secret(32, 0x5A);
    LinuxQuicTransport before(LinuxQuicTransport::Options{secret});
    LinuxQuicTransport after(LinuxQuicTransport::Options{secret});
    auto listener = runWithTimeout(before.listen(listenerParameters()), 5s);
    auto restarted = runWithTimeout(after.listen(listenerParameters()), 5s);
    // The client talks through this relay, so its later packets can be sent to the other transport
    // without the client knowing.
    LossyUdpRelay relay(listener->localPort(), LossyUdpRelay::Options{0.0, 0ms, 1});
    auto pair = run([](QuicListener& listener, QuicTestClient& client,
                       std::uint16_t port) -> asio::awaitable<QuicConnectionPair> {
        auto [server, headset] = co_await (listener.accept() && client.connect(port));
        co_return QuicConnectionPair{server, headset};
    }(*listener, headset, relay.port()));
    // From here on, the client's packets reach restarted, which has no state for this connection.
    relay.retarget(restarted->localPort());
    run([](std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
        // An acknowledgement still on its way may have drawn the reset already.
        try {
            auto stream = co_await client->openStream(QuicStreamDirectionality::unidirectional);
            co_await stream->send(Bytes(200, 1), false);
        } catch (const std::system_error& error) {
            EXPECT_EQ(error.code(), QuicError::statelessReset);
        }
    }(pair.second));
    // Whichever way the send went, the connection must end with statelessReset within 5 s.
    const auto end = run(waitForEnd(pair.second), 5s);
    EXPECT_EQ(end.error, QuicError::statelessReset);
}

// 64 u << 20 = 67 108 864 bytes, sent as 64 pieces of 1 MiB each.
constexpr std::size_t total = 64u << 20;
constexpr std::size_t piece = 1u << 20;

TEST_F(QuicTransportFixture, SixtyFourMebibytesOnOneStreamArriveIntact) {
    auto listener = listen(listenerParameters());
    auto [server, client] = run(acceptAndConnect(*listener, headset));
    run(
        [](std::shared_ptr<QuicConnection> server,
           std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
            auto sender = [](std::shared_ptr<QuicConnection> client) -> asio::awaitable<void> {
                auto stream = co_await client->openStream(QuicStreamDirectionality::unidirectional);
                for (std::size_t offset = 0; offset < total; offset += piece) {
                    // The end flag is set only with the last piece, at offset 63 MiB.
                    co_await stream->send(patternBytes(offset, piece), offset + piece == total);
                }
            };
            auto receiver = [](std::shared_ptr<QuicConnection> server) -> asio::awaitable<std::size_t> {
                auto stream = co_await server->acceptStream();
                co_return co_await receivePatternToEnd(*stream, 4u << 20);
            };
            auto received = co_await (sender(client) && receiver(server));
            // The count returned by receivePatternToEnd must equal the 64 MiB that was sent.
            EXPECT_EQ(received, total);
        }(server, client),
        120s);
}

}  // namespace
}  // namespace quillbridge

namespace quillbridge {
namespace {

// Destroying the transport must complete every pending wait, make surviving stream handles fail at
// once, and close the connection so the peer sees closedByPeer.
TEST(QuicTransportShutdown, DestroyingTheTransportEndsEveryWaitAndClosesItsConnections) {
    auto host = std::make_unique<LinuxQuicTransport>();
    QuicTestClient headset;
    QuicListenerParameters parameters;
    parameters.port = 0;
    // This test has no fixture, so it builds its own listener parameters and host identity.
    parameters.bindAddress = testLoopbackAddress();
    parameters.identity = makeTestTLSIdentity("Host");
    auto listener = runWithTimeout(host->listen(parameters), 5s);
    auto [server, client] = runWithTimeout(acceptAndConnect(*listener, headset), 10s);
    auto stream = runWithTimeout(server->openStream(QuicStreamDirectionality::bidirectional), 5s);

    asio::io_context context;
    int ended = 0;
    // Two waits run on a separate context: an accept and a receive on a stream that never gets
    // data. ended counts their completions.
    asio::co_spawn(context, server->acceptStream(),
                   [&](std::exception_ptr, std::shared_ptr<QuicStream>) { ++ended; });
    asio::co_spawn(context, stream->receive(1, 10), [&](std::exception_ptr error, QuicStreamChunk) {
        EXPECT_TRUE(error);
        ++ended;
    });
    // Nothing has been sent, so neither wait may finish in these 50 ms.
    context.run_for(50ms);
    EXPECT_EQ(ended, 0);
    // Destroying the transport here must end both waits above.
    host.reset();
    // restart clears any stopped state left by the first run_for, so the second run can process
    // the completions.
    context.restart();
    context.run_for(2s);
    // Both waits completed, and the receive did so with an error.
    EXPECT_EQ(ended, 2);
    // Handles that outlive the transport fail at once instead of waiting forever.
    try {
        // Either transportShutDown or connectionClosed is accepted, as long as the send fails
        // within 2 s.
        runWithTimeout(stream->send(Bytes(1, 1), false), 2s);
        ADD_FAILURE() << "send after shutdown succeeded";
    } catch (const std::system_error& error) {
        EXPECT_TRUE(error.code() == QuicError::transportShutDown ||
                    error.code() == QuicError::connectionClosed)
            << error.what();
    }
    const auto end = runWithTimeout(waitForEnd(client), 5s);
    // The client must learn of the shutdown as a close by its peer.
    EXPECT_EQ(end.error, QuicError::closedByPeer);
}

}  // namespace
}  // namespace quillbridge
