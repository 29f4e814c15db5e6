// The place where the host's modules find the one owner of a kind of process-wide state (the status
// record, the lock-out table, the session registry...). A running host installs the owners it made for
// its run and puts back the ones it replaced at its end; outside a run the process's own serves, made on
// first use.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace qv::host {

template <class T>
class ProcessSlot {
public:
    // The installed owner, else the process's own. Callers keep the pointer only for what they do now.
    std::shared_ptr<T> get() {
        std::lock_guard lock(mutex_);
        if (installed_) return installed_;
        if (!own_) own_ = std::make_shared<T>();
        return own_;
    }

    // Installs `next` (null: back to the process's own) and returns the one it replaces.
    std::shared_ptr<T> install(std::shared_ptr<T> next) {
        std::lock_guard lock(mutex_);
        return std::exchange(installed_, std::move(next));
    }

private:
    std::mutex mutex_;
    std::shared_ptr<T> installed_;
    std::shared_ptr<T> own_;
};

// The slot of T's owner, one per process.
template <class T>
ProcessSlot<T>& process_slot() {
    static ProcessSlot<T> slot;
    return slot;
}

}  // namespace qv::host
