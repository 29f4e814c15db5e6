/*
 * Ends a session by requesting its stop before the slot lets go of its handles; the destructor
 * goes the same way and then joins the threads, because destroying a std::thread that is still
 * joinable terminates the program.
 */
#include "app/viewer/session_slot.hpp"

namespace qv::app {

void end_viewer_session(ViewerWindowState& app, gui::UiContext* ui) {
    if (app.viewer_stop) request_stop(*app.viewer_stop);
    app.viewer_stop.reset();
    app.viewer_queue.reset();
    app.viewer_shared.reset();
    if (app.screen_texture && ui != nullptr) ui->free_texture(*app.screen_texture);
    app.screen_texture.reset();
    // The entry is erased even when it holds no texture.
    if (auto found = app.thumbnails.find(app.session_target); found != app.thumbnails.end()) {
        if (found->second && ui != nullptr) ui->free_texture(*found->second);
        app.thumbnails.erase(found);
    }
    app.viewer_open = false;
}

void show_toast(ViewerWindowState& app, std::string text) {
    app.toast = std::move(text);
    app.toast_at = Clock::now();
}

void join_connection_threads(ViewerWindowState& app) {
    end_viewer_session(app);
    for (std::thread& t : app.connection_threads) {
        if (t.joinable()) t.join();
    }
    app.connection_threads.clear();
}

ViewerWindowState::~ViewerWindowState() { join_connection_threads(*this); }

}  // namespace qv::app
