// Waiting on several sources at once (queues, broadcast receivers, watched values, notifies, one-shots).
//
// Each pass looks at the sources starting from an index chosen at random, so that a source that is always
// ready cannot starve the others. Nothing is taken from any source: the caller takes from the one it was
// given, with that source's non-waiting call. A wait that is dropped before it finished therefore loses
// nothing, and the caller may drop and re-create it on every pass of its own loop.
#pragma once

#include "common/async_waits.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

namespace qv::common {

// Never waits. The index of a ready source, looking from a random start; null entries are never ready.
std::optional<std::size_t> first_ready(std::span<ReadySource* const> sources);

// Waits until one of the sources is ready and gives its index; null entries are not armed and never ready.
// Gives nothing only when the waiting coroutine was cancelled. The sources must outlive the wait.
asio::awaitable<std::optional<std::size_t>> wait_any_ready(std::vector<ReadySource*> sources);

// The same over a fixed list: `co_await wait_any_ready(&queue, &notify, maybe_feed)`. (g++ 12 cannot compile
// a braced list inside a co_await expression, so this spares callers the vector.)
template <class... Sources>
requires(sizeof...(Sources) > 0 &&
         (std::is_convertible_v<Sources, ReadySource*> &&
          ...)) asio::awaitable<std::optional<std::size_t>> wait_any_ready(Sources... sources) {
    return wait_any_ready(std::vector<ReadySource*>{static_cast<ReadySource*>(sources)...});
}

}  // namespace qv::common
