/*
 * Parked wakers register here by address, held weakly, so shutdown can abandon those still alive.
 * Once shut down, the registry refuses new ones. The coroutines below either retry a take after
 * each wake or sleep on a timer.
 */
#include "common/async_waits.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::common {

namespace detail {

bool WakerRegistry::add(Waker* key, std::weak_ptr<Waker> waker) {
    std::lock_guard lock(mutex_);
    if (shut_down_) {
        return false;
    }
    parked_.emplace(key, std::move(waker));
    return true;
}

void WakerRegistry::remove(Waker* key) {
    std::lock_guard lock(mutex_);
    // Erasing a key that shutdown already swapped out does nothing.
    parked_.erase(key);
}

void WakerRegistry::shutdown() {
    std::unordered_map<Waker*, std::weak_ptr<Waker>> parked;
    {
        std::lock_guard lock(mutex_);
        // Flag and swap share one lock, so a concurrent add is either collected here or refused.
        shut_down_ = true;
        parked.swap(parked_);
    }
    // Abandoning destroys handlers, and with them coroutine frames that may hold other waits: no lock here.
    for (auto& [key, weak] : parked) {
        if (auto waker = weak.lock()) {
            waker->abandon();
        }
    }
}

}  // namespace detail

asio::awaitable<bool> wait(Notify& notify) {
    return detail::take_when_ready(notify, [](Notify& n) { return n.try_take(); });
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at) {
    asio::steady_timer timer(co_await asio::this_coro::executor, at);
    // as_tuple returns cancellation as a value instead of throwing.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    // The deadline counts from when the coroutine starts running, not from the call.
    co_await sleep_until(std::chrono::steady_clock::now() + d);
}

}  // namespace qv::common
