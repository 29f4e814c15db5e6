// The main window's frame: connecting back after a switch of sides, capture hiding, the session bar, held-back
// closing, the host's questions, then the viewer, the first-run welcome or the pages; the background colour;
// and the raw-input filter that keeps input the host injects for a remote viewer away from this window.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "app/gui/input_events.hpp"
#include "app/gui/ui_context.hpp"
#include "app/gui/window.hpp"
#include "app/shell/app_host.hpp"
#include "app/shell/desktop_app.hpp"
#include "app/shell/settings_actions.hpp"
#include "common/config.hpp"
#include "platform/autostart.hpp"
#include "platform/capture_hider.hpp"
#include "platform/openers.hpp"
#include "platform/restart.hpp"

namespace qv::app {

inline constexpr std::chrono::milliseconds kIdleRepaint{500};
inline constexpr std::chrono::milliseconds kQuestionRepaint{250};
inline constexpr std::chrono::milliseconds kWelcomeRepaint{200};
inline constexpr std::chrono::milliseconds kCountdownRepaint{500};
inline constexpr float kNarrowWindow = 860;

// Trimmed, at least 16 characters, all hexadecimal digits.
bool has_access_key(std::string_view text);

// The first-run welcome shows when it was never finished, the relay is used and no access key is saved.
bool welcome_shown(const common::HostSettings& settings, const common::RvConfig& relay);

// A computer ID as a switch-back target: 9 ASCII digits among its characters and neither ':' nor '.'.
bool is_computer_id_text(std::string_view target);

// The window's side effects the frame asks for beyond drawing: the window's own capture hiding and the
// session bar's content. Empty ones do nothing.
struct FrameSeams {
    // Sets or clears this window's exclusion from screen capture.
    platform::CaptureHider* capture_hider = nullptr;
    // The session bar, drawn inside the main window while the host has sessions.
    std::function<void(gui::UiContext&)> session_bar;
    // Forgets the bar's remembered size and place (no sessions any more).
    std::function<void()> forget_bar_place;
    // Marks the welcome finished in settings.json.
    std::function<void()> mark_welcome_done;
    // Stores an access key from the welcome in rendezvous.json with the relay on.
    std::function<void(const std::string&)> use_access_key;
    // settings.json's highest notice id already offered after an absence, and raising it.
    std::function<std::uint64_t()> notices_shown_upto;
    std::function<void(std::uint64_t)> raise_notices_shown_upto;
    // The desktop's openers, the app's own restart and the start-at-log-in entry.
    platform::UrlOpener* url_opener = nullptr;
    platform::FolderOpener* folder_opener = nullptr;
    platform::SelfRestarter* restarter = nullptr;
    platform::AutostartStore* autostart = nullptr;
    // A session's start (Unix seconds) in the app's lists' short local form.
    std::function<std::string(std::uint64_t)> time_label;
    // Hands the found update to a new installation thread.
    std::function<void(const UpdateInfo&)> start_update_install;
    // Marks a trusted device (by its id) as one's own or not; true when it was found.
    std::function<bool(std::string_view id, bool own)> mark_own_device;
};

// What the pages frame hands the navigation and the pages beside the app's record.
struct PageEdge {
    AppHost* host = nullptr;
    gui::WindowCommands* window = nullptr;
    const FrameSeams* seams = nullptr;
};

// The Settings page's share of the seams: the log-in start, the openers and the restart.
SettingsSeams settings_seams(DesktopApp& app, const PageEdge& edge);

// The stored forms of the seams above, as the program uses them.
void save_welcome_access_key(const std::string& key);
std::uint64_t stored_notices_shown_upto();
void raise_stored_notices_shown_upto(std::uint64_t id);

void app_update(DesktopApp& app, gui::UiContext& ui, gui::WindowCommands& window, AppHost& host,
                const FrameSeams& seams = {});

std::array<float, 4> app_clear_color();

// Whether one raw event reaches the window: while the host has sessions and the app is not viewing this same
// computer, clicks, wheel steps and touches are dropped while the host injected pointer input recently, and
// keys, text and clipboard commands while it injected key input recently.
bool app_raw_input_hook(const DesktopApp& app, AppHost& host, const gui::UiEvent& event);

// The viewer shows this same computer: its own ID, or an address beginning "127." or "localhost".
bool viewing_this_computer(const DesktopApp& app, std::string_view own_id);

// The page area's two home columns from this width on.
inline constexpr float kTwoHomeColumns = 720;

}  // namespace qv::app
