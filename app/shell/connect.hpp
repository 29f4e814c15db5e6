// The connect action: checks the target and password, keeps the recent computers in step, fills the app's
// viewer-session slot and starts the connection thread; and the form's connect step, which finds the
// credentials saved for the typed target. The end of a session is the viewer's (session_slot.hpp).
#pragma once

#include <optional>
#include <string>

#include "app/gui/ui_context.hpp"
#include "app/shell/desktop_app.hpp"
#include "app/viewer/session_slot.hpp"

namespace qv::app {

// Either sets `connect_message` and changes nothing else, or opens a session in the slot (replacing one
// that was open). `ui` frees the old picture's texture; none when no window exists yet.
void start_connection(DesktopApp& app, std::string target, std::string password,
                      std::optional<std::string> device_token, gui::UiContext* ui = nullptr);

// The form's connect step: the trimmed target with the typed password, else the one saved for it, and the
// saved device token when it is usable.
void recent_credentials_for_target(DesktopApp& app, gui::UiContext* ui = nullptr);

}  // namespace qv::app
