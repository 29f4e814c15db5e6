// A broadcast of shared items (`std::shared_ptr<const T>`) to any number of receivers.
//
// Senders never wait. The broadcast keeps the newest `capacity` items for its receivers; a receiver that falls
// further behind loses the oldest ones and is told once, by a `Lagged` result carrying the number it missed,
// and then goes on with the oldest item still held. A new receiver sees only items sent after it subscribed.
// The broadcast closes when its last sender goes; its receivers read what is left, then get `Closed`. With no
// receiver, a send stores nothing.
//
// Senders and receivers may live on different threads. One receiver belongs to one task at a time. Coroutines
// wait with `recv` of common/async_waits.hpp.
#pragma once

#include "common/waker.hpp"

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    std::function<void()> on_subscribe;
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

    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(core_.core()); }

    // Called after each new receiver has subscribed, on the subscriber's thread (for a sender that waits
    // for its first receiver). Replaces the hook set before.
    void on_subscribe(std::function<void()> hook) const {
        std::lock_guard lock(core_->mutex);
        core_->on_subscribe = std::move(hook);
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(core_->mutex);
        return core_->receivers;
    }

private:
    // The last sender going closes the broadcast.
    detail::SenderShare<detail::BroadcastCore<T>, &detail::BroadcastCore<T>::waiters> core_;
};

template <class T>
class BroadcastReceiver final : public LockedReadySource<BroadcastReceiver<T>> {
public:
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    BroadcastReceiver(BroadcastReceiver&& other) noexcept : core_(std::move(other.core_)), next_(other.next_) {}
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

private:
    friend class BroadcastSender<T>;
    friend class LockedReadySource<BroadcastReceiver>;

    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastCore<T>> core) : core_(std::move(core)) {
        std::function<void()> hook;
        {
            std::lock_guard lock(core_->mutex);
            ++core_->receivers;
            next_ = core_->sent;
            hook = core_->on_subscribe;
        }
        if (hook) hook();
    }

    // `try_recv` would give something other than `Empty`.
    bool ready_locked() const { return next_ < core_->sent || core_->senders == 0; }
    std::mutex& ready_mutex() const { return core_->mutex; }
    WaitList& ready_waiters() { return core_->waiters; }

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
