// The pages beside home and the first-run welcome, each drawn from its own record; and the this-computer
// card of the home page. These draw their headers until their contents are built. The Settings page is
// settings_page.hpp's.
#pragma once

#include <optional>
#include <string>

#include "app/gui/ui_context.hpp"
#include "app/pages/page_states.hpp"

namespace qv::app {

void devices_page();
void history_page(HistoryState& history);
void access_keys_page(AccessKeysState& keys);

// The this-computer card: the host's error when it could not start, else its ID.
struct ThisComputerView {
    std::string id;
    std::optional<std::string> host_error;
};
void this_computer_card(const ThisComputerView& view);

// The welcome: "Skip for now" finishes it.
WelcomeResult welcome_page(WelcomeState& welcome, bool request_running);

}  // namespace qv::app
