/*
 * Draws the pages that show a header, the this-computer card and the first-run welcome. Nothing is
 * kept here between frames: what is shown comes from the arguments, and the welcome hands its
 * outcome back in the returned result.
 */
#include "app/pages/pages.hpp"

#include <imgui.h>

#include "app/gui/look.hpp"
#include "common/ids.hpp"

namespace qv::app {

void devices_page() { gui::page_header("Devices", "Computers and browsers you allowed to connect without asking."); }

void history_page(HistoryState&) { gui::page_header("History", "Who connected to this computer, and when."); }

void access_keys_page(AccessKeysState&) {
    gui::page_header("Access keys", "Keys that let your computers register with the relay server.");
}

void this_computer_card(const ThisComputerView& view) {
    gui::home_label("This computer");
    // An error, even one with an empty text, takes the place of the whole ID block.
    if (view.host_error) {
        ImGui::Dummy(ImVec2(0, 8));
        gui::label("This computer cannot be reached: " + *view.host_error, 13.5f, gui::palette::red,
                   gui::FontStyle::Regular, true);
        return;
    }
    gui::section_caption("YOUR ID");
    // An empty ID is shown as an ellipsis and never reaches format_id.
    gui::label(view.id.empty() ? "\u2026" : common::format_id(view.id), 22, gui::palette::text, gui::FontStyle::Strong);
}

WelcomeResult welcome_page(WelcomeState&, bool) {
    WelcomeResult result;
    gui::page_header("Welcome to Quorvane", "See and control your other computers from anywhere.");
    if (gui::show_button(gui::muted_text("Skip for now")).clicked) result.outcome = WelcomeOutcome::Done;
    return result;
}

}  // namespace qv::app
