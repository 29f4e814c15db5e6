// The end of a viewer session as the viewer window and the shell both end it, the toast line, and the wait
// for the connection threads when the app ends.
#pragma once

#include <string>

#include "app/gui/ui_context.hpp"
#include "app/viewer/viewer_state.hpp"

namespace qv::app {

// Stops the session, empties the slot and forgets the cached picture of its computer, so that the recent list
// reads it again; harmless when the slot is empty.
void end_viewer_session(ViewerWindowState& app, gui::UiContext* ui = nullptr);

void show_toast(ViewerWindowState& app, std::string text);

// Ends the open session and waits until every connection thread of the app has ended.
void join_connection_threads(ViewerWindowState& app);

}  // namespace qv::app
