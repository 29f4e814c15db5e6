// The Settings page in the main window: filling its fields when it is opened, what it shows of the host and
// settings.json each frame, and carrying out what the person asked for on it, through the embedded host and
// the desktop's programs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/gui/ui_context.hpp"
#include "app/pages/settings_page.hpp"
#include "app/shell/app_host.hpp"
#include "app/shell/desktop_app.hpp"
#include "platform/autostart.hpp"
#include "platform/openers.hpp"

namespace qv::app {

// The desktop's side of the page; empty ones do nothing.
struct SettingsSeams {
    platform::AutostartStore* autostart = nullptr;
    platform::UrlOpener* urls = nullptr;
    platform::FolderOpener* folders = nullptr;
    // Starts the app again and ends this process.
    std::function<void()> restart_app;
};

std::string join_private_apps(const std::vector<std::string>& words);

// Fills the page's fields from rendezvous.json, the log-in start and the private-app words, and shows the
// page at `tab`; unsaved edits are replaced.
void open_settings_page(DesktopApp& app, AppHost& host, const SettingsSeams& seams, std::uint8_t tab);

// The host's status and settings.json as the page shows them this frame.
SettingsView settings_view(AppHost& host, const host::HostStatus& status);

// Turns the log-in start on or off; a failure shows "Could not change: {err}" and keeps the old state.
void set_autostart(DesktopApp& app, platform::AutostartStore* store, bool on);

void apply_settings_action(DesktopApp& app, AppHost& host, gui::UiContext& ui, const SettingsSeams& seams,
                           const SettingsAction& action);

// One frame of the page: fields filled on entry, the open-apps rows read again when older than 2 s, the
// page drawn and its requests carried out.
void settings_frame(DesktopApp& app, gui::UiContext& ui, AppHost& host, const host::HostStatus& status,
                    const SettingsSeams& seams);

}  // namespace qv::app
