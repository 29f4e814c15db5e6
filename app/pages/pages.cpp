#include "app/pages/pages.hpp"

#include <imgui.h>

#include "app/gui/look.hpp"
#include "common/ids.hpp"

namespace qv::app {

void settings_page(SettingsState&) { gui::page_header("Settings", "How this computer is reached, and by whom."); }

void this_computer_card(const ThisComputerView& view) {
    gui::home_label("This computer");
    if (view.host_error) {
        ImGui::Dummy(ImVec2(0, 8));
        gui::label("This computer cannot be reached: " + *view.host_error, 13.5f, gui::palette::red,
                   gui::FontStyle::Regular, true);
        return;
    }
    gui::section_caption("YOUR ID");
    gui::label(view.id.empty() ? "\u2026" : common::format_id(view.id), 22, gui::palette::text, gui::FontStyle::Strong);
}

}  // namespace qv::app
