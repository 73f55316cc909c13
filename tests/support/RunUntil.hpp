#pragma once

#include <chrono>

#include <asio/io_context.hpp>

namespace quillbridge {

// Runs the context until the predicate holds; the bound only keeps a broken build from hanging.
template <class Predicate>
bool runUntil(asio::io_context& io, Predicate predicate,
              std::chrono::milliseconds bound = std::chrono::seconds(30)) {
    auto giveUp = std::chrono::steady_clock::now() + bound;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > giveUp)
            return false;
        io.restart();
        io.run_one_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace quillbridge
