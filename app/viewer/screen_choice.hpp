// Choosing the remote screen: the miniature of the host's screens ("Choose a screen"), the request that a
// choice sends, and how the host's answers resolve it. The layout and the request rules are plain functions
// of the app's fields, so tests reach them without a window.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/gui/ui_context.hpp"
#include "app/gui/ui_record.hpp"
#include "app/net/viewer_shared.hpp"
#include "app/viewer/viewer_state.hpp"

namespace qv::app {

// A hostile screen list cannot make the chooser draw or compare without end.
inline constexpr std::size_t kMaxPickerScreens = 64;
inline constexpr float kPickerWidth = 480;
// Below this width beside the files panel the chooser takes the window's whole width.
inline constexpr float kPickerMinWindowWidth = 300;
inline constexpr float kPickerMaxHeight = 190;
inline constexpr auto kScreenRequestLimit = std::chrono::seconds(35);

// The miniature: every tile relative to the top-left corner of a row `row_width` wide, already scaled,
// centred and shrunk by 3 points per side. Computed in double, so no reported position or size overflows.
struct PickerLayout {
    double scale = 0;
    float height = 0;              // of the row
    std::vector<gui::Rect> tiles;  // one per screen (at most the first 64), in list order
    bool side_by_side = false;     // the reported positions were not used
};
PickerLayout picker_layout(const std::vector<RemoteMonitor>& screens, float row_width);

enum class ScreenState { Current, Pending, NotShared, AsksFirst, Switchable };
ScreenState screen_state(const RemoteMonitor& m, std::uint64_t current, bool control,
                         std::optional<std::uint64_t> pending);

// The chooser opens by itself once per session: with two or more screens and a picture on screen.
void open_picker_automatically(ViewerWindowState& app, std::size_t screen_count, bool have_picture);

// Resolves a pending request with this frame's taken events; without a request they are dropped.
void resolve_screen_request(ViewerWindowState& app, std::optional<std::uint64_t> refused, ShareAnswer answer,
                            std::uint64_t current, Clock::time_point now);

// A screen the user clicked: what to send, if anything ({"i":N,"t":"monitor"} or {"t":"share_screens"}).
std::optional<nlohmann::json> choose_screen(ViewerWindowState& app, std::uint64_t choice,
                                            const std::vector<RemoteMonitor>& screens, std::uint64_t current,
                                            bool control, Clock::time_point now);

// One frame of the picker's content; returns the screen clicked in this frame.
struct PickerInputs {
    const std::vector<RemoteMonitor>* screens = nullptr;
    std::uint64_t current = 0;
    bool control = true;
    std::optional<std::uint64_t> pending;
    std::optional<std::string> message;
    float width = kPickerWidth;  // of the content: less in a narrow window
};
std::optional<std::uint64_t> screen_picker(const PickerInputs& in, bool& picker_open);
void screen_request_note(std::uint64_t pending);

// The viewer window's screen-choice step: automatic opening, resolving, the window and the request. The
// window hangs at the top centre of `free` (the part of the viewer below its toolbar) and never leaves it:
// its content narrows and scrolls in a small window.
void show_screen_chooser(ViewerWindowState& app, gui::UiContext& ui, const ViewerSharedPtr& shared, const OutgoingPort* port,
                         const gui::Rect& free);

// A small turning arc, recorded as a "spinner".
void spinner(float radius = 7);

}  // namespace qv::app
