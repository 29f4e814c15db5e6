/*
 * Connects the settings page with the host, the settings file and the system. settings_frame runs
 * once per frame: it loads the edit fields on the first frame of a visit, builds a read-only view,
 * draws the page and applies the actions it returns. Text being edited lives in app until a save
 * action passes it to the host. Failed saves are reported in a toast.
 */
#include "app/shell/settings_actions.hpp"

#include <filesystem>

#include "app/gui/build_info.hpp"
#include "app/viewer/session_slot.hpp"
#include "common/config.hpp"
#include "common/text.hpp"

namespace qv::app {

namespace {

// How long the list of open apps is reused before the host is asked again.
constexpr auto kOpenAppsLife = std::chrono::seconds(2);

void could_not_save(DesktopApp& app, const common::Error& error) {
    show_toast(app, "Could not save: " + error.full_text());
}

// Changes one key of settings.json; a failed save says so.
template <class Change>
void change_settings(DesktopApp& app, Change change) {
    // The file is loaded right before the change, so the other settings are written back with
    // their stored values.
    common::HostSettings settings = common::load_host_settings();
    change(settings);
    if (auto saved = common::save_host_settings(settings); !saved) could_not_save(app, saved.error());
}

}  // namespace

// {"mail", "bank"} gives "mail, bank"; an empty list gives an empty text.
std::string join_private_apps(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) {
        if (!out.empty()) out += ", ";
        out += w;
    }
    return out;
}

// Fills the edit fields from what is stored, discarding anything typed but not saved. Without an
// autostart store the switch shows off.
void open_settings_page(DesktopApp& app, AppHost& host, const SettingsSeams& seams, std::uint8_t tab) {
    const common::RvConfig relay = common::load_relay_config();
    app.server_text = relay.server;
    app.web_url_text = relay.web_url;
    app.access_key_text = relay.register_key;
    app.reachable = !relay.no_server;
    app.autostart = seams.autostart != nullptr && seams.autostart->query();
    app.private_apps_text = join_private_apps(host.effective_private_apps());
    app.settings_tab = tab;
    app.page = kSettingsPage;
}

// Gathers what the page shows but does not edit in place. It is built again for each frame, so a
// saved change appears without further notice.
SettingsView settings_view(AppHost& host, const host::HostStatus& status) {
    SettingsView view;
    view.password_from_env = status.password_from_env;
    view.trusted_devices = status.trusted;
    view.password_policy = static_cast<std::uint8_t>(host.password_policy());
    view.full_view = host.full_view();
    const common::HostSettings settings = common::load_host_settings();
    // The file stores these three as negatives, so the view turns them round: direct_off false
    // shows as allowed.
    view.direct_allowed = !settings.direct_off;
    view.update_check = !settings.no_update_check;
    view.auto_update = !settings.no_auto_update;
    view.received_files_dir = host.received_files_dir();
    view.online = status.online;
    view.relay_server = status.relay_server;
    view.relay_error = status.relay_error;
    view.update_host = std::string(update_server_name());
    view.product_url = std::string(product_page_address());
    view.source_url = std::string(source_repository_address());
    view.security_contact = std::string(security_contact());
    return view;
}

// app.autostart follows only after the store has accepted the change; a failure leaves it as it
// was and says why.
void set_autostart(DesktopApp& app, platform::AutostartStore* store, bool on) {
    if (store == nullptr) {
        show_toast(app, "Could not change: no autostart folder");
        return;
    }
    auto changed = on ? store->add() : store->remove();
    if (!changed) {
        show_toast(app, "Could not change: " + std::string(common::trim_ascii_space(changed.error().full_text())));
        return;
    }
    app.autostart = on;
}

// Carries out one action from the page. Where a save can fail, saved_or_say shows the error and
// returns false, and the cases with follow-up steps stop there, so no success message follows a
// failed save.
void apply_settings_action(DesktopApp& app, AppHost& host, gui::UiContext& ui, const SettingsSeams& seams,
                           const SettingsAction& action) {
    const auto saved_or_say = [&](const common::Expected<void>& result) {
        if (!result) could_not_save(app, result.error());
        return static_cast<bool>(result);
    };
    switch (action.request) {
    case SettingsRequest::PasswordPolicy:
        saved_or_say(host.set_password_policy(action.index));
        return;
    case SettingsRequest::NewPasswordNow:
        if (host.new_access_code_now()) {
            // The new password is shown at once.
            app.show_password = true;
            show_toast(app, "New password created");
        }
        return;
    case SettingsRequest::OpenDevices:
        app.page = kDevicesPage;
        return;
    case SettingsRequest::FullView:
        saved_or_say(host.set_full_view(action.on));
        return;
    case SettingsRequest::AppSwitched:
        // The app is made private first, and only then is the full view turned off.
        if (!saved_or_say(host.set_app_private(action.text, action.on))) return;
        // Blacking out an app switches viewers to the safe view.
        if (action.on && host.full_view() && !saved_or_say(host.set_full_view(false))) return;
        // Read back from the host, so the field shows the list in effect.
        app.private_apps_text = join_private_apps(host.effective_private_apps());
        // Drops the cached list, whose private marks are now out of date, so that it is not shown
        // for the rest of its two seconds.
        app.open_apps.reset();
        show_toast(app, action.on ? action.text + " is hidden from viewers" : "Viewers see " + action.text);
        return;
    case SettingsRequest::SavePrivateApps:
        if (!saved_or_say(host.set_private_apps(action.pieces))) return;
        app.private_apps_text = join_private_apps(host.effective_private_apps());
        app.open_apps.reset();
        show_toast(app, "Private apps saved");
        return;
    case SettingsRequest::DirectAllowed:
        saved_or_say(host.set_direct_allowed(action.on));
        return;
    case SettingsRequest::LanAllowed:
        if (!saved_or_say(host.set_lan_allowed(action.on))) return;
        app.lan_on = action.on;
        // Flips with each saved change: switching once asks for a restart, and switching back
        // withdraws it.
        app.restart_needed = !app.restart_needed;
        return;
    case SettingsRequest::RestartNow:
        if (seams.restart_app) seams.restart_app();
        return;
    case SettingsRequest::Autostart:
        set_autostart(app, seams.autostart, action.on);
        return;
    case SettingsRequest::UpdateCheck:
        change_settings(app, [&](common::HostSettings& s) { s.no_update_check = !action.on; });
        return;
    case SettingsRequest::AutoUpdate:
        change_settings(app, [&](common::HostSettings& s) { s.no_auto_update = !action.on; });
        return;
    case SettingsRequest::OpenReceivedFiles: {
        const std::filesystem::path folder = host.received_files_dir();
        std::error_code ignored;
        // The folder may not exist yet. An error here is ignored and opening is tried all the
        // same.
        std::filesystem::create_directories(folder, ignored);
        if (seams.folders != nullptr) (void)seams.folders->open_folder(folder);
        return;
    }
    case SettingsRequest::OpenLink:
        if (seams.urls != nullptr) (void)seams.urls->open_url(action.text);
        return;
    case SettingsRequest::SaveServer:
        // Saves the four fields together as they stand in app.
        if (saved_or_say(host.save_relay_settings(app.server_text, app.web_url_text, app.access_key_text, app.reachable))) {
            show_toast(app, "Server settings saved");
        }
        return;
    case SettingsRequest::OpenAccessKeys:
        app.access_keys.message.reset();
        app.page = kAccessKeysPage;
        return;
    case SettingsRequest::SignInWithEmail:
        // Starts the welcome with a fresh state, replacing any earlier one.
        app.welcome.emplace();
        return;
    case SettingsRequest::CopyAccessKey:
        ui.set_clipboard(action.text);
        show_toast(app, "Access key copied");
        return;
    }
}

void settings_frame(DesktopApp& app, gui::UiContext& ui, AppHost& host, const host::HostStatus& status,
                    const SettingsSeams& seams) {
    // Loads once per visit, because loading in every frame would overwrite what is being typed.
    // The current tab is passed along so that it stays chosen.
    if (!app.settings_open) open_settings_page(app, host, seams, app.settings_tab);
    app.settings_open = true;
    // Only tab 2 needs the open apps, so the host is not asked for them on other tabs.
    if (std::min<std::uint8_t>(app.settings_tab, 4) == 2) {
        const auto now = std::chrono::steady_clock::now();
        if (!app.open_apps || now - app.open_apps->taken > kOpenAppsLife) {
            OpenAppsRows rows;
            rows.taken = now;
            for (AppWindowRow& row : host.open_app_windows()) rows.rows.emplace_back(std::move(row.name), row.is_private);
            app.open_apps = std::move(rows);
        }
    }
    const SettingsView view = settings_view(host, status);
    // The page returns its actions after drawing with the view above, so their effect on the view
    // shows in the next frame.
    for (const SettingsAction& action : settings_page(ui, app, view)) apply_settings_action(app, host, ui, seams, action);
}

}  // namespace qv::app
