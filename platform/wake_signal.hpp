// Ends a thread's wait from any other thread: a wait on the display (DisplayConnection::wait_for_change)
// or on the signal alone. A notification given while nobody waits ends the next wait at once.
#pragma once

#include <chrono>

namespace qv::platform {

class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Safe from any thread; never waits.
    void notify();
    // Whether a notification came since the last take; forgets it.
    bool take();
    // Waits up to `timeout` for a notification and takes it; false when none came.
    bool wait(std::chrono::milliseconds timeout);
    // For a wait on more than this signal: readable while a notification is pending (-1 when the system
    // gave no descriptor; notify then does nothing and waits run out their time).
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
};

}  // namespace qv::platform
