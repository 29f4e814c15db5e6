#include "host/core/host_state.hpp"

namespace qv::host {

HostState::HostState(StatusBoard::Output status_output, StatusBoard::Clock status_clock, SteadyClock steady_clock)
    : status(std::make_shared<StatusBoard>(std::move(status_output), std::move(status_clock))),
      lockout(std::make_shared<LockoutTable>(status)),
      devices(std::make_shared<DeviceLists>()),
      sessions(std::make_shared<SessionRegistry>(status)),
      password(std::make_shared<PasswordState>()),
      tickets(std::make_shared<AdmissionTickets>(steady_clock)),
      computer(std::make_shared<ComputerName>()),
      switch_back(std::make_shared<SwitchBackSlot>()),
      uploads(make_upload_table(std::move(steady_clock))) {}

HostState::~HostState() { stop(); }

void HostState::start() {
    if (started_) return;
    started_ = true;
    replaced_ = Replaced{
        install_status_board(status),       install_lockout_table(lockout),        install_device_lists(devices),
        install_session_registry(sessions), install_password_state(password),      install_admission_tickets(tickets),
        install_computer_name(computer),    install_switch_back_slot(switch_back), install_upload_table(uploads)};
}

void HostState::stop() {
    if (!started_) return;
    started_ = false;
    // Its rotations still report to this host's status record.
    password->finish_rotations();
    install_upload_table(std::move(replaced_.uploads));
    install_switch_back_slot(std::move(replaced_.switch_back));
    install_computer_name(std::move(replaced_.computer));
    install_admission_tickets(std::move(replaced_.tickets));
    install_password_state(std::move(replaced_.password));
    install_session_registry(std::move(replaced_.sessions));
    install_device_lists(std::move(replaced_.devices));
    install_lockout_table(std::move(replaced_.lockout));
    install_status_board(std::move(replaced_.status));
    replaced_ = {};
}

}  // namespace qv::host
