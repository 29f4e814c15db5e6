// The pages beside home that have no file of their own yet (the Devices, History and Access keys pages, the
// welcome and the this-computer card have theirs). These draw their headers until their contents are built.
#pragma once

#include <optional>
#include <string>

#include "app/gui/ui_context.hpp"
#include "app/pages/page_states.hpp"

namespace qv::app {

void settings_page(SettingsState& settings);

}  // namespace qv::app
