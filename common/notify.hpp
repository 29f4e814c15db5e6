// A wake-up signal with one stored permit. A notify made while nobody waits is kept for the next wait, and
// any number of notifies before that wait collapse into one. Shared between threads (typically by
// reference count): `notify` may be called from anywhere. Coroutines wait with `wait` of
// common/async_waits.hpp.
#pragma once

#include "common/waker.hpp"

#include <mutex>

namespace qv::common {

class Notify final : public LockedReadySource<Notify> {
public:
    Notify() = default;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Stores the permit (there is at most one) and wakes whoever waits.
    void notify();
    // Takes the permit when there is one.
    bool try_take();

private:
    friend class LockedReadySource<Notify>;

    // Ready: the permit is there.
    bool ready_locked() const { return permit_; }
    std::mutex& ready_mutex() const { return mutex_; }
    WaitList& ready_waiters() { return waiters_; }

    mutable std::mutex mutex_;
    bool permit_ = false;
    WaitList waiters_;
};

}  // namespace qv::common
