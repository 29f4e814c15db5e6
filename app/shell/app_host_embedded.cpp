#include "app/hosting/devices.hpp"
#include "app/hosting/host_status.hpp"
#include "app/hosting/input_markers.hpp"
#include "app/shell/app_host.hpp"

#include <algorithm>

#include "common/config.hpp"
#include "host/privacy/privacy.hpp"
#include "host/server/program.hpp"
#include "host/sessions/sessions.hpp"
#include "host/status/status.hpp"

namespace qv::app {

namespace {

class EmbeddedAppHost final : public AppHost {
public:
    explicit EmbeddedAppHost(std::shared_ptr<host::PendingQueue> questions) : questions_(std::move(questions)) {}

    // With the number of trusted devices, which the shared record does not keep.
    host::HostStatus status() override { return host_status_snapshot(*host::status_board()); }
    std::size_t session_count() override { return host::registered_session_count(); }
    bool full_view() override { return host::full_view(); }
    std::optional<host::SwitchBack> take_switch_back() override { return host::take_switch_back(); }
    std::uint64_t request_counter() override { return questions_->change_count(); }
    std::vector<host::PendingView> pending_requests() override { return questions_->list(); }
    void answer_pending_request(std::uint64_t id, host::PendingAnswer answer) override {
        (void)questions_->answer(id, answer);
    }
    // The marks of clicks, wheel steps and keys; a remote pointer move marks nothing.
    bool input_injected_recently(InputMarker marker) override { return app::input_injected_recently(marker); }
    std::size_t close_all_sessions() override { return host::close_all_sessions(); }

    std::vector<host::SessionView> session_views() override { return host::session_views(); }
    void set_session_permissions(std::uint64_t id, host::PermissionSet permissions) override {
        host::set_session_permissions(id, permissions);
    }
    void disconnect_session(std::uint64_t id) override { host::disconnect_session(id); }
    void ask_viewer_to_switch(std::uint64_t id) override { host::ask_viewer_to_switch(id); }
    bool control_paused() override { return host::control_paused(); }
    void set_control_paused(bool paused) override { host::set_control_paused(paused); }
    void set_full_view(bool on) override {
        common::HostSettings settings = common::load_host_settings();
        settings.full_view = on;
        (void)common::save_host_settings(settings);
        host::reload_privacy_settings();
        host::print_status_line(on ? "Viewers now see everything (full control)."
                                   : "Safe view: Quorvane and private apps are hidden from viewers.");
    }

    host::PasswordPolicy password_policy() override { return host::password_policy(); }
    std::optional<std::string> renew_access_code() override { return host::renew_access_code(); }

    std::vector<host::MonitorInfo> list_monitors() override { return host::list_monitors(); }
    std::uint64_t current_monitor_index() override { return host::current_monitor_index(); }
    bool monitor_open_to_viewers(std::uint64_t index) override { return host::monitor_open_to_viewers(index); }
    // The open screens stay at least one; all of them are stored as the empty list. When the captured screen
    // is closed the first open one is captured instead.
    void offered_screens(std::uint64_t index, bool open) override {
        const std::vector<host::MonitorInfo> monitors = host::list_monitors();
        common::HostSettings settings = common::load_host_settings();
        std::vector<std::uint64_t> chosen;
        for (const host::MonitorInfo& m : monitors) {
            const bool listed = settings.viewer_screens.empty() ||
                                std::find(settings.viewer_screens.begin(), settings.viewer_screens.end(), m.id) !=
                                    settings.viewer_screens.end();
            if (listed && m.id != index) chosen.push_back(m.id);
        }
        if (open && index < monitors.size()) chosen.push_back(index);
        std::sort(chosen.begin(), chosen.end());
        if (chosen.empty()) return;
        settings.viewer_screens = chosen.size() == monitors.size() ? std::vector<std::uint64_t>{} : chosen;
        (void)common::save_host_settings(settings);
        const std::uint64_t current = host::current_monitor_index();
        if (std::find(chosen.begin(), chosen.end(), current) == chosen.end()) {
            (void)host::select_monitor(chosen.front());
        } else {
            // The sessions send their viewers the new list.
            host::monitor_changed().modify([](std::uint64_t& count) { ++count; });
        }
    }
    void select_monitor(std::uint64_t index) override { (void)host::select_monitor(index); }
    // The capture side does not hand out its newest picture yet.
    std::optional<ScreenPreview> shared_screen_preview(std::uint32_t) override { return std::nullopt; }

    std::vector<TrustedDeviceRow> trusted_devices() override { return trusted_devices_for_ui(); }
    std::vector<BlockedDeviceRow> blocked_devices() override { return blocked_devices_for_ui(); }
    bool forget_trusted_device(std::string_view hash) override { return app::forget_trusted_device(hash); }
    bool mark_own_device(std::string_view hash, bool own) override { return app::mark_own_device(hash, own); }
    bool block_trusted_device(std::string_view hash) override { return app::block_trusted_device(hash); }
    bool unblock_device(std::string_view handle) override { return app::unblock_device(handle); }
    std::size_t forget_trusted_devices() override { return host::forget_trusted_devices(); }
    std::vector<host::RecentSession> recent_sessions() override { return host::recent_sessions_for_ui(); }
    void clear_recent_sessions() override { host::clear_recent_sessions(); }

private:
    std::shared_ptr<host::PendingQueue> questions_;
};

}  // namespace

std::unique_ptr<AppHost> make_embedded_app_host(std::shared_ptr<host::PendingQueue> questions) {
    return std::make_unique<EmbeddedAppHost>(std::move(questions));
}

}  // namespace qv::app
