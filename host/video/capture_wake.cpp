/*
 * Keeps one process-wide list of wake signals behind a mutex. A registration adds its signal when
 * built and takes it out when destroyed; a wake call notifies the whole list.
 */
#include "host/video/capture_wake.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace qv::host {
namespace {

// Never destroyed: a pipeline on a detached thread may still ask while the process exits.
std::mutex& registry_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::vector<platform::WakeSignal*>& registry() {
    static auto* signals = new std::vector<platform::WakeSignal*>;
    return *signals;
}

}  // namespace

void wake_capture_stages() {
    std::lock_guard lock(registry_mutex());
    // Notified under the lock: a registration ending meanwhile waits, so its pointer is not
    // removed during the loop.
    for (platform::WakeSignal* s : registry()) s->notify();
}

CaptureWakeRegistration::CaptureWakeRegistration(platform::WakeSignal& signal) : signal_(&signal) {
    std::lock_guard lock(registry_mutex());
    registry().push_back(signal_);
}

CaptureWakeRegistration::~CaptureWakeRegistration() {
    std::lock_guard lock(registry_mutex());
    auto& signals = registry();
    signals.erase(std::remove(signals.begin(), signals.end(), signal_), signals.end());
}

}  // namespace qv::host
