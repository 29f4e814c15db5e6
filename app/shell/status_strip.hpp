// The small pieces of the main window's frame: the navigation's header (logo, name, version), the
// reachability badge with the toast under it, the footer that repeats the host's latest event, and the update
// bar with the installation's progress.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/gui/look.hpp"
#include "app/gui/ui_context.hpp"
#include "app/net/update_install.hpp"
#include "app/shell/desktop_app.hpp"
#include "app/gui/build_info.hpp"
#include "app/shell/auto_install.hpp"
#include "host/status/status.hpp"

namespace qv::app {

inline constexpr std::chrono::seconds kToastTime{4};

// Decodes the built-in icon into the texture "logo", once.
void load_logo_texture(DesktopApp& app, gui::UiContext& ui);

// The logo and, in the wide navigation, "Quorvane" over "version …".
void navigation_header(DesktopApp& app, gui::UiContext& ui, bool narrow);

struct Reachability {
    std::string word;
    std::string detail;
    gui::Rgba colour;
};
Reachability reachability_of(const host::HostStatus& status);

// The badge (a click: true, the Settings page's Server tab is to open) and, in the wide navigation, the
// toast for 4 s after it was set.
bool reachability_status(DesktopApp& app, gui::UiContext& ui, const host::HostStatus& status, bool narrow);

// "HH:MM  text" of the newest event, or "Keep Quorvane open to allow remote access.".
std::string footer_text(const host::HostStatus& status);
void status_footer(const host::HostStatus& status, float width);

// The update bar's status text for the offer and the installation's step.
std::string install_progress(const UpdateInfo& offer, const InstallStep& step,
                             std::optional<Clock::time_point> auto_install_since, Clock::time_point now);

enum class UpdateBarAsk { Nothing, SetAside, Download, UpdateNow };
// The bar's frame and controls, in the bar's colour; what was clicked.
UpdateBarAsk update_bar(gui::Rgba colour, const UpdateInfo& offer, const InstallStep& step,
                        std::optional<Clock::time_point> auto_install_since, Clock::time_point now);

// The colour of the bar: red for a security update, else the accent.
gui::Rgba update_bar_colour(const UpdateInfo& offer);

class AppHost;
struct FrameSeams;
// The found update at the top of the page column (unless its version was set aside and nothing is being
// installed), and its automatic install once nothing held it back for 30 s: an installer, automatic updates
// allowed, nothing being installed, no session and no question.
void update_bar_panel(DesktopApp& app, gui::UiContext& ui, AppHost& host, const FrameSeams& seams);

}  // namespace qv::app
