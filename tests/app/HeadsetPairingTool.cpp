// A headset that asks the host on this network to pair, for the pairing prompt's end-to-end test: it finds
// the host through the service browser, connects, prints "code NNNNNN" once the code is shown, then waits for
// the host's user to type it and prints "paired". With --next NAME the paired headset then reports its
// receiver ready, leaves once the first video frame arrived ("left"), and at once a second headset of that
// name connects straight to the address and port the first one found (no browse: the host is not advertised
// again yet) and asks to pair the same way. Exit status 0 once every headset paired, 1 otherwise.
//
//   quillbridge_headset_pairing_tool [--next NAME] [NAME [CODE]]
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/linux/avahi/AvahiServiceBrowser.hpp"
#include "support/headset/HeadsetSimulator.hpp"
#include "support/headset/HostLocator.hpp"
#include "support/headset/ServiceBrowserHostLocator.hpp"

namespace {

using namespace quillbridge;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Connects and pairs, telling the code once it is shown and "paired" at the end.
asio::awaitable<void> pairTellingTheCode(HeadsetSimulator& headset) {
    co_await headset.connect();
    const auto executor = co_await asio::this_coro::executor;
    bool finished = false;
    std::exception_ptr failure;
    asio::co_spawn(executor, headset.pair(), [&](std::exception_ptr error) {
        failure = error;
        finished = true;
    });
    bool told = false;
    asio::steady_timer timer(executor);
    while (!finished) {
        if (!told && headset.pairingCode()) {
            say("code " + *headset.pairingCode());
            told = true;
        }
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
    say("paired");
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments;
    std::optional<std::string> nextName;
    for (int index = 1; index < argc; ++index) {
        if (std::string_view(argv[index]) == "--next" && index + 1 < argc) {
            nextName = argv[++index];
        } else {
            arguments.emplace_back(argv[index]);
        }
    }
    asio::io_context context;
    HeadsetSimulator::Options options;
    options.displayName = !arguments.empty() ? arguments[0] : "Simulated Headset";
    options.pairingCode = arguments.size() > 1 ? arguments[1] : "";
    options.responseTimeout = std::chrono::seconds(30);
    auto headset = std::make_unique<HeadsetSimulator>(
        context.get_executor(),
        ServiceBrowserHostLocator([] { return std::make_unique<AvahiServiceBrowser>(); }).locator(), options);
    std::unique_ptr<HeadsetSimulator> next;

    int status = 1;
    bool done = false;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            co_await pairTellingTheCode(*headset);
            if (!nextName) {
                co_return;
            }
            // Made before the first one leaves, so that it asks at once.
            const HostEndpoint endpoint = *headset->hostEndpoint();
            HeadsetSimulator::Options nextOptions = options;
            nextOptions.displayName = *nextName;
            next = std::make_unique<HeadsetSimulator>(
                context.get_executor(), fixedHostLocator(endpoint.address, endpoint.port), nextOptions);
            // A session that streams, as the user's would, before it ends.
            co_await headset->sendReceiverReady();
            co_await headset->waitUntil([&] { return !headset->decodedVideoFrames().empty(); },
                                        "the first video frame");
            co_await headset->disconnect();
            say("left");
            co_await pairTellingTheCode(*next);
        },
        [&](std::exception_ptr error) {
            done = true;
            if (!error) {
                status = 0;
                return;
            }
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                say(std::string("failed ") + failure.what());
            }
        });
    while (!done) {
        context.run_one();
    }
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
            auto& last = next ? *next : *headset;
            if (last.isConnected()) {
                co_await last.disconnect();
            }
        },
        [](std::exception_ptr) {});
    context.run_for(std::chrono::seconds(5));
    next.reset();
    headset.reset();
    context.run_for(std::chrono::milliseconds(200));
    return status;
}
