/*
 * Turns a click into a change of the DesktopApp record or a call on a platform interface passed
 * in. The record is shared with app_update, which draws the result in its next frame.
 */
#include "app/shell/app_actions.hpp"

#include <filesystem>
#include <string>

#include "app/viewer/session_slot.hpp"
#include "common/config.hpp"
#include "host/privacy/privacy.hpp"

namespace qv::app {

void open_settings_page(DesktopApp& app, std::uint8_t tab, platform::AutostartStore* autostart) {
    const common::RvConfig relay = common::load_relay_config();
    app.server_text = relay.server;
    app.web_url_text = relay.web_url;
    app.access_key_text = relay.register_key;
    app.reachable = !relay.no_server;
    app.autostart = autostart != nullptr && autostart->query();
    // Two names "a" and "b" become "a, b"; no names leave the field empty.
    std::string apps;
    for (const std::string& name : host::effective_private_apps()) {
        if (!apps.empty()) apps += ", ";
        apps += name;
    }
    app.private_apps_text = std::move(apps);
    app.settings_tab = tab;
    app.page = kSettingsPage;
}

bool restart_app(DesktopApp& app, platform::SelfRestarter& restarter, gui::WindowCommands& window) {
    const common::Expected<void> started = restarter.restart_self();
    if (!started) {
        show_toast(app, "Could not restart: " + started.error().full_text());
        return false;
    }
    // app_update cancels an unconfirmed close while the host is online, which would leave the old
    // process beside the new one.
    app.close_confirmed = true;
    app.close_dialog_open = false;
    window.close();
    return true;
}

void open_url(platform::UrlOpener& opener, std::string_view address) { (void)opener.open_url(address); }

void show_file_folder(platform::FolderOpener& opener, std::string_view path) {
    const std::filesystem::path file(path);
    if (!file.is_absolute()) return;
    // Normalising first makes "/a/x/../b.txt" give "/a"; "/" is its own parent and opens nothing.
    const std::filesystem::path folder = file.lexically_normal().parent_path();
    if (folder.empty() || folder == file.lexically_normal()) return;
    (void)opener.open_folder(folder);
}

}  // namespace qv::app
