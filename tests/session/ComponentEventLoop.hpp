#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace quillbridge {

// The event loop of a session component's tests: `drain` runs every ready handler until none is left, and
// `run` starts an awaitable, drains, and checks that it completed without an error.
struct ComponentEventLoop {
    void drain() {
        for (int round = 0; round < 1000; ++round) {
            context.restart();
            if (context.poll() == 0) {
                return;
            }
        }
        FAIL() << "the io_context never went idle";
    }

    template <class T>
    T run(asio::awaitable<T> awaitable) {
        std::optional<T> result;
        asio::co_spawn(context, std::move(awaitable), [&](std::exception_ptr error, T value) {
            EXPECT_FALSE(error);
            result = std::move(value);
        });
        drain();
        EXPECT_TRUE(result.has_value()) << "the awaited operation did not complete";
        return result ? std::move(*result) : T{};
    }

    void run(asio::awaitable<void> awaitable) {
        bool done = false;
        asio::co_spawn(context, std::move(awaitable), [&](std::exception_ptr error) {
            EXPECT_FALSE(error);
            done = true;
        });
        drain();
        EXPECT_TRUE(done) << "the awaited operation did not complete";
    }

    asio::io_context context;
};

}  // namespace quillbridge
