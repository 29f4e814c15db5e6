/*
 * Runs the this-computer card once per frame in a fixed order: refresh the cached screen list and
 * preview in DesktopApp, gather a view from the host, draw the card from it, then carry out what
 * the card returned. The view is read before the actions are applied, so their effect on the host
 * shows in a later frame. The seams and the window may be null, and each action that needs one
 * checks for it first.
 */
#include "app/shell/this_computer.hpp"

#include "app/shell/app_actions.hpp"
#include "app/shell/app_update.hpp"
#include "app/viewer/session_slot.hpp"

namespace qv::app {

void refresh_this_computer(DesktopApp& app, gui::UiContext& ui, AppHost& host, Clock::time_point now) {
    if (!app.monitors_at || now - *app.monitors_at > kMonitorListAge) {
        app.monitors = host.list_monitors();
        app.monitors_at = now;
    }
    if (host.session_count() == 0) {
        // Clearing the time along with the texture makes the next session fetch a picture at once.
        if (app.preview_texture) ui.free_texture(*app.preview_texture);
        app.preview_texture.reset();
        app.preview_at.reset();
        return;
    }
    if (app.preview_at && now - *app.preview_at <= kPreviewRefresh) return;
    // Set before the picture is checked, so a failed attempt also waits the full interval instead
    // of being repeated each frame.
    app.preview_at = now;
    const std::optional<ScreenPreview> picture = host.shared_screen_preview(kPreviewMaxWidth);
    // The buffer must hold exactly 4 bytes per pixel, for example 3686400 for 1280 by 720, because
    // the texture calls get only the sizes and the bytes. The product is taken in size_t so that
    // it does not wrap at 32 bits. On a mismatch the previous texture stays.
    if (!picture || picture->width == 0 || picture->height == 0 ||
        picture->rgba.size() != std::size_t{picture->width} * picture->height * 4) {
        return;
    }
    if (app.preview_texture && app.preview_texture->width == picture->width &&
        app.preview_texture->height == picture->height) {
        ui.update_texture(*app.preview_texture, picture->rgba);
        return;
    }
    // Reached for the first picture or a changed size; the old texture is freed before its handle
    // is overwritten.
    if (app.preview_texture) ui.free_texture(*app.preview_texture);
    app.preview_texture = ui.create_texture("preview", picture->width, picture->height, picture->rgba);
}

ThisComputerView this_computer_view(DesktopApp& app, AppHost& host, const host::HostStatus& status,
                                    const FrameSeams* seams) {
    ThisComputerView view;
    view.status = status;
    view.host_error = app.host_error->get();
    // With a host error or no id yet, the remaining fields keep their defaults and the host is not
    // asked further.
    if (view.host_error || status.id.empty()) return view;
    view.policy = host.password_policy();
    view.sessions = host.session_views();
    view.control_paused = host.control_paused();
    view.full_view = host.full_view();
    // The entries of monitor_open follow the order of app.monitors, so an index means the same
    // screen in both. With fewer than two screens the list stays empty.
    if (app.monitors.size() >= 2) {
        view.current_monitor = host.current_monitor_index();
        for (const host::MonitorInfo& m : app.monitors) view.monitor_open.push_back(host.monitor_open_to_viewers(m.id));
    }
    if (seams && seams->time_label) {
        view.time_label = seams->time_label;
    } else {
        // The fallback takes t as whole seconds since the system clock's epoch.
        view.time_label = [](std::uint64_t t) {
            return host::event_time_of(std::chrono::system_clock::time_point(std::chrono::seconds(t)));
        };
    }
    return view;
}

// The asks are independent, so several can be carried out in one call, in the order written here.
void apply_this_computer(DesktopApp& app, const ThisComputerActions& actions, AppHost& host,
                         gui::WindowCommands* window, const FrameSeams* seams) {
    if (actions.toast) show_toast(app, *actions.toast);
    if (actions.permissions) host.set_session_permissions(actions.permissions->first, actions.permissions->second);
    if (actions.disconnect) host.disconnect_session(*actions.disconnect);
    if (actions.switch_sides) host.ask_viewer_to_switch(*actions.switch_sides);
    if (actions.control_paused) host.set_control_paused(*actions.control_paused);
    if (actions.full_view) {
        if (auto saved = host.set_full_view(*actions.full_view); !saved) show_toast(app, "Could not save: " + saved.error().full_text());
    }
    if (actions.offer_screen) {
        if (auto saved = host.set_screen_offered(actions.offer_screen->first, actions.offer_screen->second); !saved) {
            show_toast(app, "Could not save: " + saved.error().full_text());
        }
    }
    if (actions.show_monitor) host.select_monitor(*actions.show_monitor);
    // The password is revealed and announced only if the host really made a new one.
    if (actions.renew_password && host.new_access_code_now()) {
        app.show_password = true;
        show_toast(app, "New password created");
    }
    if (actions.sign_in) app.welcome.emplace();
    if (actions.open_server_settings) open_settings_page(app, 0, seams ? seams->autostart : nullptr);
    if (actions.show_folder_of && seams && seams->folder_opener) {
        show_file_folder(*seams->folder_opener, *actions.show_folder_of);
    }
    if (actions.restart) {
        // Restarting needs both the restarter and the window; if either is missing, the person is
        // told so.
        if (seams && seams->restarter && window) {
            restart_app(app, *seams->restarter, *window);
        } else {
            show_toast(app, "Could not restart: not available here");
        }
    }
}

void this_computer_section(DesktopApp& app, gui::UiContext& ui, AppHost& host, const host::HostStatus& status,
                           gui::WindowCommands* window, const FrameSeams* seams) {
    const Clock::time_point now = Clock::now();
    refresh_this_computer(app, ui, host, now);
    const ThisComputerView view = this_computer_view(app, host, status, seams);
    const ThisComputerActions actions = this_computer_card(app, app.preview_texture, view, ui, now);
    apply_this_computer(app, actions, host, window, seams);
}

}  // namespace qv::app
