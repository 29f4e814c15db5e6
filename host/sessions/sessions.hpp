// The registry of active viewer sessions, the recent-sessions list with recent_sessions.json, and the
// desktop app's controls of running sessions (permissions, pause, disconnect, switch sides), owned by a
// SessionRegistry that the running host installs for the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/notify.hpp"
#include "common/strict_json.hpp"
#include "common/watch.hpp"
#include "host/status/status.hpp"

namespace qv::host {

struct PermissionSet {
    bool control = true;
    bool sound = true;
    bool files = true;
    bool clipboard = true;

    // The four flags as one little-endian word: control 0x1, sound 0x100, files 0x10000, clipboard 0x1000000.
    std::uint32_t word() const {
        return std::uint32_t{control} | std::uint32_t{sound} << 8 | std::uint32_t{files} << 16 |
               std::uint32_t{clipboard} << 24;
    }
    friend bool operator==(const PermissionSet&, const PermissionSet&) = default;
};

enum class AccessClass : std::uint8_t { Ordinary = 0, Trusted = 1, OwnDevice = 2 };

struct SessionFile {
    std::string name;
    std::string detail;
    bool incoming = false;  // received from the viewer
    friend bool operator==(const SessionFile&, const SessionFile&) = default;
};

struct SessionTransfer {
    std::string name;  // at most 128 characters
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    bool incoming = false;
    friend bool operator==(const SessionTransfer&, const SessionTransfer&) = default;
};

// The session's permission cell: the registry entry holds the sending side, the session a receiver
// that wakes on every change and sees the cell closed once the entry is gone.
using SessionControl = common::WatchSender<PermissionSet>;
using SessionControlReader = common::WatchReceiver<PermissionSet>;

// One finished session, as kept in recent_sessions.json.
struct RecentSession {
    std::string label;
    std::string peer;
    bool app = false;
    std::uint64_t start = 0;  // Unix seconds of registration
    std::uint64_t secs = 0;   // whole seconds the session lasted
    bool trusted = false;
    friend bool operator==(const RecentSession&, const RecentSession&) = default;
};

inline constexpr std::size_t kSessionLabelChars = 60;
inline constexpr std::size_t kSessionFilesKept = 4;
inline constexpr std::size_t kRecentSessionsKept = 30;

class SessionRegistry;

// What a session keeps of its registration; dropping it ends the entry in its registry.
class SessionHandle {
public:
    SessionHandle(SessionHandle&& other) noexcept;
    SessionHandle& operator=(SessionHandle&& other) noexcept;
    SessionHandle(const SessionHandle&) = delete;
    SessionHandle& operator=(const SessionHandle&) = delete;
    ~SessionHandle();

    std::chrono::steady_clock::time_point start;
    SessionControlReader control;
    common::WatchReceiver<bool> paused;  // the registry's remote-control-paused value
    std::shared_ptr<common::Notify> disconnect;
    std::shared_ptr<common::Notify> switch_request;
    std::uint64_t id = 0;
    bool password_used = false;
    bool said_bye = false;
    AccessClass access_class = AccessClass::Ordinary;

private:
    friend class SessionRegistry;
    friend void end_session_entry(SessionHandle& handle);
    SessionHandle(SessionControlReader control, common::WatchReceiver<bool> paused)
        : control(std::move(control)), paused(std::move(paused)) {}
    std::shared_ptr<SessionRegistry> registry_;  // set while the entry is active
};

// Display copy of one registry entry, without its permission cell and signals.
struct SessionView {
    std::string label;
    std::string peer;
    std::vector<SessionFile> files;
    std::optional<SessionTransfer> transfer;
    std::uint64_t id = 0;
    std::uint64_t started = 0;
    PermissionSet permissions;
    bool app = false;
    bool trusted = false;
    bool can_switch = false;
    bool direct = false;
    AccessClass access = AccessClass::Ordinary;
};

// The host's active sessions, its recent-sessions list (read from recent_sessions.json on first use),
// its remote-control-paused value and whether it is shutting down. Ids count from 1 per registry. A
// session id that is not registered is ignored everywhere.
class SessionRegistry : public std::enable_shared_from_this<SessionRegistry> {
public:
    // `status` gets the session count and the registry's status lines (null: the process's board).
    explicit SessionRegistry(std::shared_ptr<StatusBoard> status = nullptr);
    ~SessionRegistry();
    SessionRegistry(const SessionRegistry&) = delete;
    SessionRegistry& operator=(const SessionRegistry&) = delete;

    SessionHandle register_session(std::string_view label, std::string_view peer, bool app, AccessClass access_class,
                                   bool password_used);
    // Removes the entry, records the session in the recent list and reports the password use; runs once,
    // when the handle is dropped (an explicit call leaves the handle inert).
    void end_entry(SessionHandle& handle);

    void note_file(std::uint64_t id, bool incoming, std::string_view name, std::string_view detail);
    void set_transfer(std::uint64_t id, std::optional<SessionTransfer> transfer);
    void set_can_switch(std::uint64_t id, bool can_switch);
    void set_direct(std::uint64_t id, bool direct);
    void publish_count();
    std::size_t count();
    std::string label_of(std::uint64_t id);

    // The desktop app's side.
    std::vector<SessionView> views();
    void set_permissions(std::uint64_t id, PermissionSet permissions);
    void set_paused(bool paused);
    bool paused();
    void disconnect(std::uint64_t id);
    void ask_to_switch(std::uint64_t id);
    // Marks the host as shutting down, wakes the disconnect signal of every session and returns how many
    // sessions were registered.
    std::size_t close_all();
    bool shutting_down();
    std::vector<RecentSession> recent();
    void clear_recent();

private:
    std::shared_ptr<StatusBoard> status();

    struct State;
    std::unique_ptr<State> state_;
    std::shared_ptr<StatusBoard> status_;
};

// The process's registry: the one the running host installed, else the process's own.
std::shared_ptr<SessionRegistry> session_registry();
// Makes `registry` the process's (null: back to the process's own); returns the one it replaces.
std::shared_ptr<SessionRegistry> install_session_registry(std::shared_ptr<SessionRegistry> registry);

// The process's registry, as the modules and the desktop app reach it.
SessionHandle register_session(std::string_view label, std::string_view peer, bool app, AccessClass access_class,
                               bool password_used);
// Ends the handle's entry in the registry it was made by.
void end_session_entry(SessionHandle& handle);

void note_session_file(std::uint64_t id, bool incoming, std::string_view name, std::string_view detail);
void set_session_transfer(std::uint64_t id, std::optional<SessionTransfer> transfer);
void set_session_can_switch(std::uint64_t id, bool can_switch);
void set_session_direct(std::uint64_t id, bool direct);
void publish_session_count();
std::size_t registered_session_count();
// The entry's label; empty when the session is not registered.
std::string session_label_of(std::uint64_t id);

// The recent list from recent_sessions.json; empty when the file is missing or not exactly right.
std::vector<RecentSession> load_recent_sessions();
// One record as a JSON object with its keys in file order.
common::OrderedJson serialize_recent_session(const RecentSession& r);
// The whole file's text: a pretty JSON array, "[]" when empty.
std::string serialize_recent_sessions(const std::vector<RecentSession>& list);

// The desktop app's side.
std::vector<SessionView> session_views();
void set_session_permissions(std::uint64_t id, PermissionSet permissions);
void set_control_paused(bool paused);
bool control_paused();
void disconnect_session(std::uint64_t id);
void ask_viewer_to_switch(std::uint64_t id);
std::size_t close_all_sessions();
bool host_shutting_down();
std::vector<RecentSession> recent_sessions_for_ui();
void clear_recent_sessions();

}  // namespace qv::host
