// A broadcast of shared items (`std::shared_ptr<const T>`) to any number of receivers.
//
// Senders never wait. The broadcast keeps the newest `capacity` items for its receivers; a receiver that falls
// further behind loses the oldest ones and is told once, by a `Lagged` result carrying the number it missed,
// and then goes on with the oldest item still held. A new receiver sees only items sent after it subscribed.
// The broadcast closes when its last sender goes; its receivers read what is left, then get `Closed`. With no
// receiver, a send stores nothing.
//
// Senders and receivers may live on different threads. One receiver belongs to one task at a time.
#pragma once

#include "common/waker.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace qv::common {

template <class T>
class BroadcastReceiver;

enum class BroadcastStatus {
    Item,    // `item` holds the next item
    Empty,   // nothing waiting now
    Lagged,  // `missed` items were lost; the next call gives the oldest item still held
    Closed,  // every sender has gone and nothing is left to read
};

template <class T>
struct BroadcastRecv {
    BroadcastStatus status = BroadcastStatus::Empty;
    std::shared_ptr<const T> item;
    std::uint64_t missed = 0;
};

namespace detail {

template <class T>
struct BroadcastCore {
    explicit BroadcastCore(std::size_t capacity) : slots(capacity) {}

    std::mutex mutex;
    std::vector<std::shared_ptr<const T>> slots;  // ring: item number n sits at n % capacity
    std::uint64_t sent = 0;                       // number of the next item
    std::size_t receivers = 0;
    std::size_t senders = 1;
    WaitList waiters;
};

}  // namespace detail

template <class T>
class BroadcastSender {
public:
    // capacity: how many items each receiver may fall behind before it loses some; at least 1.
    explicit BroadcastSender(std::size_t capacity)
        : core_(std::make_shared<detail::BroadcastCore<T>>(capacity == 0 ? 1 : capacity)) {
        assert(capacity > 0);
    }

    BroadcastSender(const BroadcastSender& other) : core_(other.core_) {
        std::lock_guard lock(core_->mutex);
        ++core_->senders;
    }
    BroadcastSender(BroadcastSender&& other) noexcept = default;
    BroadcastSender& operator=(BroadcastSender other) noexcept {
        std::swap(core_, other.core_);
        return *this;
    }
    ~BroadcastSender() { release(); }

    // Hands the item to every receiver; returns how many there were. Never waits.
    std::size_t send(std::shared_ptr<const T> item) const {
        std::vector<WakerPtr> woken;
        std::size_t reached = 0;
        {
            std::lock_guard lock(core_->mutex);
            reached = core_->receivers;
            if (reached == 0) {
                return 0;
            }
            // The item pushed out is released after the lock, by `item` going out of scope.
            std::swap(core_->slots[core_->sent % core_->slots.size()], item);
            ++core_->sent;
            woken = core_->waiters.take();
        }
        wake_all(woken);
        return reached;
    }

    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_); }

    std::size_t receiver_count() const {
        std::lock_guard lock(core_->mutex);
        return core_->receivers;
    }

private:
    void release() {
        if (!core_) {
            return;
        }
        std::vector<WakerPtr> woken;
        {
            std::lock_guard lock(core_->mutex);
            if (--core_->senders == 0) {
                woken = core_->waiters.take();
            }
        }
        wake_all(woken);
        core_.reset();
    }

    std::shared_ptr<detail::BroadcastCore<T>> core_;
};

template <class T>
class BroadcastReceiver final : public ReadySource {
public:
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : core_(std::move(other.core_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
            next_ = other.next_;
        }
        return *this;
    }
    ~BroadcastReceiver() { release(); }

    // Never waits.
    BroadcastRecv<T> try_recv() {
        std::lock_guard lock(core_->mutex);
        const std::uint64_t capacity = core_->slots.size();
        if (next_ < core_->sent) {
            const std::uint64_t oldest = core_->sent > capacity ? core_->sent - capacity : 0;
            if (next_ < oldest) {
                BroadcastRecv<T> out{BroadcastStatus::Lagged, nullptr, oldest - next_};
                next_ = oldest;
                return out;
            }
            BroadcastRecv<T> out{BroadcastStatus::Item, core_->slots[next_ % capacity], 0};
            ++next_;
            return out;
        }
        if (core_->senders == 0) {
            return {BroadcastStatus::Closed, nullptr, 0};
        }
        return {};
    }

    // `try_recv` would give something other than `Empty`.
    bool ready() const override {
        std::lock_guard lock(core_->mutex);
        return ready_locked();
    }

    bool park_unless_ready(const WakerPtr& w) override {
        std::lock_guard lock(core_->mutex);
        if (ready_locked()) {
            return true;
        }
        core_->waiters.park(w);
        return false;
    }

    // Waits without taking: safe as a branch of `a || b`; call `try_recv` after it won.
    template <class CompletionToken = asio::use_awaitable_t<>>
    auto async_wait_ready(CompletionToken&& token = {}) {
        return common::async_wait_ready(*this, std::forward<CompletionToken>(token));
    }

    // Waits for the next result (never `Empty`, unless the waiting coroutine was cancelled). It takes what it
    // returns, so it is for a task that waits on this alone, not for a branch of `a || b`.
    asio::awaitable<BroadcastRecv<T>> recv() {
        for (;;) {
            BroadcastRecv<T> out = try_recv();
            if (out.status != BroadcastStatus::Empty) {
                co_return out;
            }
            const bool woken = co_await wait_ready(*this);
            if (!woken) {
                co_return out;
            }
        }
    }

private:
    friend class BroadcastSender<T>;

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
        std::lock_guard lock(core_->mutex);
        ++core_->receivers;
        next_ = core_->sent;
    }

    bool ready_locked() const { return next_ < core_->sent || core_->senders == 0; }

    void release() {
        if (!core_) {
            return;
        }
        std::vector<std::shared_ptr<const T>> unread;
        {
            std::lock_guard lock(core_->mutex);
            if (--core_->receivers == 0) {
                // Nobody can read the held items any more.
                unread = std::exchange(core_->slots, std::vector<std::shared_ptr<const T>>(core_->slots.size()));
            }
        }
        core_.reset();
    }

    std::shared_ptr<detail::BroadcastCore<T>> core_;
    std::uint64_t next_ = 0;
};

}  // namespace qv::common
