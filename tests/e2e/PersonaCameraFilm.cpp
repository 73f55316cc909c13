/*
 * Films a test pattern into a simulated headset connection as a coroutine. While the host requests
 * the camera, each pass encodes one frame; before the first frame of a request it synchronises the
 * clock and sends the encoder's format. Passes are paced against an absolute deadline that moves
 * 33,333 µs each pass, so a late pass shortens the next wait instead of drifting. A new request,
 * seen as a change in the request-start count, clears the format flag. The loop ends on a false
 * keepGoing, a lost connection, an encoder failure or any std::exception.
 */
#include "PersonaCameraFilm.hpp"

#include <chrono>
#include <exception>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "support/headset/HeadsetSimulator.hpp"
#include "support/headset/HeadsetSimulatorSupport.hpp"
#include "support/headset/PersonaCameraTestEncoder.hpp"

namespace quillbridge {

asio::awaitable<void> PersonaCameraFilm::run(HeadsetSimulator& headset, std::function<bool()> keepGoing) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto encoder = PersonaCameraTestEncoder::make(1920, 1080);
    bool formatSent = false;
    std::uint64_t requestStart = headset.personaCameraRequestStarts();
    std::uint64_t filmedInRequest = 0;
    auto next = std::chrono::steady_clock::now();
    while (encoder && keepGoing() && headset.isConnected()) {
        next += std::chrono::microseconds(33'333);
        if (headset.personaCameraRequested() != true ||
            headset.personaCameraRequestStarts() != requestStart) {
            // Not asked for, or asked for again since the format went out: the host has let go of it.
            requestStart = headset.personaCameraRequestStarts();
            formatSent = false;
            // Pacing restarts from now; otherwise the deadline would lag behind after the idle
            // wait and the next frames would go out back to back.
            next = std::chrono::steady_clock::now();
            timer.expires_after(std::chrono::milliseconds(10));
            co_await timer.async_wait(asio::use_awaitable);
            continue;
        }
        const std::uint64_t frameID = ++frames_;
        // The colour steps every 15 frames and wraps over the three. Frames count from 1, so the
        // first band holds only 14: frame 14 gives 0, frame 15 gives 1, and frame 45 gives 0
        // again.
        const std::size_t colour = frameID / framesPerColour % colours.size();
        try {
            if (!formatSent) {
                co_await headset.synchronizeClock();
                filmedInRequest = 0;
            }
            const std::uint64_t now = headset_simulator_detail::monotonicNanoseconds();
            const auto frame = encoder->encode(colours[colour].red, colours[colour].green,
                                               colours[colour].blue, frameID, now);
            if (!frame || !encoder->format()) {
                break;
            }
            if (!formatSent) {
                co_await headset.sendPersonaCameraFormat(*encoder->format());
                formatSent = true;
            }
            // The first frame of each request reports its colour even when it lands in the middle
            // of a band.
            const bool startsColour = frameID % framesPerColour == 0 || filmedInRequest == 0;
            const std::uint64_t sent = headset_simulator_detail::monotonicNanoseconds();
            co_await headset.sendPersonaCameraFrame(*frame);
            ++filmedInRequest;
            if (startsColour && colourStarted_) {
                colourStarted_(colour, sent);
            }
        } catch (const std::exception&) {
            break;
        }
        // Waiting until the absolute deadline keeps encoding and sending time from adding up
        // across frames.
        timer.expires_at(next);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

}  // namespace quillbridge
