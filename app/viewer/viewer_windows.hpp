// The viewer's frame function: while a viewer session is open the app draws it instead of its pages. Takes
// the session's one-shot events, keeps the remote picture as a texture, draws the toolbar (or the button that
// brings it back), the banner, the panels and the remote screen area, and closes the slot when the session
// is over.
#pragma once

#include <optional>
#include <string>

#include "app/gui/ui_context.hpp"
#include "app/gui/ui_record.hpp"
#include "app/viewer/viewer_state.hpp"

namespace qv::app {

void show_viewer_windows(ViewerWindowState& app, gui::UiContext& ui);

// Replaces the screen texture by the picture: in place when the sizes are equal, else a new texture. A
// picture beyond the largest texture is not uploaded and the previous one stays. True when uploaded.
bool update_screen_texture(ViewerWindowState& app, gui::UiContext& ui, const ViewerImage& picture);

// The banner's text and accent, when one is shown.
struct Banner {
    std::string text;
    gui::Rgba accent;
};
std::optional<Banner> banner_for(bool control, const std::optional<std::string>& notice);

}  // namespace qv::app
