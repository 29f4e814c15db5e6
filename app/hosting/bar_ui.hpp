// The session bar's drawing: one frame of a `BarState`, returning the commands chosen in it. Besides the
// state it keeps only the bar mode and what it last asked of its window, and it sizes and places its own
// frameless window through `BarWindowCommands`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/gui/ui_context.hpp"
#include "app/gui/ui_record.hpp"
#include "app/hosting/bar_state.hpp"

namespace qv::app {

// What the bar asks of the native window it is drawn in, in points.
class BarWindowCommands {
public:
    virtual ~BarWindowCommands() = default;
    virtual void set_inner_size(float width, float height) = 0;
    virtual void set_outer_position(float x, float y) = 0;
    // The window follows the pointer until the button is released.
    virtual void start_move() = 0;
    // Where in the toolkit's display the bar is drawn; none: all of it (the bar's own native window).
    virtual std::optional<gui::Rect> drawing_area() const { return std::nullopt; }
};

enum class BarMode : std::uint8_t { Collapsed = 0, Bar = 1, Details = 2 };
BarMode bar_mode();
void set_bar_mode(BarMode mode);

// Forgets the size and the screen the bar last used, so that the next frame sends both again.
void clear_bar_window_memory();

// The inner size of the bar's window for a mode and a state.
std::pair<float, float> bar_window_size(BarMode mode, const BarState& state);
// "{m}:{ss}" below an hour, else "{h}:{mm}:{ss}".
std::string bar_elapsed_text(std::uint64_t seconds);
// done × 100 / total in whole numbers, 0 when total is 0; computed without overflow (above 100 when done
// exceeds total, saturated at the largest 64-bit value).
std::uint64_t bar_transfer_percent(std::uint64_t done, std::uint64_t total);

std::vector<BarCommand> bar_ui(gui::UiContext& ui, BarWindowCommands& window, const BarState& state);

}  // namespace qv::app
