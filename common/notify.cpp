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

bool Notify::ready() const {
    std::lock_guard lock(mutex_);
    return permit_;
}

bool Notify::park_unless_ready(const WakerPtr& w) {
    std::lock_guard lock(mutex_);
    if (permit_) {
        return true;
    }
    waiters_.park(w);
    return false;
}

asio::awaitable<bool> Notify::wait() {
    for (;;) {
        if (try_take()) {
            co_return true;
        }
        const bool woken = co_await wait_ready(*this);
        if (!woken) {
            co_return false;
        }
    }
}

}  // namespace qv::common
