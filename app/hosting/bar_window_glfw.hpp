// The bar process's drawing on its real window: `bar_ui` with window commands on the GLFW window whose
// context is current in the frame. GLFW 3.3 cannot hand a move to the window manager, so a move follows the
// pointer frame by frame until the button is released.
#pragma once

#include "app/hosting/session_bar.hpp"

namespace qv::app {

BarDraw glfw_bar_draw();

}  // namespace qv::app
