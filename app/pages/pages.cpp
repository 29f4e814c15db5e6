#include "app/pages/pages.hpp"

#include <imgui.h>

#include "app/gui/look.hpp"

namespace qv::app {

void devices_page() { gui::page_header("Devices", "Computers and browsers you allowed to connect without asking."); }

void history_page(HistoryState&) { gui::page_header("History", "Who connected to this computer, and when."); }

void access_keys_page(AccessKeysState&) {
    gui::page_header("Access keys", "Keys that let your computers register with the relay server.");
}

void settings_page(SettingsState&) { gui::page_header("Settings", "How this computer is reached, and by whom."); }

WelcomeResult welcome_page(WelcomeState&, bool) {
    WelcomeResult result;
    gui::page_header("Welcome to Quorvane", "See and control your other computers from anywhere.");
    if (gui::show_button(gui::muted_text("Skip for now")).clicked) result.outcome = WelcomeOutcome::Done;
    return result;
}

}  // namespace qv::app
