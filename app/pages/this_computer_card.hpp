// The home page's card "This computer": the embedded host's ID and password, whether it can be reached, the
// invite link for browsers, what viewers see, who is connected with their permissions, the screens viewers
// may switch to and a small picture of what they see. It draws from the frame's copy of the host's records
// and the home page's own state, and returns what the person asked for; the shell calls the host.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/gui/ui_context.hpp"
#include "app/pages/home_state.hpp"
#include "host/auth/auth.hpp"
#include "host/sessions/sessions.hpp"
#include "host/status/status.hpp"
#include "host/video/monitors.hpp"

namespace qv::app {

inline constexpr std::chrono::milliseconds kCopiedFeedback{1600};
inline constexpr std::chrono::seconds kMonitorListAge{3};
inline constexpr std::chrono::milliseconds kPreviewRefresh{900};
inline constexpr std::uint32_t kPreviewMaxWidth = 280;

// What the card shows, copied for one frame.
struct ThisComputerView {
    host::HostStatus status;
    std::optional<std::string> host_error;
    host::PasswordPolicy policy = host::PasswordPolicy::Start;
    std::vector<host::SessionView> sessions;
    bool control_paused = false;
    bool full_view = false;
    std::uint64_t current_monitor = 0;
    std::vector<bool> monitor_open;  // by position in the home state's monitor list
    // A session's start (Unix seconds) as the card shows it.
    std::function<std::string(std::uint64_t)> time_label;
};

// What the person asked for in one frame.
struct ThisComputerActions {
    std::optional<std::string> toast;
    std::optional<std::pair<std::uint64_t, host::PermissionSet>> permissions;
    std::optional<std::uint64_t> disconnect;
    std::optional<std::uint64_t> switch_sides;
    std::optional<bool> control_paused;
    std::optional<bool> full_view;
    std::optional<std::pair<std::uint64_t, bool>> offer_screen;
    std::optional<std::uint64_t> show_monitor;
    std::optional<std::string> show_folder_of;  // a received file's full path
    bool renew_password = false;
    bool open_server_settings = false;
    bool restart = false;
    bool sign_in = false;
};

// The web address without its trailing "/", "/#id=", the ID, "&pw=" and the password with every byte but
// ASCII letters, digits and "-" written as "%" and two upper-case hexadecimal digits.
std::string invite_link(std::string_view web_url, std::string_view id, std::string_view password);
// The link as the card shows it: without "https://" and with the password as "•••".
std::string invite_link_shown(std::string_view web_url, std::string_view id);
// A relay error that is a refused registration: at least 21 bytes, beginning "registration rejected".
bool registration_rejected(const std::optional<std::string>& relay_error);
// "app · since 14:05 · direct · allowed once".
std::string session_detail(const host::SessionView& session, const std::function<std::string(std::uint64_t)>& time_label);
// "DP-1 · 1920×1080 · primary"; the name left out when it begins "Screen ".
std::string monitor_detail(const host::MonitorInfo& monitor);

ThisComputerActions this_computer_card(HomeState& home, const std::optional<gui::Texture>& preview,
                                       const ThisComputerView& view, gui::UiContext& ui,
                                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace qv::app
