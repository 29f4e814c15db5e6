// The host's JSON control messages as the viewer applies them to its shared state.
#pragma once

#include <string_view>

#include "app/net/viewer_shared.hpp"

namespace qv::app {

// Applies one control message under one lock; false when the host ended the session ("ended"). Text that is
// not a message changes nothing.
bool handle_host_message(std::string_view text, ViewerShared& shared, Clock::time_point session_start,
                         Clock::time_point now = Clock::now());

}  // namespace qv::app
