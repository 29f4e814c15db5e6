// Waiting on a toolkit source (bounded queue, broadcast receiver) from a plain operating-system thread, which
// has no executor: the thread parks a waker of its own and sleeps on a condition variable.
#pragma once

#include "common/bounded_queue.hpp"
#include "common/waker.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace qv::common {

namespace detail {

class ThreadWaker final : public Waker {
public:
    // Whether the waker fired before `deadline` (none: no limit).
    bool wait(std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(mutex_);
        if (deadline) {
            return cv_.wait_until(lock, *deadline, [this] { return fired_; });
        }
        cv_.wait(lock, [this] { return fired_; });
        return true;
    }

private:
    void on_finish(common::WakeReason) override { fire(); }
    void on_abandon() override { fire(); }
    void fire() {
        {
            std::lock_guard lock(mutex_);
            fired_ = true;
        }
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    bool fired_ = false;
};

}  // namespace detail

// Blocks the calling thread until `source` may be ready or `deadline` passes. Like every toolkit wait it takes
// nothing: try the take afterwards. Returns false when the deadline passed first.
inline bool wait_ready_until(ReadySource& source,
                             std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) {
    auto waker = std::make_shared<detail::ThreadWaker>();
    if (source.park_unless_ready(waker)) {
        return true;
    }
    const bool fired = waker->wait(deadline);
    if (!fired) {
        // Completes the parked waker so the source prunes it at its next park.
        waker->cancel();
    }
    return fired;
}

// Waits on the calling plain thread for room, then queues the item: true then. False when the receiver has
// gone; the item is dropped.
template <class T>
bool send_waiting(const QueueSender<T>& sender, T item) {
    for (;;) {
        const TrySend pushed = sender.try_push(item);
        if (pushed != TrySend::Full) {
            return pushed == TrySend::Sent;
        }
        wait_ready_until(sender.room());
    }
}

}  // namespace qv::common
