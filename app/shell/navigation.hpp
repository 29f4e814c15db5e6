// The navigation panel at the window's left, the page router that fills the page area with the chosen page,
// the home page's two cards side by side or one at a time, and the welcome's column.
#pragma once

#include <cstdint>

#include "app/gui/ui_context.hpp"
#include "app/pages/page_states.hpp"
#include "app/shell/app_host.hpp"
#include "app/shell/desktop_app.hpp"
#include "app/shell/settings_actions.hpp"
#include "host/status/status.hpp"

namespace qv::app {

inline constexpr float kNavWidth = 212;
inline constexpr float kNarrowNavWidth = 64;

struct PageEdge;

struct NavEntry {
    std::uint8_t page;
    const char* label;
    const char* glyph;
    std::uint64_t badge;
};

// The entries in page order with their badges; Access keys only with an access key.
std::vector<NavEntry> navigation_entries(std::uint64_t trusted_devices, std::uint64_t unseen_notices,
                                         bool has_access_key);

void navigation_panel(DesktopApp& app, bool narrow, std::uint64_t trusted_devices, bool has_access_key,
                      gui::UiContext& ui, const host::HostStatus& status, const PageEdge* edge = nullptr);

void page_router(DesktopApp& app, gui::UiContext& ui, const host::HostStatus& status, const PageEdge* edge = nullptr);

// Opens the Access keys page as every way there does: its passing results cleared, the keys reloaded and the
// notices fetched again.
void open_access_keys_page(DesktopApp& app);

void welcome_layout(gui::UiContext& ui, DesktopApp& app, bool request_running, WelcomeResult& result,
                    const SignInIdentity& identity);

}  // namespace qv::app
