// The registry of active viewer sessions, the recent-sessions list with recent_sessions.json, and the
// desktop app's controls of running sessions (permissions, pause, disconnect, switch sides).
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

// What a session keeps of its registration; dropping it ends the registry entry.
class SessionHandle {
public:
    SessionHandle(SessionHandle&& other) noexcept;
    SessionHandle& operator=(SessionHandle&& other) noexcept;
    SessionHandle(const SessionHandle&) = delete;
    SessionHandle& operator=(const SessionHandle&) = delete;
    ~SessionHandle();

    std::chrono::steady_clock::time_point start;
    SessionControlReader control;
    common::WatchReceiver<bool> paused;  // the process-wide remote-control-paused value
    std::shared_ptr<common::Notify> disconnect;
    std::shared_ptr<common::Notify> switch_request;
    std::uint64_t id = 0;
    bool password_used = false;
    bool said_bye = false;
    AccessClass access_class = AccessClass::Ordinary;

private:
    friend SessionHandle register_session(std::string_view, std::string_view, bool, AccessClass, bool);
    friend void end_session_entry(SessionHandle&);
    SessionHandle(SessionControlReader control, common::WatchReceiver<bool> paused)
        : control(std::move(control)), paused(std::move(paused)) {}
    bool active_ = false;
};

SessionHandle register_session(std::string_view label, std::string_view peer, bool app, AccessClass access_class,
                               bool password_used);
// Removes the entry, records the session in the recent list and reports the password use; runs once,
// when the handle is dropped (an explicit call leaves the handle inert).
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

// The desktop app's side. A session id that is not registered is ignored.
std::vector<SessionView> session_views();
void set_session_permissions(std::uint64_t id, PermissionSet permissions);
void set_control_paused(bool paused);
bool control_paused();
void disconnect_session(std::uint64_t id);
void ask_viewer_to_switch(std::uint64_t id);
// Marks the host as shutting down, wakes the disconnect signal of every session and returns how many
// sessions were registered.
std::size_t close_all_sessions();
bool host_shutting_down();
std::vector<RecentSession> recent_sessions_for_ui();
void clear_recent_sessions();

// Test seam: empty registry, id counter back to 1, recent list not loaded, not shutting down, not paused.
void reset_sessions_for_tests();

}  // namespace qv::host
