// The pages beside home and the first-run welcome, each drawn from its own record. These draw their headers
// until their contents are built.
#pragma once

#include <optional>
#include <string>

#include "app/gui/ui_context.hpp"
#include "app/pages/page_states.hpp"

namespace qv::app {

void devices_page();
void history_page(HistoryState& history);
void access_keys_page(AccessKeysState& keys);
void settings_page(SettingsState& settings);

// The welcome: "Skip for now" finishes it.
WelcomeResult welcome_page(WelcomeState& welcome, bool request_running);

}  // namespace qv::app
