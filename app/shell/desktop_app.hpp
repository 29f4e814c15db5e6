// The main window's whole state, made of each part's own record: the viewer's (connect form, recent
// computers, the viewer-session slot), the home page's, the other pages', and the window's own below. Lives
// on the GUI thread; the shared members are the only state other threads see.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/gui/ui_context.hpp"
#include "app/net/connection.hpp"
#include "app/net/update.hpp"
#include "app/net/update_install.hpp"
#include "app/pages/home_state.hpp"
#include "app/pages/page_states.hpp"
#include "app/viewer/viewer_state.hpp"

namespace qv::app {

enum Page : std::uint8_t { kHomePage = 0, kDevicesPage = 1, kHistoryPage = 2, kAccessKeysPage = 3, kSettingsPage = 4 };

// The window's navigation, closing, capture and question state.
struct WindowState {
    std::uint8_t page = kHomePage;
    bool close_dialog_open = false;
    bool close_confirmed = false;
    bool capture_hidden = false;
    std::uint64_t seen_request_counter = 0;
    std::optional<std::pair<std::string, std::string>> own_device_prompt;
    std::optional<std::string> dismissed_update;
    std::optional<Clock::time_point> auto_install_since;
    bool away_notices_done = false;
    std::vector<common::Json> away_notices_shown;  // the notices dialog's, until it is answered
    std::optional<gui::Texture> logo_texture;
    std::optional<gui::Texture> preview_texture;
};

struct DesktopApp : ViewerWindowState, HomeState, SettingsState, HistoryState, WindowState {
    DesktopApp();

    std::optional<WelcomeState> welcome;
    AccessKeysState access_keys;
    std::shared_ptr<UpdateState> update_state = std::make_shared<UpdateState>();
    std::shared_ptr<InstallProgress> install_state = std::make_shared<InstallProgress>();
    std::shared_ptr<NoticesState> notices = std::make_shared<NoticesState>();
    // The relay service, the window's wake-up and the address opener, as the pages and their threads use them.
    PageServices services = PageServices::real();

    // Starts a connection thread; tests put in one of their own.
    std::function<std::unique_ptr<ViewerSession>(ConnectRequest)> open_connection;
};

}  // namespace qv::app
