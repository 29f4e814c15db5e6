// The records of the pages beside home: the first-run welcome, Access keys, Settings and History, and the
// shared record of the relay service's notices. Each page draws from
// and changes only its own record.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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

}  // namespace qv::app
