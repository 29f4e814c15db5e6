// A one-shot: one value from one sender to one receiver. The receiver learns when the sender went away
// without sending; the sender learns when nobody will receive. Each end may live on its own thread.
// Coroutines wait with `recv` of common/async_waits.hpp.
#pragma once

#include "common/waker.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qv::common {

enum class OneShotStatus {
    Value,   // `value` holds the value
    Empty,   // not sent yet
    Closed,  // the sender went away without sending, or the value was already taken
};

template <class T>
struct OneShotRecv {
    OneShotStatus status = OneShotStatus::Empty;
    std::optional<T> value;
};

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

namespace detail {

template <class T>
struct OneShotCore {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    WaitList waiters;
};

}  // namespace detail

template <class T>
class OneShotSender {
public:
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    OneShotSender(OneShotSender&& other) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            finish(std::nullopt);
            core_ = std::move(other.core_);
        }
        return *this;
    }
    // Going away without sending tells the receiver so.
    ~OneShotSender() { finish(std::nullopt); }

    // Delivers the value; false when the receiver has gone or a value was sent before (it is dropped then).
    bool send(T value) { return finish(std::move(value)); }

    // Nobody will take a value: the receiver has gone (or a value was sent already).
    bool receiver_gone() const {
        if (!core_) return true;
        std::lock_guard lock(core_->mutex);
        return core_->receiver_gone;
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();

    explicit OneShotSender(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}

    bool finish(std::optional<T> value) {
        if (!core_) {
            return false;
        }
        bool delivered = false;
        std::vector<WakerPtr> woken;
        {
            std::lock_guard lock(core_->mutex);
            core_->sender_gone = true;
            if (value && !core_->receiver_gone) {
                core_->value = std::move(value);
                delivered = true;
            }
            woken = core_->waiters.take();
        }
        wake_all(woken);
        core_.reset();
        return delivered;
    }

    std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
class OneShotReceiver final : public LockedReadySource<OneShotReceiver<T>> {
public:
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    OneShotReceiver(OneShotReceiver&& other) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
        if (this != &other) {
            release();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~OneShotReceiver() { release(); }

    // Never waits.
    OneShotRecv<T> try_recv() {
        std::lock_guard lock(core_->mutex);
        if (core_->value) {
            OneShotRecv<T> out{OneShotStatus::Value, std::move(core_->value)};
            core_->value.reset();
            return out;
        }
        return {core_->sender_gone ? OneShotStatus::Closed : OneShotStatus::Empty, std::nullopt};
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
    friend class LockedReadySource<OneShotReceiver>;

    explicit OneShotReceiver(std::shared_ptr<detail::OneShotCore<T>> core) : core_(std::move(core)) {}

    // `try_recv` would give something other than `Empty`.
    bool ready_locked() const { return core_->sender_gone; }
    std::mutex& ready_mutex() const { return core_->mutex; }
    WaitList& ready_waiters() { return core_->waiters; }

    void release() {
        if (!core_) {
            return;
        }
        std::optional<T> unread;
        {
            std::lock_guard lock(core_->mutex);
            core_->receiver_gone = true;
            unread = std::move(core_->value);
            core_->value.reset();
        }
        core_.reset();
    }

    std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
    auto core = std::make_shared<detail::OneShotCore<T>>();
    return {OneShotSender<T>(core), OneShotReceiver<T>(core)};
}

}  // namespace qv::common
