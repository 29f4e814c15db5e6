// What one host keeps of its own while it runs: its status record and event log, the wrong-password
// lock-out, the device lists' lock, the registry of its sessions, its password, the tickets it issued,
// the computer's name, the switch-back slot and the uploads under way. run_host makes one (or runs on the
// one the desktop app made around it); start() makes its parts the process's, where the host's modules
// and the app's window find them, and stop() puts back what it replaced. The questions the host asks
// have their owner in the operator (its PendingQueue).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "host/approval/admission.hpp"
#include "host/auth/auth.hpp"
#include "host/auth/devices.hpp"
#include "host/auth/lockout.hpp"
#include "host/core/switch_back.hpp"
#include "host/files/uploads.hpp"
#include "host/lib/computer.hpp"
#include "host/sessions/sessions.hpp"
#include "host/status/status.hpp"

namespace qv::host {

class HostState {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    // `status_output` and `status_clock` as for StatusBoard; `steady_clock` ages the tickets and the
    // uploads (empty: the real one).
    explicit HostState(StatusBoard::Output status_output = {}, StatusBoard::Clock status_clock = {},
                       SteadyClock steady_clock = {});
    HostState(const HostState&) = delete;
    HostState& operator=(const HostState&) = delete;
    // Stops first when still started.
    ~HostState();

    // Start and stop pair up, the last started stopped first; a second start before the stop does nothing.
    // The stop finishes the password's pending rotations before it puts anything back.
    void start();
    void stop();

    const std::shared_ptr<StatusBoard> status;
    const std::shared_ptr<LockoutTable> lockout;
    const std::shared_ptr<DeviceLists> devices;
    const std::shared_ptr<SessionRegistry> sessions;
    const std::shared_ptr<PasswordState> password;
    const std::shared_ptr<AdmissionTickets> tickets;
    const std::shared_ptr<ComputerName> computer;
    const std::shared_ptr<SwitchBackSlot> switch_back;
    const std::shared_ptr<UploadTable> uploads;

private:
    struct Replaced {
        std::shared_ptr<StatusBoard> status;
        std::shared_ptr<LockoutTable> lockout;
        std::shared_ptr<DeviceLists> devices;
        std::shared_ptr<SessionRegistry> sessions;
        std::shared_ptr<PasswordState> password;
        std::shared_ptr<AdmissionTickets> tickets;
        std::shared_ptr<ComputerName> computer;
        std::shared_ptr<SwitchBackSlot> switch_back;
        std::shared_ptr<UploadTable> uploads;
    };
    bool started_ = false;
    Replaced replaced_;
};

}  // namespace qv::host
