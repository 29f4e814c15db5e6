// A watched value: one current value with a version that every change raises. Each receiver remembers the
// version it has seen, so it learns whether the value changed since it last looked, however many changes
// came in between, and reads only the latest value. A new receiver counts the current value as seen.
//
// The value closes when its last sender goes. That wakes waiting receivers but does not make them ready:
// a closed value never changes again. Senders and receivers may live on different threads; readers share a
// read lock, changes take the write lock. One receiver belongs to one task at a time. Coroutines wait with
// `changed` of common/async_waits.hpp.
#pragma once

#include "common/waker.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace qv::common {

template <class T>
class WatchReceiver;
template <class T>
class WatchEnd;

enum class WatchChange {
    Changed,    // the value changed since last seen; it is marked seen now
    Unchanged,  // nothing new yet
    Closed,     // every sender has gone and nothing new is left
};

namespace detail {

template <class T>
struct WatchCore {
    explicit WatchCore(T initial) : value(std::move(initial)) {}

    mutable std::shared_mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::size_t senders = 1;
    WaitList waiters;  // under the write lock
};

}  // namespace detail

template <class T>
class WatchSender {
public:
    explicit WatchSender(T initial) : core_(std::make_shared<detail::WatchCore<T>>(std::move(initial))) {}

    // Replaces the value; every receiver sees a change.
    void send(T value) const {
        modify([&value](T& current) { current = std::move(value); });
    }

    // Changes the value in place under the write lock; counts as a change even when `change` leaves it equal.
    template <class F>
    void modify(F&& change) const {
        std::vector<WakerPtr> woken;
        {
            std::unique_lock lock(core_->mutex);
            std::forward<F>(change)(core_->value);
            ++core_->version;
            woken = core_->waiters.take();
        }
        wake_all(woken);
    }

    T get() const {
        std::shared_lock lock(core_->mutex);
        return core_->value;
    }

    WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_.core()); }

private:
    // The last sender going closes the value.
    detail::SenderShare<detail::WatchCore<T>, &detail::WatchCore<T>::waiters> core_;
};

template <class T>
class WatchReceiver final : public LockedReadySource<WatchReceiver<T>> {
public:
    // A copy has seen what the original has seen.
    WatchReceiver(const WatchReceiver&) = default;
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(const WatchReceiver&) = default;
    WatchReceiver& operator=(WatchReceiver&&) noexcept = default;
    ~WatchReceiver() = default;

    // The value changed since this receiver last marked it seen.
    bool has_changed() const {
        std::shared_lock lock(core_->mutex);
        return core_->version != seen_;
    }

    // The current value; marks nothing.
    T get() const {
        std::shared_lock lock(core_->mutex);
        return core_->value;
    }

    // The current value, marked as seen in the same look.
    T get_and_mark_seen() {
        return read_and_mark_seen([](const T& value) { return value; });
    }

    // Calls `reader` with the current value under the read lock and marks that value as seen.
    template <class F>
    decltype(auto) read_and_mark_seen(F&& reader) {
        std::shared_lock lock(core_->mutex);
        seen_ = core_->version;
        return std::forward<F>(reader)(std::as_const(core_->value));
    }

    void mark_seen() {
        std::shared_lock lock(core_->mutex);
        seen_ = core_->version;
    }

    // Every sender has gone: the value will not change again.
    bool closed() const {
        std::shared_lock lock(core_->mutex);
        return core_->senders == 0;
    }

    // Never waits. Marks a change as seen in the same look that finds it.
    WatchChange take_change() {
        std::shared_lock lock(core_->mutex);
        if (core_->version != seen_) {
            seen_ = core_->version;
            return WatchChange::Changed;
        }
        return core_->senders == 0 ? WatchChange::Closed : WatchChange::Unchanged;
    }

private:
    friend class WatchSender<T>;
    friend class WatchEnd<T>;
    friend class LockedReadySource<WatchReceiver>;

    explicit WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core) : core_(std::move(core)) {
        std::shared_lock lock(core_->mutex);
        seen_ = core_->version;
    }

    // Ready means changed since last seen; a closed value is not ready, though closing wakes every wait.
    bool ready_locked() const { return core_->version != seen_; }
    std::shared_mutex& ready_mutex() const { return core_->mutex; }
    WaitList& ready_waiters() { return core_->waiters; }

    std::shared_ptr<detail::WatchCore<T>> core_;
    std::uint64_t seen_ = 0;
};

// A receiver's readiness for a wait that ends either way: ready when the value changed since the receiver
// last marked it seen, or when every sender has gone. It borrows the receiver, which must outlive it and
// stay in place.
template <class T>
class WatchEnd final : public LockedReadySource<WatchEnd<T>> {
public:
    explicit WatchEnd(WatchReceiver<T>& receiver) : receiver_(&receiver) {}

private:
    friend class LockedReadySource<WatchEnd>;

    bool ready_locked() const {
        return receiver_->core_->version != receiver_->seen_ || receiver_->core_->senders == 0;
    }
    std::shared_mutex& ready_mutex() const { return receiver_->core_->mutex; }
    WaitList& ready_waiters() { return receiver_->core_->waiters; }

    WatchReceiver<T>* receiver_;
};

}  // namespace qv::common
