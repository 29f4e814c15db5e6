/*
 * Gives the main window its view of the host that runs in the same process, turning each call into
 * one call of a host:: or app:: function. Those functions keep the state, so a change made here
 * shows in what the next frame reads. Questions take another path: the host thread puts them into
 * a shared queue, app_update notices the changed counter and lists them, and the answer goes back
 * through the same queue by id.
 */
#include "app/shell/app_host.hpp"

#include "app/hosting/devices.hpp"
#include "app/hosting/host_status.hpp"
#include "app/hosting/input_markers.hpp"
#include "app/hosting/privacy.hpp"
#include "app/hosting/settings.hpp"
#include "host/auth/auth.hpp"
#include "host/files/files.hpp"
#include "host/privacy/privacy.hpp"
#include "host/server/program.hpp"
#include "host/sessions/sessions.hpp"
#include "host/status/status.hpp"

namespace qv::app {

namespace {

// Keeps nothing between calls except the queue, so two reads in one frame can differ when the host
// changes in between; a caller that needs one consistent picture takes a single copy and works
// from that.
class EmbeddedAppHost final : public AppHost {
public:
    // Takes its own share of the queue, so the queue lives at least as long as this object,
    // whatever the host thread does with its share.
    explicit EmbeddedAppHost(std::shared_ptr<host::PendingQueue> questions) : questions_(std::move(questions)) {}

    // With the number of trusted devices, which the shared record does not keep.
    host::HostStatus status() override { return host_status_snapshot(*host::status_board()); }
    std::size_t session_count() override { return host::registered_session_count(); }
    bool full_view() override { return host::full_view(); }
    std::optional<host::SwitchBack> take_switch_back() override { return host::take_switch_back(); }
    // Compared for a difference by app_update, which asks for attention once per change it sees
    // and not once per open question.
    std::uint64_t request_counter() override { return questions_->change_count(); }
    std::vector<host::PendingView> pending_requests() override { return questions_->list(); }
    void answer_pending_request(std::uint64_t id, host::PendingAnswer answer) override {
        (void)questions_->answer(id, answer);
    }
    // The marks of clicks, wheel steps and keys; a remote pointer move marks nothing.
    bool input_injected_recently(InputMarker marker) override { return app::input_injected_recently(marker); }
    std::size_t close_all_sessions() override { return host::close_all_sessions(); }

    // The calls below name a session by id, which still fits when the list has changed since it
    // was drawn.
    std::vector<host::SessionView> session_views() override { return host::session_views(); }
    void set_session_permissions(std::uint64_t id, host::PermissionSet permissions) override {
        host::set_session_permissions(id, permissions);
    }
    void disconnect_session(std::uint64_t id) override { host::disconnect_session(id); }
    void ask_viewer_to_switch(std::uint64_t id) override { host::ask_viewer_to_switch(id); }
    bool control_paused() override { return host::control_paused(); }
    void set_control_paused(bool paused) override { host::set_control_paused(paused); }
    host::PasswordPolicy password_policy() override { return host::password_policy(); }

    std::vector<host::MonitorInfo> list_monitors() override { return host::list_monitors(); }
    std::uint64_t current_monitor_index() override { return host::current_monitor_index(); }
    bool monitor_open_to_viewers(std::uint64_t index) override { return host::monitor_open_to_viewers(index); }
    // The result is dropped; current_monitor_index tells which screen is captured afterwards.
    void select_monitor(std::uint64_t index) override { (void)host::select_monitor(index); }

    std::vector<TrustedDeviceRow> trusted_devices() override { return trusted_devices_for_ui(); }
    std::vector<BlockedDeviceRow> blocked_devices() override { return blocked_devices_for_ui(); }
    // The app:: prefix is needed wherever the function has the member's own name: unqualified, the
    // member would be found first and would call itself until the stack ran out. The lists above
    // do without it because their functions end in _for_ui.
    bool forget_trusted_device(std::string_view hash) override { return app::forget_trusted_device(hash); }
    bool mark_own_device(std::string_view hash, bool own) override { return app::mark_own_device(hash, own); }
    bool block_trusted_device(std::string_view hash) override { return app::block_trusted_device(hash); }
    // Blocked devices are named by a handle, trusted ones by a hash. Both are plain string views,
    // so the compiler does not notice a mix-up.
    bool unblock_device(std::string_view handle) override { return app::unblock_device(handle); }
    std::size_t forget_trusted_devices() override { return host::forget_trusted_devices(); }
    std::vector<host::RecentSession> recent_sessions() override { return host::recent_sessions_for_ui(); }
    void clear_recent_sessions() override { host::clear_recent_sessions(); }

    common::Expected<void> set_full_view(bool on) override { return app::set_full_view(on); }
    common::Expected<void> set_private_apps(const std::vector<std::string>& entries) override {
        return app::set_private_apps(entries);
    }
    common::Expected<void> set_app_private(const std::string& name, bool make_private) override {
        return app::set_app_private(name, make_private);
    }
    std::vector<AppWindowRow> open_app_windows() override { return app::open_app_windows(); }
    std::vector<std::string> effective_private_apps() override { return host::effective_private_apps(); }
    common::Expected<void> set_screen_offered(std::uint64_t index, bool offered) override {
        return app::set_screen_offered(index, offered);
    }
    std::optional<ScreenPreview> shared_screen_preview(std::uint32_t max_width) override {
        return app::shared_screen_preview(max_width);
    }
    // Takes a plain index while password_policy above returns the enum, so a caller that passes on
    // a value it has read must convert it.
    common::Expected<void> set_password_policy(unsigned index) override { return app::set_password_policy(index); }
    std::optional<std::string> new_access_code_now() override { return host::new_access_code_now(); }
    common::Expected<void> set_lan_allowed(bool allowed) override { return app::set_lan_allowed(allowed); }
    common::Expected<void> set_direct_allowed(bool allowed) override { return app::set_direct_allowed(allowed); }
    // All four values travel together, so a caller that means to change one passes the stored
    // values for the rest, as save_welcome_access_key does with the server and the web address.
    common::Expected<void> save_relay_settings(const std::string& server, const std::string& web_url,
                                               const std::string& access_key, bool use_relay) override {
        return app::save_relay_settings(server, web_url, access_key, use_relay);
    }
    std::string received_files_dir() override { return host::received_files_dir().string(); }

private:
    // Must not be null: the three question calls use it without a check.
    std::shared_ptr<host::PendingQueue> questions_;
};

}  // namespace

// Needs the very queue that the host thread was given; with another one the host's questions would
// never reach the window.
std::unique_ptr<AppHost> make_embedded_app_host(std::shared_ptr<host::PendingQueue> questions) {
    return std::make_unique<EmbeddedAppHost>(std::move(questions));
}

}  // namespace qv::app
