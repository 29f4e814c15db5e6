#include "app/pages/pages.hpp"

#include <imgui.h>

#include "app/gui/look.hpp"

namespace qv::app {

void settings_page(SettingsState&) { gui::page_header("Settings", "How this computer is reached, and by whom."); }

}  // namespace qv::app
