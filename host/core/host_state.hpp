// What one host keeps of its own while it runs: its status record and event log, the wrong-password
// lock-out, the device lists' lock and the registry of its sessions. run_host makes one (or runs on the
// one the desktop app made around it); start() makes its parts the process's, where the host's modules
// and the app's window find them, and stop() puts back what it replaced. The questions the host asks
// have their owner in the operator (its PendingQueue).
#pragma once

#include <memory>

#include "host/auth/devices.hpp"
#include "host/auth/lockout.hpp"
#include "host/sessions/sessions.hpp"
#include "host/status/status.hpp"

namespace qv::host {

class HostState {
public:
    // `status_output` and `status_clock` as for StatusBoard.
    explicit HostState(StatusBoard::Output status_output = {}, StatusBoard::Clock status_clock = {});
    HostState(const HostState&) = delete;
    HostState& operator=(const HostState&) = delete;
    // Stops first when still started.
    ~HostState();

    // Start and stop pair up, the last started stopped first; a second start before the stop does nothing.
    void start();
    void stop();

    const std::shared_ptr<StatusBoard> status;
    const std::shared_ptr<LockoutTable> lockout;
    const std::shared_ptr<DeviceLists> devices;
    const std::shared_ptr<SessionRegistry> sessions;

private:
    struct Replaced {
        std::shared_ptr<StatusBoard> status;
        std::shared_ptr<LockoutTable> lockout;
        std::shared_ptr<DeviceLists> devices;
        std::shared_ptr<SessionRegistry> sessions;
    };
    bool started_ = false;
    Replaced replaced_;
};

}  // namespace qv::host
