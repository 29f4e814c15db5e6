#include "host/approval/asker.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <utility>

namespace qv::host {

struct Asker::Watch::State {
    // Held while the wake-ups run, so that a Watch dropped meanwhile waits for its own.
    std::mutex mutex;
    // Read without the lock: a question looks at it while holding the lock its wake-up takes.
    std::atomic<bool> left{false};
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> wakes;
};

Asker::Asker() : state_(std::make_shared<Watch::State>()) {}

void Asker::leave() const {
    std::lock_guard lock(state_->mutex);
    if (state_->left.exchange(true)) return;
    for (auto& [id, wake] : state_->wakes) wake();
    state_->wakes.clear();
}

bool Asker::left() const { return state_->left.load(); }

Asker::Watch Asker::on_leave(std::function<void()> wake) const {
    Watch watch;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->left) {
            watch.state_ = state_;
            watch.id_ = state_->next_id++;
            state_->wakes.emplace(watch.id_, std::move(wake));
            return watch;
        }
    }
    wake();
    return watch;
}

Asker::Watch::Watch(Watch&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), id_(std::exchange(other.id_, 0)) {}

Asker::Watch& Asker::Watch::operator=(Watch&& other) noexcept {
    if (this != &other) {
        Watch dropped(std::move(*this));
        state_ = std::exchange(other.state_, nullptr);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Asker::Watch::~Watch() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->wakes.erase(id_);
}

}  // namespace qv::host
