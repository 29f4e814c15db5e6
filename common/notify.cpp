/*
 * Stores one permit under a mutex and wakes the waiters after unlocking, so they do not block on
 * it.
 */
#include "common/notify.hpp"

namespace qv::common {

void Notify::notify() {
    std::vector<WakerPtr> woken;
    {
        std::lock_guard lock(mutex_);
        permit_ = true;
        woken = waiters_.take();
    }
    wake_all(woken);
}

bool Notify::try_take() {
    std::lock_guard lock(mutex_);
    return std::exchange(permit_, false);
}

}  // namespace qv::common
