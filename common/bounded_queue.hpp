// A bounded queue from any number of senders to one receiver.
//
// `try_send` never waits and tells a full queue from a closed one; `send` waits for room. The queue closes
// for the receiver when the last sender goes: it first reads every item still queued, then gets `Closed`.
// It closes for the senders when the receiver goes; items still queued are dropped then. Senders and the
// receiver may live on different threads. Coroutines wait with `send` and `recv` of common/async_waits.hpp.
#pragma once

#include "common/waker.hpp"

#include <cassert>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qv::common {

enum class TrySend {
    Sent,
    Full,    // the item was dropped: no room now
    Closed,  // the item was dropped: the receiver has gone
};

enum class QueueStatus {
    Item,    // `item` holds the next item
    Empty,   // nothing queued now
    Closed,  // every sender has gone and nothing is left
};

template <class T>
struct QueueRecv {
    QueueStatus status = QueueStatus::Empty;
    std::optional<T> item;
};

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity);

namespace detail {

template <class T>
struct QueueCore {
    // Ready for a sender: there is room, or the receiver has gone.
    struct Room final : LockedReadySource<Room> {
        explicit Room(QueueCore& q) : core(q) {}
        bool ready_locked() const { return core.items.size() < core.capacity || core.receiver_gone; }
        std::mutex& ready_mutex() const { return core.mutex; }
        WaitList& ready_waiters() { return core.room_waiters; }
        QueueCore& core;
    };

    explicit QueueCore(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    std::deque<T> items;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool receiver_gone = false;
    WaitList receive_waiters;
    WaitList room_waiters;
    Room room{*this};
};

}  // namespace detail

template <class T>
class QueueSender {
public:
    // Never waits.
    TrySend try_send(T item) const { return try_push(item); }

    // Never waits. Like `try_send`, but moves from `item` only when it is queued, so a full queue leaves it
    // for another try.
    TrySend try_push(T& item) const {
        std::vector<WakerPtr> woken;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->receiver_gone) {
                return TrySend::Closed;
            }
            if (core_->items.size() >= core_->capacity) {
                return TrySend::Full;
            }
            core_->items.push_back(std::move(item));
            woken = core_->receive_waiters.take();
        }
        wake_all(woken);
        return TrySend::Sent;
    }

    // Ready when there is room, or the receiver has gone.
    ReadySource& room() const { return core_->room; }

    // Items queued now.
    std::size_t size() const {
        std::lock_guard lock(core_->mutex);
        return core_->items.size();
    }

    // The receiver has gone.
    bool closed() const {
        std::lock_guard lock(core_->mutex);
        return core_->receiver_gone;
    }

private:
    friend std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue<T>(std::size_t);

    explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

    // The last sender going closes the queue for the receiver.
    detail::SenderShare<detail::QueueCore<T>, &detail::QueueCore<T>::receive_waiters> core_;
};

template <class T>
class QueueReceiver final : public LockedReadySource<QueueReceiver<T>> {
public:
    QueueReceiver(const QueueReceiver&) = delete;
    QueueReceiver& operator=(const QueueReceiver&) = delete;
    QueueReceiver(QueueReceiver&& other) noexcept = default;
    QueueReceiver& operator=(QueueReceiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    // Closes the queue for the senders.
    ~QueueReceiver() { release(); }

    // Items waiting now; takes nothing.
    std::size_t size() const {
        std::lock_guard lock(core_->mutex);
        return core_->items.size();
    }

    // Never waits.
    QueueRecv<T> try_recv() {
        QueueRecv<T> out;
        std::vector<WakerPtr> woken;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->items.empty()) {
                out.status = core_->senders == 0 ? QueueStatus::Closed : QueueStatus::Empty;
                return out;
            }
            out.status = QueueStatus::Item;
            out.item.emplace(std::move(core_->items.front()));
            core_->items.pop_front();
            woken = core_->room_waiters.take();
        }
        wake_all(woken);
        return out;
    }

private:
    friend std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue<T>(std::size_t);
    friend class LockedReadySource<QueueReceiver>;

    explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}

    // `try_recv` would give something other than `Empty`.
    bool ready_locked() const { return !core_->items.empty() || core_->senders == 0; }
    std::mutex& ready_mutex() const { return core_->mutex; }
    WaitList& ready_waiters() { return core_->receive_waiters; }

    void release() {
        if (!core_) {
            return;
        }
        std::deque<T> dropped;
        std::vector<WakerPtr> woken;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_gone = true;
            dropped.swap(core_->items);
            woken = core_->room_waiters.take();
        }
        wake_all(woken);
        core_.reset();
    }

    std::shared_ptr<detail::QueueCore<T>> core_;
};

// capacity: at least 1.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
    assert(capacity > 0);
    auto core = std::make_shared<detail::QueueCore<T>>(capacity == 0 ? 1 : capacity);
    return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace qv::common
