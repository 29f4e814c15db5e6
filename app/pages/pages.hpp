// The pages beside home, each drawn from its own record, and the this-computer card of the home page (the
// Devices, History and Access keys pages and the welcome have files of their own). These draw their headers
// until their contents are built.
#pragma once

#include <optional>
#include <string>

#include "app/gui/ui_context.hpp"
#include "app/pages/page_states.hpp"

namespace qv::app {

void settings_page(SettingsState& settings);

// The this-computer card: the host's error when it could not start, else its ID.
struct ThisComputerView {
    std::string id;
    std::optional<std::string> host_error;
};
void this_computer_card(const ThisComputerView& view);

}  // namespace qv::app
