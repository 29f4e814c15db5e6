// The two questions the viewer window asks as modal dialogs: trusting a relay server's certificate on first
// use, and the remote user's request to switch sides; and the switch-sides request itself.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/gui/ui_context.hpp"
#include "app/net/host_seams.hpp"
#include "app/net/viewer_shared.hpp"
#include "app/viewer/viewer_state.hpp"

namespace qv::app {

// Contents of the modal frames; each button answers at once.
void show_server_trust_window(const TrustQuestion& question, const ViewerSharedPtr& shared);
void show_switch_sides_window(ViewerWindowState& app, const std::string& name);

// Asks the other computer to connect back to this one with a one-time token; a toast and nothing sent when
// this computer is not online through the relay.
void request_switch_sides(ViewerWindowState& app, bool reply);
void request_switch_sides(ViewerWindowState& app, bool reply, const HostStatusView& status,
                          const std::function<std::string(std::string_view label)>& issue_token);

// The viewer window's modal frame: dimmed backdrop, centred, closed only by its own buttons. `id` names it.
void question_modal(const char* id, float width, const std::function<void()>& content);

}  // namespace qv::app
