// The home page's this-computer card over the embedded host: what the card shows is read from the host for
// the frame (the screen list at most every 3 s, the preview picture at most every 0.9 s while viewers are
// connected), and what the person asked for is carried out on the host, the window and the desktop.
#pragma once

#include <chrono>

#include "app/gui/ui_context.hpp"
#include "app/gui/window.hpp"
#include "app/pages/this_computer_card.hpp"
#include "app/shell/app_host.hpp"
#include "app/shell/desktop_app.hpp"

namespace qv::app {

struct FrameSeams;

// The screen list again when it is older than 3 s or its time was cleared, and the preview again when it is
// older than 0.9 s; with no session the preview's texture is freed, so a next session starts without an old
// picture. A returned picture of the same size updates the texture in place.
void refresh_this_computer(DesktopApp& app, gui::UiContext& ui, AppHost& host, Clock::time_point now);

ThisComputerView this_computer_view(DesktopApp& app, AppHost& host, const host::HostStatus& status,
                                    const FrameSeams* seams = nullptr);

// Carries out one frame's asks of the card.
void apply_this_computer(DesktopApp& app, const ThisComputerActions& actions, AppHost& host,
                         gui::WindowCommands* window, const FrameSeams* seams);

// Refresh, draw, apply: the card's whole frame.
void this_computer_section(DesktopApp& app, gui::UiContext& ui, AppHost& host, const host::HostStatus& status,
                           gui::WindowCommands* window, const FrameSeams* seams);

}  // namespace qv::app
