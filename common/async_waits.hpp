// The coroutine half of the parked waits (see common/waker.hpp): a coroutine parks on a source, or on
// several at once, and resumes on its own executor, never inside the call that woke it. Waits complete with
// `asio::error::operation_aborted` when they are cancelled.
//
// Also the waiting forms of the channels: `recv` (bounded queue, broadcast, one-shot), `send` (bounded
// queue), `changed` (watched value) and `wait` (notify). Each takes what it returns, so it is for a task that
// waits on that source alone; inside `a || b`, wait with `async_wait_ready` and take afterwards.
//
// When an io_context runs on several threads, run every task that waits with `a || b` (or any other
// cancellable wait) on a strand: Asio's cancellation slots are not safe against a wait started on another
// thread at the same moment.
//
// Two g++ 12 coroutine faults that every awaiting caller must avoid:
// - a `co_await` inside an `if` condition corrupts the coroutine's frame before its first statement runs:
//   await into a local first, then test the local;
// - a lambda with captures (or any brace-initialised aggregate) made inside a `co_await` expression is
//   destroyed twice: bind it to a local first, then pass it with std::move.
#pragma once

#include <chrono>

#include "common/bounded_queue.hpp"
#include "common/broadcast.hpp"
#include "common/notify.hpp"
#include "common/oneshot.hpp"
#include "common/waker.hpp"
#include "common/watch.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace qv::common {

namespace asio = boost::asio;

namespace detail {

// Tracks the parked waits of one execution context. When the context shuts down (an io_context being
// destroyed), their handlers are destroyed without being called, as the context's own pending operations
// are; a later wake of such a wait does nothing.
class WakerRegistry final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    explicit WakerRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

    // False once the context has shut down.
    bool add(Waker* key, std::weak_ptr<Waker> waker);
    void remove(Waker* key);

private:
    void shutdown() override;

    std::mutex mutex_;
    bool shut_down_ = false;
    std::unordered_map<Waker*, std::weak_ptr<Waker>> parked_;
};

template <class Handler>
class HandlerWaker final : public Waker {
    using Executor = asio::associated_executor_t<Handler>;
    using WorkExecutor = std::decay_t<decltype(asio::prefer(std::declval<const Executor&>(),
                                                            asio::execution::outstanding_work.tracked))>;

public:
    explicit HandlerWaker(Handler handler)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(*handler_), asio::execution::outstanding_work.tracked)) {
        asio::execution_context& context = asio::query(*work_, asio::execution::context);
        registry_ = &asio::use_service<WakerRegistry>(context);
    }

    ~HandlerWaker() override {
        if (!done()) {
            registry_->remove(this);
        }
    }

    WakerRegistry& registry() { return *registry_; }

private:
    void on_finish(WakeReason reason) override {
        registry_->remove(this);
        Handler handler = std::move(*handler_);
        handler_.reset();
        const boost::system::error_code ec =
            reason == WakeReason::Cancelled ? asio::error::operation_aborted : boost::system::error_code{};
        asio::post(asio::append(std::move(handler), ec));
        work_.reset();
    }

    void on_abandon() override {
        handler_.reset();
        work_.reset();
    }

    std::optional<Handler> handler_;
    std::optional<WorkExecutor> work_;
    WakerRegistry* registry_ = nullptr;
};

// Wraps a completion handler as a waker, connected to the handler's cancellation slot.
template <class Handler>
WakerPtr make_handler_waker(Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto waker = std::make_shared<HandlerWaker<Handler>>(std::move(handler));
    if (!waker->registry().add(waker.get(), waker)) {
        waker->abandon();
        return waker;
    }
    if (slot.is_connected()) {
        slot.assign([weak = std::weak_ptr<Waker>(waker)](asio::cancellation_type type) {
            constexpr auto handled =
                asio::cancellation_type::terminal | asio::cancellation_type::partial | asio::cancellation_type::total;
            if ((type & handled) != asio::cancellation_type::none) {
                if (auto w = weak.lock()) {
                    w->cancel();
                }
            }
        });
    }
    return waker;
}

}  // namespace detail

// Waits until `source` may be ready; takes nothing, so it is safe as a branch of `a || b`. Completes with
// `void(error_code)`. The source must outlive the wait.
template <class CompletionToken = asio::use_awaitable_t<>>
auto async_wait_ready(ReadySource& source, CompletionToken&& token = {}) {
    return asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [](auto handler, ReadySource* src) {
            WakerPtr waker = detail::make_handler_waker(std::move(handler));
            if (src->park_unless_ready(waker)) {
                waker->wake();
            }
        },
        token, &source);
}

// The same wait as a coroutine that never throws: false when the awaiting coroutine has been cancelled.
inline asio::awaitable<bool> wait_ready(ReadySource& source) {
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        co_return false;
    }
    auto [ec] = co_await async_wait_ready(source, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

namespace detail {

inline bool took(bool taken) { return taken; }

template <class Result>
requires requires(const Result& r) { r.status; }
bool took(const Result& r) { return r.status != decltype(r.status)::Empty; }

// Takes from `source` with its non-waiting `take`, waiting between tries while that gives nothing (false, or a
// result whose status is `Empty`). Gives the empty result only when the awaiting coroutine was cancelled.
template <class Source, class Take>
asio::awaitable<std::invoke_result_t<Take&, Source&>> take_when_ready(Source& source, Take take) {
    for (;;) {
        auto out = std::invoke(take, source);
        if (took(out)) {
            co_return out;
        }
        const bool woken = co_await wait_ready(source);
        if (!woken) {
            co_return out;
        }
    }
}

}  // namespace detail

// Waits for the next result (never `Empty`, unless the waiting coroutine was cancelled).
template <class T>
asio::awaitable<QueueRecv<T>> recv(QueueReceiver<T>& receiver) {
    return detail::take_when_ready(receiver, [](QueueReceiver<T>& r) { return r.try_recv(); });
}
template <class T>
asio::awaitable<BroadcastRecv<T>> recv(BroadcastReceiver<T>& receiver) {
    return detail::take_when_ready(receiver, [](BroadcastReceiver<T>& r) { return r.try_recv(); });
}
template <class T>
asio::awaitable<OneShotRecv<T>> recv(OneShotReceiver<T>& receiver) {
    return detail::take_when_ready(receiver, [](OneShotReceiver<T>& r) { return r.try_recv(); });
}

// Waits for room, then queues the item: true then. False when the receiver has gone or the waiting coroutine
// was cancelled; the item is dropped. The sender is a copy, so a waiting send counts as a sender and the queue
// cannot close before it is done.
template <class T>
asio::awaitable<bool> send(QueueSender<T> sender, T item) {
    for (;;) {
        const TrySend pushed = sender.try_push(item);
        if (pushed != TrySend::Full) {
            co_return pushed == TrySend::Sent;
        }
        const bool room = co_await wait_ready(sender.room());
        if (!room) {
            co_return false;
        }
    }
}

// Waits until the value changed since last seen and marks it seen: true then. False when the value closed
// with no unseen change, or the waiting coroutine was cancelled.
template <class T>
asio::awaitable<bool> changed(WatchReceiver<T>& receiver) {
    for (;;) {
        const WatchChange change = receiver.take_change();
        if (change != WatchChange::Unchanged) {
            co_return change == WatchChange::Changed;
        }
        const bool woken = co_await wait_ready(receiver);
        if (!woken) {
            co_return false;
        }
    }
}

// Waits for the permit and takes it; false only when the waiting coroutine was cancelled. Inside `a || b` a
// permit taken by a losing branch would be lost with that branch's result.
asio::awaitable<bool> wait(Notify& notify);

// Sleeps on a timer of the caller's executor until `at`, or for `d`; a cancelled sleep ends early.
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point at);
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace qv::common
