// What the viewer asks of the rest of the desktop app: its own embedded host's status, a switch token for
// switching sides, and this app's viewer ID.
#pragma once

#include <string>
#include <string_view>

namespace qv::app {

struct HostStatusView {
    std::string computer_name = "computer";
    std::string computer_id;
    bool online = false;
};

// The embedded host's status: its name ("computer" before it has one), its computer ID and whether it is
// online.
HostStatusView host_status_snapshot();

// A fresh device token that the embedded host accepts once, within 180 s.
std::string issue_switch_token(std::string_view label);

// The ID in viewer_id of the configuration folder, made and stored there on first use.
std::string load_viewer_id();

}  // namespace qv::app
