// The embedded host as the main window sees it: copies of the host's records taken under their locks, and
// plain calls that change it and return at once. The window reaches the host only through this seam; the
// real one calls host/, tests use an in-memory one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/hosting/input_markers.hpp"
#include "app/hosting/devices.hpp"
#include "app/hosting/privacy.hpp"
#include "common/error.hpp"
#include "host/approval/pending.hpp"
#include "host/auth/auth.hpp"
#include "host/core/switch_back.hpp"
#include "host/sessions/sessions.hpp"
#include "host/status/status.hpp"
#include "host/video/monitors.hpp"

namespace qv::app {

class AppHost {
public:
    virtual ~AppHost() = default;
    virtual host::HostStatus status() = 0;
    virtual std::size_t session_count() = 0;
    virtual bool full_view() = 0;
    virtual std::optional<host::SwitchBack> take_switch_back() = 0;
    virtual std::uint64_t request_counter() = 0;
    virtual std::vector<host::PendingView> pending_requests() = 0;
    virtual void answer_pending_request(std::uint64_t id, host::PendingAnswer answer) = 0;
    // True while less than 0.7 s have passed since the host injected a viewer's input of that kind.
    virtual bool input_injected_recently(InputMarker marker) = 0;
    // Tells every session to end; the number of sessions there were.
    virtual std::size_t close_all_sessions() = 0;

    // The sessions and what the home card changes of them.
    virtual std::vector<host::SessionView> session_views() = 0;
    virtual void set_session_permissions(std::uint64_t id, host::PermissionSet permissions) = 0;
    virtual void disconnect_session(std::uint64_t id) = 0;
    virtual void ask_viewer_to_switch(std::uint64_t id) = 0;
    virtual bool control_paused() = 0;
    virtual void set_control_paused(bool paused) = 0;

    // The screens: the list, the captured one, which viewers may switch to by themselves (changed with
    // set_screen_offered below).
    virtual std::vector<host::MonitorInfo> list_monitors() = 0;
    virtual std::uint64_t current_monitor_index() = 0;
    virtual bool monitor_open_to_viewers(std::uint64_t index) = 0;
    virtual void select_monitor(std::uint64_t index) = 0;

    // The device lists and their changes; each change is true when the device was found.
    virtual std::vector<TrustedDeviceRow> trusted_devices() = 0;
    virtual std::vector<BlockedDeviceRow> blocked_devices() = 0;
    virtual bool forget_trusted_device(std::string_view hash) = 0;
    virtual bool mark_own_device(std::string_view hash, bool own) = 0;
    virtual bool block_trusted_device(std::string_view hash) = 0;
    virtual bool unblock_device(std::string_view handle) = 0;
    // Empties the trusted devices; the number of records there were.
    virtual std::size_t forget_trusted_devices() = 0;
    // Ended sessions, newest first, and the deletion of that list.
    virtual std::vector<host::RecentSession> recent_sessions() = 0;
    virtual void clear_recent_sessions() = 0;

    // What viewers see and the settings of the Settings page: each saves settings.json (or rendezvous.json)
    // and gives back a failed save; the running host follows at once.
    virtual common::Expected<void> set_full_view(bool on) = 0;
    virtual common::Expected<void> set_private_apps(const std::vector<std::string>& entries) = 0;
    virtual common::Expected<void> set_app_private(const std::string& name, bool make_private) = 0;
    virtual std::vector<AppWindowRow> open_app_windows() = 0;
    virtual std::vector<std::string> effective_private_apps() = 0;
    virtual common::Expected<void> set_screen_offered(std::uint64_t index, bool offered) = 0;
    // The newest picture viewers were sent, scaled down by whole steps to at most `max_width` pixels.
    virtual std::optional<ScreenPreview> shared_screen_preview(std::uint32_t max_width) = 0;
    virtual host::PasswordPolicy password_policy() = 0;
    // 0 a new password at every start, 1 after every session, 2 never.
    virtual common::Expected<void> set_password_policy(unsigned index) = 0;
    // The new password, or none when the password is not a generated one.
    virtual std::optional<std::string> new_access_code_now() = 0;
    virtual common::Expected<void> set_lan_allowed(bool allowed) = 0;
    virtual common::Expected<void> set_direct_allowed(bool allowed) = 0;
    virtual common::Expected<void> save_relay_settings(const std::string& server, const std::string& web_url,
                                                       const std::string& access_key, bool use_relay) = 0;
    virtual std::string received_files_dir() = 0;
};

// The text the host thread stores when the embedded host fails: the error and each cause after ": ".
std::string host_error_text(const common::Error& error);

// The process's running host, whose questions go to `questions` (app_host_embedded.cpp, over the hosting
// side).
std::unique_ptr<AppHost> make_embedded_app_host(std::shared_ptr<host::PendingQueue> questions);

}  // namespace qv::app
