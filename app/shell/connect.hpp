// The window side of the connect action: checks the target and password, keeps the recent computers in
// step, fills the app's viewer-session slot and starts the connection thread; and the end of a session.
#pragma once

#include <optional>
#include <string>

#include "app/gui/ui_context.hpp"
#include "app/shell/desktop_app.hpp"

namespace qv::app {

// Either sets `connect_message` and changes nothing else, or opens a session in the slot (replacing one
// that was open). `ui` frees the old picture's texture; none when no window exists yet.
void start_connection(DesktopApp& app, std::string target, std::string password,
                      std::optional<std::string> device_token, gui::UiContext* ui = nullptr);

// Stops the session and empties the slot; harmless when it is empty.
void end_viewer_session(DesktopApp& app, gui::UiContext* ui = nullptr);

void show_toast(DesktopApp& app, std::string text);

// Ends the open session and waits until every connection thread of the app has ended.
void join_connection_threads(DesktopApp& app);

}  // namespace qv::app
