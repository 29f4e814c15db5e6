/*
 * Holds one host's set of shared parts and swaps them in and out as the process's current ones.
 * The constructor builds the parts without installing them, so a host that is never started
 * changes nothing process-wide. start() installs each part and keeps the one it displaced; stop()
 * ends the threads while this host's parts are still installed and then reinstalls the displaced
 * ones in reverse. started_ is a plain bool without a lock, so the two calls must not run at the
 * same time.
 */
#include "host/core/host_state.hpp"

namespace qv::host {

HostState::HostState(StatusBoard::Output status_output, StatusBoard::Clock status_clock, SteadyClock steady_clock)
    : HostState(HostStateOptions{.status_output = std::move(status_output),
                                 .status_clock = std::move(status_clock),
                                 .steady_clock = std::move(steady_clock)}) {}

// Members are built in the order the class declares them, and two things rest on it. The status
// board comes first because the lock-out table and the session registry are handed it. The tickets
// come before the uploads because they copy the steady clock that the uploads then move away;
// swapped, the tickets would get an empty one.
HostState::HostState(HostStateOptions options)
    : status(std::make_shared<StatusBoard>(std::move(options.status_output), std::move(options.status_clock))),
      lockout(std::make_shared<LockoutTable>(status)),
      devices(std::make_shared<DeviceLists>()),
      sessions(std::make_shared<SessionRegistry>(status)),
      password(std::make_shared<PasswordState>()),
      tickets(std::make_shared<AdmissionTickets>(options.steady_clock)),
      computer(std::make_shared<ComputerName>()),
      switch_back(std::make_shared<SwitchBackSlot>()),
      uploads(make_upload_table(std::move(options.steady_clock))),
      disk_roots(std::make_shared<DiskRoots>(std::move(options.disk_roots))),
      input(std::make_shared<InputRecords>()),
      input_driver(std::make_shared<InputDriver>(std::move(options.input_injector))),
      local_user(std::make_shared<LocalUserWatch>(std::move(options.local_cursor))),
      clipboard(std::make_shared<ClipboardThread>(std::move(options.clipboard_opener))),
      sound(std::make_shared<SoundFeed>(options.sound_idle_limit)),
      console(std::make_shared<Console>(std::move(options.console))) {}

HostState::~HostState() { stop(); }

void HostState::start() {
    if (started_) return;
    started_ = true;
    // Braced initialisers run left to right and fill Replaced by position, so this list must keep
    // the order of the struct's members. A new part needs a line here, a member in Replaced and a
    // line in stop().
    replaced_ = Replaced{install_status_board(status),
                         install_lockout_table(lockout),
                         install_device_lists(devices),
                         install_session_registry(sessions),
                         install_password_state(password),
                         install_admission_tickets(tickets),
                         install_computer_name(computer),
                         install_switch_back_slot(switch_back),
                         install_upload_table(uploads),
                         install_disk_roots(disk_roots),
                         install_input_records(input),
                         install_input_driver(input_driver),
                         install_local_user_watch(local_user),
                         install_clipboard_thread(clipboard),
                         install_sound_feed(sound),
                         install_console(console)};
}

void HostState::stop() {
    if (!started_) return;
    // Cleared first, so the stop() in the destructor returns at once after an explicit stop and
    // the displaced parts are not put back twice.
    started_ = false;
    // The watcher releases buttons through the driver; the driver's events reach this host's records.
    local_user->stop();
    input_driver->stop();
    clipboard->stop();
    sound->stop_thread();
    console->stop_reader();
    // Its rotations still report to this host's status record.
    password->finish_rotations();
    // From here on the order is that of start() reversed, from the console back to the status
    // board, which other parts report to and which therefore goes last.
    install_console(std::move(replaced_.console));
    install_sound_feed(std::move(replaced_.sound));
    install_clipboard_thread(std::move(replaced_.clipboard));
    install_local_user_watch(std::move(replaced_.local_user));
    install_input_driver(std::move(replaced_.input_driver));
    install_input_records(std::move(replaced_.input));
    install_disk_roots(std::move(replaced_.disk_roots));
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
