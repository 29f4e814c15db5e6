// The app's modal dialogs: the window over the whole main window that holds one dialog, the header every
// dialog starts with, and the row of answer buttons. Any page or the shell may open one in a frame; modals
// opened later in a frame lie above the earlier ones, and only the dialog's own buttons close one (a click
// beside it or the Escape key does nothing).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gui/look.hpp"

namespace qv::app::gui {

inline constexpr Rgba kModalBackdrop{0, 0, 0, 150};
inline constexpr float kModalMargin = 22;
inline constexpr float kModalRounding = 16;

// Draws `content` in a centred frame `width` wide (inside its margins) over a dark backdrop that takes every
// click beside the frame. `id` is the modal's fixed identity: the same id in the next frame is the same
// dialog. Call it in every frame in which the dialog shows.
void modal_window(std::string_view id, float width, const std::function<void()>& content);

// The header of a dialog: the glyph's badge in `colour`, and beside it the title (18 pt, strong) over the
// lines `lines` draws, 4 apart.
void dialog_body(std::string_view glyph, Rgba colour, std::string_view title, const std::function<void()>& lines);
// A line of a dialog's text column: default size, text colour, wrapped.
void dialog_line(std::string_view text);

struct DialogButton {
    Button button;
    std::string hover;
};

// One row 32 high across the available width: `right` laid out from the right edge (the first is the
// rightmost), `left` from the left edge. The index of the clicked button: right ones 0.., left ones after
// them (right.size() + i); none when nothing was clicked.
std::optional<std::size_t> dialog_buttons(const std::vector<DialogButton>& right,
                                          const std::vector<DialogButton>& left = {});

}  // namespace qv::app::gui
