// Parked waits: how a task waits for a source (bounded queue, broadcast receiver, watched value, notify,
// one-shot) without taking anything from it.
//
// Every source follows one protocol. `ready()` says whether a non-waiting take would give something now (an
// item, or the report that the source has ended). A wait only parks until the source may have become ready;
// it takes nothing. Taking is a separate, non-waiting call. A wait that is dropped, such as the losing side
// of `a || b`, therefore loses nothing: the item stays with its source until its owner takes it.
//
// A completed wait is a hint, not a promise: check `ready()` or try the take, and wait again when it gives
// nothing. Sources may be woken from any thread.
//
// This half is what the sources and plain threads need, and knows nothing of Asio; coroutines wait through
// common/async_waits.hpp.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace qv::common {

enum class WakeReason {
    Woken,      // the source may be ready
    Cancelled,  // the wait was cancelled, or its source went away
};

// One parked wait. It completes at most once: woken by a source, or cancelled.
class Waker {
public:
    Waker() = default;
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;
    virtual ~Waker() = default;

    void wake() { finish(WakeReason::Woken); }
    void cancel() { finish(WakeReason::Cancelled); }
    // Forgets the wait without completing it: whatever would run its completion is shutting down.
    void abandon() {
        if (!done_.exchange(true, std::memory_order_acq_rel)) {
            on_abandon();
        }
    }
    bool done() const { return done_.load(std::memory_order_acquire); }

protected:
    virtual void on_finish(WakeReason reason) = 0;
    virtual void on_abandon() = 0;

private:
    void finish(WakeReason reason) {
        if (!done_.exchange(true, std::memory_order_acq_rel)) {
            on_finish(reason);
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

protected:
    ~LockedReadySource() = default;

private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
    Derived& self() { return static_cast<Derived&>(*this); }
};

namespace detail {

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
