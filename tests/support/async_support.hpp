// Runs coroutines to their end in tests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <utility>

namespace qv::testing {

namespace asio = boost::asio;

inline void rethrow(std::exception_ptr e) {
    if (e) {
        std::rethrow_exception(e);
    }
}

// Starts `task` on `io` and records its result in `out` when it ends; runs nothing.
template <class T>
void spawn_into(asio::io_context& io, std::optional<T>& out, asio::awaitable<T> task) {
    asio::co_spawn(
        io, [&out, t = std::move(task)]() mutable -> asio::awaitable<void> { out.emplace(co_await std::move(t)); },
        rethrow);
}

// Runs `task` on `io` (and whatever else is queued there) until nothing is left, and gives its result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    spawn_into(io, out, std::move(task));
    io.restart();
    io.run();
    return std::move(out.value());
}

}  // namespace qv::testing
