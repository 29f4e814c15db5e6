// The remote screen area: the remote picture fitted to the space or at a fixed zoom, and, while the remote
// user allows control, the window's pointer, buttons, wheel, keys, text, modifiers and copy/cut/paste turned
// into input messages for the session. Never waits for the queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/gui/input_events.hpp"
#include "app/gui/look.hpp"
#include "app/gui/ui_context.hpp"
#include "app/viewer/viewer_state.hpp"
#include "common/wire.hpp"

namespace qv::app {

// What the viewer window copied for the area this frame.
struct ScreenInputs {
    const gui::Texture* picture = nullptr;
    std::uint32_t remote_width = 0;
    std::uint32_t remote_height = 0;
    bool remote_cursor = false;
    bool control = true;
    bool clipboard = true;
    bool finished = false;
    std::string status_text;
};

// Mapping of a window point into remote pixels through the picture rectangle; edges count as inside.
std::optional<std::pair<std::uint32_t, std::uint32_t>> map_to_remote(gui::Point p, const gui::Rect& picture,
                                                                     std::uint32_t remote_width,
                                                                     std::uint32_t remote_height);
// The scale that fits a picture into the available size, never below 0.1.
float fit_scale(float available_width, float available_height, float picture_width, float picture_height);
// Truncation toward zero with saturation; not a number gives 0.
std::uint32_t to_u32_saturating(float v);
std::int32_t to_i32_saturating(float v);

std::optional<common::KeyCode> named_key_code(gui::Key key);
std::optional<char32_t> character_key(gui::Key key);

void remote_screen_area(ViewerWindowState& app, gui::UiContext& ui, const ScreenInputs& in, const OutgoingPort* port,
                        const ViewerSharedPtr& shared);
void could_not_connect_page(const std::string& reason, ViewerWindowState& app, gui::UiContext& ui);
// Paints the picture at `zoom` (one picture pixel per physical pixel at 1.0) and reports its rectangle.
gui::Response paint_zoomed_screen(const gui::Texture& picture, float zoom, float pixels_per_point);

}  // namespace qv::app
