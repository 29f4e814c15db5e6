// The app's small actions that the navigation, the home card, the dialogs and the pages call: opening the
// Settings page with its fields read from the stored settings, restarting the app, opening a web or mail
// address, and showing the folder of a received file. Each runs on the GUI thread and returns at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/gui/window.hpp"
#include "app/shell/desktop_app.hpp"
#include "platform/autostart.hpp"
#include "platform/openers.hpp"
#include "platform/restart.hpp"

namespace qv::app {

// Fills the Settings page's fields from rendezvous.json, the start-at-log-in entry (off without a store)
// and the private-apps list, and shows that page at `tab`; edits not saved are dropped.
void open_settings_page(DesktopApp& app, std::uint8_t tab, platform::AutostartStore* autostart);

// Starts this program again; only once the new process runs does this one close its window, so that it
// ends through the orderly exit. When the start fails the app stays and says why in a toast. False then.
bool restart_app(DesktopApp& app, platform::SelfRestarter& restarter, gui::WindowCommands& window);

// Hands a web or mail address to the desktop; a failure is ignored.
void open_url(platform::UrlOpener& opener, std::string_view address);

// Shows the folder that holds the file at `path` in the file manager: only an absolute path, whose parent
// folder is passed as one argument; anything else does nothing, as does a failure.
void show_file_folder(platform::FolderOpener& opener, std::string_view path);

}  // namespace qv::app
