// A wake-up signal with one stored permit. A notify made while nobody waits is kept for the next wait, and
// any number of notifies before that wait collapse into one. Shared between threads (typically by
// reference count): `notify` may be called from anywhere.
#pragma once

#include "common/waker.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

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

    // Waits for the permit and takes it; false only when the waiting coroutine was cancelled. It takes the
    // permit itself, so it is for a task that waits on this alone: inside `a || b` a permit taken by a
    // losing branch would be lost with that branch's result.
    asio::awaitable<bool> wait();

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
