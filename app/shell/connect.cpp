/*
 * Turns a typed target into an open viewer session. The form's step picks the credentials and
 * passes them to start_connection, which checks them, chooses between the relay and a direct
 * address and opens the connection, then updates the recent computers and the session slot. Every
 * early return comes before the connection opens, so a refused attempt leaves a running session
 * alone. The constructor wires the app's hooks to this code, so connecting again takes the same
 * path and the same checks.
 */
#include "app/shell/connect.hpp"

#include <algorithm>
#include <chrono>

#include "app/net/connection.hpp"
#include "app/pages/connect_card.hpp"
#include "common/config.hpp"
#include "common/env.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"

namespace qv::app {

namespace {

constexpr std::size_t kMaxRecents = 20;

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// The name under which the computer at `address` ("host:port") announced itself, or empty.
std::string lan_name_of(const DesktopApp& app, const std::string& address) {
    for (const LanEntry& e : app.lan_peers->copy()) {
        if (e.addr + ":" + std::to_string(e.port) == address) return e.name;
    }
    return {};
}

// A computer already in the list keeps its stored address and favourite mark; only the time
// changes, and the name when the network announced one.
void remember(DesktopApp& app, const std::string& address, const std::string& lan_name) {
    auto found = std::find_if(app.recents.begin(), app.recents.end(),
                              [&](const RecentEntry& e) { return same_computer(e.addr, address); });
    if (found != app.recents.end()) {
        found->last_seen = unix_now();
        if (!lan_name.empty()) found->name = lan_name;
    } else {
        RecentEntry e;
        e.addr = address;
        e.name = lan_name.empty() ? address : lan_name;
        e.last_seen = unix_now();
        app.recents.push_back(std::move(e));
    }
    if (app.recents.size() >= 2) {
        // Sorted before the cut below, so entries that are not favourites go first, the longest
        // unseen of them before the others.
        std::stable_sort(app.recents.begin(), app.recents.end(), [](const RecentEntry& a, const RecentEntry& b) {
            if (a.fav != b.fav) return a.fav;
            return a.last_seen > b.last_seen;
        });
    }
    if (app.recents.size() > kMaxRecents) app.recents.resize(kMaxRecents);
    save_recents(app.recents);
}

// Input state belongs to one session: a key or button still held in the old one must not count as
// held on the new computer.
void reset_window_state(DesktopApp& app) {
    app.pressed_keys.clear();
    app.pointer_sent.reset();
    app.modifiers_sent = {};
    app.buttons_down = {};
    app.wheel_remainder = {0.0f, 0.0f};
    app.screen_picker_open = false;
    app.picker_shown_once = false;
    app.toolbar_hidden = false;
    // A refusal of an earlier request must not hide the switch-sides offer for good.
    app.switch_requested = false;
    app.viewer_notice.reset();
    app.screen_request.reset();
    app.thumbnail_saved = false;
}

// Without a `ui` the handle is only forgotten, as there is nothing to free it with.
void free_picture(ViewerWindowState& app, gui::UiContext* ui) {
    if (app.screen_texture && ui != nullptr) ui->free_texture(*app.screen_texture);
    app.screen_texture.reset();
}

}  // namespace

void start_connection(DesktopApp& app, std::string target, std::string password,
                      std::optional<std::string> device_token, gui::UiContext* ui) {
    if (target.empty()) {
        app.connect_message = "Enter a computer ID or address.";
        return;
    }
    // A device token stands in for the password. Trimming serves this check only; the password
    // goes out as typed, spaces included.
    if (!device_token && common::trim_ascii_space(password).empty()) {
        app.connect_message = "Enter the password shown on that computer.";
        return;
    }
    const bool is_id = keep_digits(target).size() == 9 && target.find_first_of(":.") == std::string::npos;
    ConnectRequest request;
    std::string address;
    if (is_id) {
        std::string relay;
        // A non-empty environment value wins over the configured server; an empty one counts as
        // unset.
        if (auto env = common::env_text("QV_RV_SERVER"); env && !env->empty()) {
            relay = *env;
        } else {
            relay = common::effective_relay_config().server;
        }
        if (relay.empty()) {
            app.connect_message = "To connect by ID, set the server first (Settings).";
            return;
        }
        address = target;
        request.relay_address = relay;
    } else {
        address = target.find(':') != std::string::npos ? target : target + ":33200";
    }
    common::component_logger("quorvane::app")->info("connecting to {}", address);
    request.target = address;
    // Copied, not moved, because the session slot takes the password further down.
    request.password = password;
    request.device_token = std::move(device_token);
    request.sound_wanted = app.sound_on;

    auto session = app.open_connection(std::move(request));
    // The window never waits for the connection thread: it ends with its session.
    if (session->thread.joinable()) {
        // Moved out because `session` is destroyed when this function returns, while the thread
        // runs on.
        app.connection_threads.push_back(std::move(session->thread));
    }

    const std::string lan_name = lan_name_of(app, address);
    remember(app, address, lan_name);

    // The old session, if any, sees its signal closed and stops.
    if (app.viewer_stop) request_stop(*app.viewer_stop);
    app.session_target = address;
    app.session_lan_name = lan_name;
    reset_window_state(app);
    free_picture(app, ui);
    app.session_password = std::move(password);
    app.viewer_shared = session->shared;
    app.viewer_queue = make_outgoing_port(std::move(*session->outgoing));
    // Moving from an optional leaves it engaged, so the emptied value is dropped explicitly; the
    // same goes for `stop` below.
    session->outgoing.reset();
    app.viewer_stop.emplace(std::move(*session->stop));
    session->stop.reset();
    app.connect_message.clear();
    app.viewer_open = true;
}

void recent_credentials_for_target(DesktopApp& app, gui::UiContext* ui) {
    ConnectChoice choice = credentials_for_target(app.recents, app.target_text, app.password_text);
    start_connection(app, std::move(choice.target), std::move(choice.password), std::move(choice.device), ui);
}

DesktopApp::DesktopApp() {
    // Calls the overload that takes a ConnectRequest, not the function above.
    open_connection = [](ConnectRequest request) { return qv::app::start_connection(std::move(request)); };
    // Captures `this`, so the object must stay where it was built: a copy's hook would still act
    // on the first one. No device token is passed, so a blank password is refused here.
    connect_again = [this](ViewerWindowState&, std::string target, std::string password, gui::UiContext* ui) {
        start_connection(*this, std::move(target), std::move(password), std::nullopt, ui);
    };
}

}  // namespace qv::app
