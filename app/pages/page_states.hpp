// The records of the pages beside home: the first-run welcome, Access keys, Settings and History, and the
// shared records of the update check, the installer and the relay service's notices. Each page draws from
// and changes only its own record.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/net/update_install.hpp"

namespace qv::app {

struct WelcomeState {
    std::uint32_t step = 0;
    std::uint64_t computers = 0;
    std::string email;
    std::string code;
    std::string key;
    std::optional<std::string> message;
    bool expects_key = false;
};

// What the welcome page asked for in one frame.
enum class WelcomeOutcome { Nothing, UseKey, Done };
struct WelcomeResult {
    WelcomeOutcome outcome = WelcomeOutcome::Nothing;
    std::string key;
};

struct AccessKeysState {
    std::optional<std::string> message;
    std::uint64_t armed_delete = 0;
    bool loaded = false;
};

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

// The relay service's notices as the navigation's badge and the away dialog read them.
struct NoticesState {
    std::mutex mutex;
    std::uint64_t unseen = 0;
    bool loaded = false;
};

// A found update (none until the update check finds one) and the installer's progress: the update module's
// records.
using InstallState = InstallProgress;

}  // namespace qv::app
