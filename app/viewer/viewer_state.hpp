// The viewer's part of the main window's state: the connect form's texts, the recent computers and their
// pictures, the one viewer-session slot with the viewer window's input state, the app-wide viewer preferences
// and the toast. The shell's DesktopApp is made of it and the other parts' records. Lives on the GUI thread;
// only `viewer_shared` is shared with the session's threads.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "app/gui/ui_context.hpp"
#include "app/net/viewer_shared.hpp"
#include "app/recents/recents.hpp"
#include "app/viewer/outgoing.hpp"

namespace qv::app {

struct ButtonsDown {
    bool left = false;
    bool right = false;
    bool middle = false;
    friend bool operator==(const ButtonsDown&, const ButtonsDown&) = default;
};

struct ViewerWindowState;
class FileDialog;

// Parts of the viewer window that other modules draw (questions, the screen chooser, the files panel);
// an absent one draws nothing.
struct ViewerParts {
    std::function<void(ViewerWindowState&, gui::UiContext&, const std::string& who)> switch_sides_window;
    std::function<void(ViewerWindowState&, gui::UiContext&, const TrustQuestion&, const ViewerSharedPtr&)> server_trust_window;
    std::function<void(ViewerWindowState&, gui::UiContext&, const ViewerSharedPtr&, const OutgoingPort*)> screen_chooser;
    std::function<void(ViewerWindowState&, gui::UiContext&, const ViewerSharedPtr&, const OutgoingPort*)> files_panel;
};

struct ViewerWindowState {
    // Connect form.
    std::string target_text;
    std::string password_text;
    std::string connect_message;
    std::vector<RecentEntry> recents;
    // Pictures of the recent computers by address; a key without texture: none could be read.
    std::map<std::string, std::optional<gui::Texture>> thumbnails;

    // The viewer-session slot: present together or absent together.
    ViewerSharedPtr viewer_shared;
    OutgoingHandle viewer_queue;
    std::optional<StopSender> viewer_stop;
    bool viewer_open = false;
    std::string session_target;
    std::string session_lan_name;
    std::string session_password;
    std::optional<gui::Texture> screen_texture;

    // The viewer window's state; start_connection resets the marked ones.
    std::set<char32_t> pressed_keys;                                      // reset
    std::optional<float> zoom;                                            // absent: fit
    std::optional<std::pair<std::uint32_t, std::uint32_t>> pointer_sent;  // reset
    ModifierState modifiers_sent;                                         // reset
    ButtonsDown buttons_down;                                             // reset
    std::pair<float, float> wheel_remainder{0.0f, 0.0f};                  // reset
    bool screen_picker_open = false;                                      // reset
    bool picker_shown_once = false;                                       // reset
    bool files_panel_open = false;
    float files_panel_width = 380;  // the user drags it within 300..480
    // The files panel's open-file dialog while it is open, and where the chosen file is to go.
    std::shared_ptr<FileDialog> file_dialog;
    std::optional<std::string> file_dialog_destination;
    bool toolbar_hidden = false;    // reset
    bool switch_requested = false;  // reset: a switch-sides request went out in this session
    bool switch_question_open = false;
    bool sound_on = true;
    bool share_clipboard = true;
    std::optional<std::string> viewer_notice;                                   // reset
    std::optional<std::pair<std::uint64_t, Clock::time_point>> screen_request;  // reset
    bool switched_sides = false;
    bool thumbnail_saved = false;  // reset

    // A short status line for the home screen.
    std::optional<std::string> toast;
    Clock::time_point toast_at{};

    // This computer's embedded host is registered with the relay (the switch-sides offer needs it).
    std::function<bool()> host_online = [] { return false; };
    // Asks the other computer to switch sides (reply: answering its own request).
    std::function<void(ViewerWindowState&, bool reply)> request_switch_sides;
    ViewerParts parts;
    // Connects again from the viewer window (target, password); the shell's connect action.
    std::function<void(ViewerWindowState&, std::string target, std::string password, gui::UiContext* ui)> connect_again;

    // The connection threads of this app's sessions. Nothing waits for them while the app runs (each ends
    // with its session); the app's end stops its session and waits for them, so none outlives the process.
    std::vector<std::thread> connection_threads;

    ViewerWindowState() = default;
    ViewerWindowState(const ViewerWindowState&) = delete;
    ViewerWindowState& operator=(const ViewerWindowState&) = delete;
    // Ends the session and waits for the connection threads.
    ~ViewerWindowState();
};

}  // namespace qv::app
