// What one host keeps of its own while it runs: its status record and event log, the wrong-password
// lock-out, the device lists' lock, the registry of its sessions, its password, the tickets it issued,
// the computer's name, the switch-back slot, the uploads under way, the tops of level "disk", the records of
// viewer input, the input driver and local-user watcher threads, the clipboard thread, the sound feed with
// its capture thread and the console the operator's questions are asked in.
// run_host makes one (or runs on the one the desktop app made around it); start() makes its parts the
// process's, where the host's modules and the app's window find them, and stop() ends their threads and
// puts back what it replaced. The questions the host asks have their owner in the operator (its
// PendingQueue).
#pragma once

#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "host/approval/admission.hpp"
#include "host/approval/console_prompt.hpp"
#include "host/auth/auth.hpp"
#include "host/auth/devices.hpp"
#include "host/audio/sound_feed.hpp"
#include "host/auth/lockout.hpp"
#include "host/clipboard/clipboard_thread.hpp"
#include "host/core/switch_back.hpp"
#include "host/files/file_access.hpp"
#include "host/files/uploads.hpp"
#include "host/input/input_driver.hpp"
#include "host/input/input_records.hpp"
#include "host/input/local_user.hpp"
#include "host/lib/computer.hpp"
#include "host/sessions/sessions.hpp"
#include "host/status/status.hpp"

namespace qv::host {

// What a host's state is made with; an empty member takes the real thing.
struct HostStateOptions {
    // As for StatusBoard.
    StatusBoard::Output status_output{};
    StatusBoard::Clock status_clock{};
    // Ages the tickets and the uploads.
    std::function<std::chrono::steady_clock::time_point()> steady_clock{};
    // Opens the input driver's injector.
    InjectorFactory input_injector{};
    // Where the local-user watcher reads the pointer.
    LocalUserWatcher::Cursor local_cursor{};
    // The tops of level "disk" (none: the file system root).
    std::optional<std::vector<std::filesystem::path>> disk_roots{};
    // Opens the clipboard for the clipboard thread.
    ClipboardOpener clipboard_opener{};
    // How long the sound capture carries on without listeners.
    std::chrono::milliseconds sound_idle_limit = kSoundIdleLimit;
    // The terminal the console operator asks in.
    ConsoleOptions console{};
};

class HostState {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    explicit HostState(HostStateOptions options);
    // `status_output` and `status_clock` as for StatusBoard; `steady_clock` ages the tickets and the
    // uploads (empty: the real one).
    explicit HostState(StatusBoard::Output status_output = {}, StatusBoard::Clock status_clock = {},
                       SteadyClock steady_clock = {});
    HostState(const HostState&) = delete;
    HostState& operator=(const HostState&) = delete;
    // Stops first when still started.
    ~HostState();

    // Start and stop pair up, the last started stopped first; a second start before the stop does nothing.
    // The stop ends the local-user watcher, then the input driver, the clipboard thread, the sound capture
    // and the console's reader, and finishes the password's pending rotations before it puts anything back.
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
    const std::shared_ptr<DiskRoots> disk_roots;
    const std::shared_ptr<InputRecords> input;
    const std::shared_ptr<InputDriver> input_driver;
    const std::shared_ptr<LocalUserWatch> local_user;
    const std::shared_ptr<ClipboardThread> clipboard;
    const std::shared_ptr<SoundFeed> sound;
    const std::shared_ptr<Console> console;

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
        std::shared_ptr<DiskRoots> disk_roots;
        std::shared_ptr<InputRecords> input;
        std::shared_ptr<InputDriver> input_driver;
        std::shared_ptr<LocalUserWatch> local_user;
        std::shared_ptr<ClipboardThread> clipboard;
        std::shared_ptr<SoundFeed> sound;
        std::shared_ptr<Console> console;
    };
    bool started_ = false;
    Replaced replaced_;
};

}  // namespace qv::host
