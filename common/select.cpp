/*
 * Picks a ready source from a list, at once or by suspending a coroutine until there is one. The
 * waiting form loops: it checks for cancellation, tries first_ready, then parks one waker on the
 * sources and starts over when woken, since a wake-up does not say which source caused it.
 */
#include "common/select.hpp"

#include "common/random.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::common {

std::optional<std::size_t> first_ready(std::span<ReadySource* const> sources) {
    if (sources.empty()) {
        return std::nullopt;
    }
    // The empty check above also keeps the bound non-zero, as random_below requires. With 3
    // sources and start 2 the order is 2, 0, 1.
    const std::size_t start = random_below(static_cast<std::uint32_t>(sources.size()));
    for (std::size_t k = 0; k < sources.size(); ++k) {
        const std::size_t i = (start + k) % sources.size();
        if (sources[i] != nullptr && sources[i]->ready()) {
            return i;
        }
    }
    return std::nullopt;
}

// The list is taken by value so that it lives in the coroutine frame, where &sources stays valid
// while suspended.
asio::awaitable<std::optional<std::size_t>> wait_any_ready(std::vector<ReadySource*> sources) {
    for (;;) {
        asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) {
            co_return std::nullopt;
        }
        if (std::optional<std::size_t> i = first_ready(sources)) {
            co_return i;
        }
        // One waker parked on every source: the first that may have become ready wakes it, and the next pass
        // looks again from a fresh random start.
        auto token = asio::as_tuple(asio::use_awaitable);
        auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
            [](auto handler, const std::vector<ReadySource*>* list) {
                WakerPtr waker = detail::make_handler_waker(std::move(handler));
                for (ReadySource* source : *list) {
                    // True means the source is ready already, so the waker fires now and the rest
                    // need no parking.
                    if (source != nullptr && source->park_unless_ready(waker)) {
                        waker->wake();
                        break;
                    }
                }
            },
            token, &sources);
        if (ec) {
            co_return std::nullopt;
        }
    }
}

}  // namespace qv::common
