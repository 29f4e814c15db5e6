/*
 * Draws the session bar inside the main window and turns its commands into host calls. Each frame
 * moves a dragged bar, builds a BarState from the sessions and the cached screens, lets bar_ui
 * draw it and carries out the commands that come back. Between frames, InWindowBar keeps the place
 * and the drag, and BarMonitorCache keeps the screen list. The host is reached through BarHost, so
 * another implementation can stand in for it.
 */
#include "app/hosting/session_bar_viewport.hpp"

#include <imgui.h>

#include <type_traits>
#include <variant>

namespace qv::app {

namespace {

// Forwards to the host's free functions and holds no state, so one shared instance is enough.
class EmbeddedBarHost final : public BarHost {
public:
    std::vector<host::SessionView> session_views() override { return host::session_views(); }
    bool control_paused() override { return host::control_paused(); }
    std::vector<host::MonitorInfo> list_monitors() override { return host::list_monitors(); }
    std::uint64_t current_monitor_index() override { return host::current_monitor_index(); }
    void disconnect_session(std::uint64_t id) override { host::disconnect_session(id); }
    void set_control_paused(bool paused) override { host::set_control_paused(paused); }
    void set_session_permissions(std::uint64_t id, host::PermissionSet permissions) override {
        host::set_session_permissions(id, permissions);
    }
    // The result is dropped: after a failed selection the bar simply goes on showing the index the
    // host reports.
    void select_monitor(std::uint64_t index) override { (void)host::select_monitor(index); }
};

std::uint64_t unix_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

}  // namespace

BarHost& embedded_bar_host() {
    static EmbeddedBarHost host;
    return host;
}

const char* bar_access_text(host::AccessClass access) {
    switch (access) {
    case host::AccessClass::Trusted:
        return "trusted";
    case host::AccessClass::OwnDevice:
        return "your device";
    case host::AccessClass::Ordinary:
        // Leaves the switch for the final return, which also covers a value outside the enum, so
        // an unknown class is never labelled as trusted.
        break;
    }
    return "allowed once";
}

BarState bar_state_of(const std::vector<host::SessionView>& views, bool paused,
                      const std::vector<host::MonitorInfo>& monitors, std::uint64_t captured,
                      std::optional<std::array<float, 4>> monitor, std::uint64_t now) {
    BarState state;
    for (const host::SessionView& v : views) {
        BarViewer viewer;
        viewer.id = v.id;
        viewer.label = v.label;
        viewer.access = bar_access_text(v.access);
        viewer.since = v.started;
        // The order control, sound, files, clipboard is by position. run_bar_commands passes its
        // flags on by position as well, so the two orders have to agree.
        viewer.perms = {v.permissions.control, v.permissions.sound, v.permissions.files, v.permissions.clipboard};
        viewer.direct = v.direct;
        if (v.transfer) viewer.transfer = BarTransfer{v.transfer->incoming, v.transfer->name, v.transfer->done, v.transfer->total};
        state.viewers.push_back(std::move(viewer));
    }
    state.blocked = paused;
    // The host counts screens from 0 and the state from 1, so captured index 0 becomes screen 1.
    // With an empty monitor list the count is still 1, which keeps that a valid "1 of 1". The
    // index in a Screen command goes to the host without such a shift.
    state.screen = captured + 1;
    state.screens = monitors.empty() ? 1 : monitors.size();
    state.monitor = monitor;
    state.now = now;
    return state;
}

void run_bar_commands(const std::vector<BarCommand>& commands, BarHost& host, gui::WindowCommands& main_window) {
    for (const BarCommand& command : commands) {
        // The branch is picked at compile time for each command type. A type added to the variant
        // without a branch here still compiles and does nothing.
        std::visit(
            [&](const auto& c) {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, bar::Disconnect>) {
                    host.disconnect_session(c.id);
                } else if constexpr (std::is_same_v<C, bar::DisconnectAll>) {
                    // session_views returns a list of its own, so ending sessions does not disturb
                    // the loop.
                    for (const host::SessionView& v : host.session_views()) host.disconnect_session(v.id);
                } else if constexpr (std::is_same_v<C, bar::Block>) {
                    host.set_control_paused(c.pause);
                } else if constexpr (std::is_same_v<C, bar::Open>) {
                    // Restored before focusing, so that the focus goes to a window that is
                    // showing.
                    main_window.restore();
                    main_window.focus();
                } else if constexpr (std::is_same_v<C, bar::Perms>) {
                    host.set_session_permissions(c.id, host::PermissionSet{c.flags[0], c.flags[1], c.flags[2], c.flags[3]});
                } else if constexpr (std::is_same_v<C, bar::Screen>) {
                    host.select_monitor(c.index);
                }
            },
            command);
    }
}

BarMonitorCache::Screens BarMonitorCache::get(BarHost& host, std::chrono::steady_clock::time_point now) {
    // Held across the host calls, so a second caller waits for the refresh instead of listing the
    // screens again. The list and the captured index are read together to match each other.
    std::lock_guard lock(mutex_);
    // The limit itself still counts as fresh: a list read at 10 s is served at 12 s and read again
    // just after. The first comparison keeps the cached list when the clock reads earlier than the
    // last refresh.
    const bool stale = !refreshed_ || (now > *refreshed_ && now - *refreshed_ > kBarMonitorRefresh);
    if (stale) {
        screens_.monitors = host.list_monitors();
        screens_.captured = host.current_monitor_index();
        refreshed_ = now;
    }
    return screens_;
}

void InWindowBar::set_inner_size(float width, float height) {
    width_ = width;
    height_ = height;
}

void InWindowBar::set_outer_position(float x, float y) {
    x_ = x;
    y_ = y;
}

// Measures from where the button went down, not from where the pointer is now, so the movement
// before the drag was recognised is not lost. With the bar at x 100 and a press at 130 the offset
// is 30; a pointer at 150 then puts the bar at 120.
void InWindowBar::start_move() { grab_ = std::pair{pressed_x_ - x_, pressed_y_ - y_}; }

std::optional<gui::Rect> InWindowBar::drawing_area() const { return gui::Rect{x_, y_, x_ + width_, y_ + height_}; }

void InWindowBar::follow(bool button_down, float x, float y, float pressed_x, float pressed_y) {
    pressed_x_ = pressed_x;
    pressed_y_ = pressed_y;
    if (!grab_) return;
    // Releasing ends the drag without a last move, so the bar stays where the previous frame put
    // it.
    if (!button_down) {
        grab_.reset();
        return;
    }
    x_ = x - grab_->first;
    y_ = y - grab_->second;
}

void session_bar_viewport(gui::UiContext& ui, gui::WindowCommands& main_window, BarHost& host, InWindowBar& window,
                          BarMonitorCache& screens) {
    ui.request_redraw(kInWindowBarRepaint);
    const ImGuiIO& io = ImGui::GetIO();
    // Has to run before bar_ui, because a start_move called while drawing uses the press position
    // stored here.
    window.follow(ImGui::IsMouseDown(ImGuiMouseButton_Left), io.MousePos.x, io.MousePos.y, io.MouseClickedPos[0].x,
                  io.MouseClickedPos[0].y);
    const BarMonitorCache::Screens shown = screens.get(host, std::chrono::steady_clock::now());
    // The bar is placed at the top centre of the window it is drawn in, as a bar of its own would be on the
    // shared screen: the window's own area stands for that screen.
    const float ppp = ui.pixels_per_point() > 0 ? ui.pixels_per_point() : 1.0f;
    // Display size is in points and the state wants pixels: 1280 points at a scale of 1.5 make
    // 1920. A scale that is not positive counts as 1, so the area does not collapse.
    const std::array<float, 4> area{0, 0, io.DisplaySize.x * ppp, io.DisplaySize.y * ppp};
    const BarState state =
        bar_state_of(host.session_views(), host.control_paused(), shown.monitors, shown.captured, area, unix_now());
    run_bar_commands(bar_ui(ui, window, state), host, main_window);
}

}  // namespace qv::app
