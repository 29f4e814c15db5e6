// Parked waits: how a task waits for a source (bounded queue, broadcast receiver, watched value, notify,
// one-shot) without taking anything from it.
//
// Every source follows one protocol. `ready()` says whether a non-waiting take would give something now (an
// item, or the report that the source has ended). A wait only parks until the source may have become ready;
// it takes nothing. Taking is a separate, non-waiting call. A wait that is dropped, such as the losing side
// of `a || b`, therefore loses nothing: the item stays with its source until its owner takes it.
//
// A completed wait is a hint, not a promise: check `ready()` or try the take, and wait again when it gives
// nothing. Waits complete with `asio::error::operation_aborted` when they are cancelled, and always through
// the waiting handler's own executor, never inside the call that wakes them. Sources may be woken from any
// thread.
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

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qv::common {

namespace asio = boost::asio;

// One parked wait. It completes at most once: woken by a source, or cancelled.
class Waker {
public:
    Waker() = default;
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    virtual ~Waker() = default;

    void wake() { finish(boost::system::error_code{}); }
    void cancel() { finish(asio::error::operation_aborted); }
    // Forgets the wait without completing it: its execution context is being shut down.
    void abandon() {
        if (!done_.exchange(true, std::memory_order_acq_rel)) {
            on_abandon();
        }
    }
    bool done() const { return done_.load(std::memory_order_acquire); }

protected:
    virtual void on_finish(boost::system::error_code ec) = 0;
    virtual void on_abandon() = 0;

private:
    void finish(boost::system::error_code ec) {
        if (!done_.exchange(true, std::memory_order_acq_rel)) {
            on_finish(ec);
        }
    }

    std::atomic<bool> done_{false};
};

using WakerPtr = std::shared_ptr<Waker>;

// The wakers parked on one source. Guarded by the source's own lock. Wakers that have completed elsewhere
// (cancelled, or woken by another source of the same multi-source wait) are pruned on every park.
class WaitList {
public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;
    // A source that goes away while someone waits on it cancels those waits.
    ~WaitList() {
        for (auto& w : wakers_) {
            w->cancel();
        }
    }

    void park(WakerPtr w) {
        std::erase_if(wakers_, [](const WakerPtr& p) { return p->done(); });
        wakers_.push_back(std::move(w));
    }

    // Takes every parked waker out, to be woken after the source's lock is released.
    [[nodiscard]] std::vector<WakerPtr> take() { return std::exchange(wakers_, {}); }

private:
    std::vector<WakerPtr> wakers_;
};

inline void wake_all(const std::vector<WakerPtr>& wakers) {
    for (const auto& w : wakers) {
        w->wake();
    }
}

// Anything a task can wait on with the protocol above.
class ReadySource {
public:
    virtual bool ready() const = 0;
    // Parks `w` unless the source is ready now; returns true, without parking, when it is. The check and the
    // park happen under the source's lock, so a change between the two is never missed.
    virtual bool park_unless_ready(const WakerPtr& w) = 0;

protected:
    ~ReadySource() = default;
};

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
    void on_finish(boost::system::error_code ec) override {
        registry_->remove(this);
        Handler handler = std::move(*handler_);
        handler_.reset();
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
            constexpr auto handled = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                                     asio::cancellation_type::total;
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

// Waits until `source` may be ready; takes nothing. Completes with `void(error_code)`. The source must outlive
// the wait.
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

// The shared half of a source whose readiness is read under one lock, with its waits parked in one WaitList
// under that same lock. `Derived` gives (the base may be its friend):
//     auto& ready_mutex() const;    // a std::shared_mutex is read under a shared lock
//     WaitList& ready_waiters();
//     bool ready_locked() const;    // with the lock held
template <class Derived>
class LockedReadySource : public ReadySource {
public:
    bool ready() const override {
        using Mutex = std::remove_reference_t<decltype(self().ready_mutex())>;
        if constexpr (std::is_same_v<Mutex, std::shared_mutex>) {
            std::shared_lock lock(self().ready_mutex());
            return self().ready_locked();
        } else {
            std::lock_guard lock(self().ready_mutex());
            return self().ready_locked();
        }
    }

    bool park_unless_ready(const WakerPtr& w) override {
        std::lock_guard lock(self().ready_mutex());
        if (self().ready_locked()) {
            return true;
        }
        self().ready_waiters().park(w);
        return false;
    }

    // Waits without taking: safe as a branch of `a || b`; take with the non-waiting call after it won.
    template <class CompletionToken = asio::use_awaitable_t<>>
    auto async_wait_ready(CompletionToken&& token = {}) {
        return common::async_wait_ready(*this, std::forward<CompletionToken>(token));
    }

protected:
    ~LockedReadySource() = default;

private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
    Derived& self() { return static_cast<Derived&>(*this); }
};

namespace detail {

inline bool took(bool taken) { return taken; }

template <class Result>
    requires requires(const Result& r) { r.status; }
bool took(const Result& r) {
    return r.status != decltype(r.status)::Empty;
}

// Takes from `source` with its non-waiting `Take`, waiting between tries while that gives nothing (false, or a
// result whose status is `Empty`). Gives the empty result only when the awaiting coroutine was cancelled.
// What it takes is gone from the source, so it is for a task that waits on that source alone.
template <auto Take, class Source>
asio::awaitable<std::invoke_result_t<decltype(Take), Source&>> take_when_ready(Source& source) {
    for (;;) {
        auto out = std::invoke(Take, source);
        if (took(out)) {
            co_return out;
        }
        const bool woken = co_await wait_ready(source);
        if (!woken) {
            co_return out;
        }
    }
}

// A sender's share of a channel core that counts its senders (`Core::senders` under `Core::mutex`; the core
// starts with one, adopted by the first share). Copies count; the last share going wakes `Waiters`, so that
// the receivers see the close.
template <class Core, WaitList Core::*Waiters>
class SenderShare {
public:
    explicit SenderShare(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    SenderShare(const SenderShare& other) : core_(other.core_) {
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    SenderShare(SenderShare&& other) noexcept = default;
    SenderShare& operator=(SenderShare other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~SenderShare() {
        if (!core_) {
            return;
        }
        std::vector<WakerPtr> woken;
        {
            std::lock_guard lock(core_->mutex);
            if (--core_->senders == 0) {
                woken = ((*core_).*Waiters).take();
            }
        }
        wake_all(woken);
    }

    Core* operator->() const { return core_.get(); }
    const std::shared_ptr<Core>& core() const { return core_; }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace detail

}  // namespace qv::common
