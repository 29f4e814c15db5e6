// The records of the pages beside home: the first-run welcome, Access keys, Settings and History (the relay
// service's notices: app/pages/notices.hpp). Each page draws from and changes only its own record.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/pages/access_keys.hpp"
#include "app/pages/notices.hpp"
#include "app/pages/sign_in.hpp"

namespace qv::app {

// The welcome's sign-in card and the Access keys page (app/pages/sign_in.hpp, access_keys.hpp).
using WelcomeState = SignInState;
using AccessKeysState = KeysPageState;

// The open applications the Privacy tab lists (name, blacked out) and when they were read.
struct OpenAppsRows {
    std::vector<std::pair<std::string, bool>> rows;
    std::chrono::steady_clock::time_point taken;
};

struct SettingsState {
    std::string server_text;
    std::string web_url_text;
    std::string access_key_text;
    bool reachable = true;
    bool show_access_key = false;
    bool lan_on = false;
    bool restart_needed = false;
    bool autostart = false;
    std::string private_apps_text;
    std::uint8_t settings_tab = 0;
    std::optional<OpenAppsRows> open_apps;  // none: read again
    bool settings_open = false;             // the page was shown last frame (its fields are filled)
};

struct HistoryState {
    bool show_full_addresses = false;
};

}  // namespace qv::app
