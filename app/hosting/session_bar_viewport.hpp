// The session bar inside the desktop app's own window, fed from the embedded host: who is connected, what
// each viewer may do and which screen is shared, with its commands carried out by plain calls into the host.
// It is drawn over the main window's pages at the window's top centre while the host has sessions; the
// shell forgets its size and place while none run, so that it comes back there.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/gui/ui_context.hpp"
#include "app/gui/window.hpp"
#include "app/hosting/bar_state.hpp"
#include "app/hosting/bar_ui.hpp"
#include "host/sessions/sessions.hpp"
#include "host/video/monitors.hpp"

namespace qv::app {

inline constexpr std::chrono::milliseconds kInWindowBarRepaint{1000};
inline constexpr std::chrono::seconds kBarMonitorRefresh{2};

// What the in-window bar reads of the host and asks of it; the real one calls host/, tests record.
class BarHost {
public:
    virtual ~BarHost() = default;
    virtual std::vector<host::SessionView> session_views() = 0;
    virtual bool control_paused() = 0;
    virtual std::vector<host::MonitorInfo> list_monitors() = 0;
    virtual std::uint64_t current_monitor_index() = 0;
    virtual void disconnect_session(std::uint64_t id) = 0;
    virtual void set_control_paused(bool paused) = 0;
    virtual void set_session_permissions(std::uint64_t id, host::PermissionSet permissions) = 0;
    virtual void select_monitor(std::uint64_t index) = 0;
};

BarHost& embedded_bar_host();

// "allowed once", "trusted" or "your device".
const char* bar_access_text(host::AccessClass access);

// The bar's state of one frame. `monitor` is the rectangle, in pixels, of the captured screen (none when no
// monitor has the captured index); the in-window bar passes its window's own area in its place.
BarState bar_state_of(const std::vector<host::SessionView>& views, bool paused,
                      const std::vector<host::MonitorInfo>& monitors, std::uint64_t captured,
                      std::optional<std::array<float, 4>> monitor, std::uint64_t now);

// Carries out a frame's commands in order; `Open` restores and focuses the main window.
void run_bar_commands(const std::vector<BarCommand>& commands, BarHost& host, gui::WindowCommands& main_window);

// The screens as the bar last read them: refreshed when empty or older than 2 s (a clock that goes back
// counts as no time passed).
class BarMonitorCache {
public:
    struct Screens {
        std::vector<host::MonitorInfo> monitors;
        std::uint64_t captured = 0;
    };
    Screens get(BarHost& host, std::chrono::steady_clock::time_point now);

private:
    std::mutex mutex_;
    std::optional<std::chrono::steady_clock::time_point> refreshed_;
    Screens screens_;
};

// The bar's window inside the main window: a rectangle in the main window's points that the bar's size and
// place commands change, and a drag that follows the pointer while the button is held.
class InWindowBar final : public BarWindowCommands {
public:
    void set_inner_size(float width, float height) override;
    void set_outer_position(float x, float y) override;
    void start_move() override;
    std::optional<gui::Rect> drawing_area() const override;

    // Before each frame, the pointer and where its button went down: while a drag holds, the bar keeps the
    // point that was grabbed under the pointer.
    void follow(bool button_down, float x, float y, float pressed_x, float pressed_y);

private:
    float x_ = 0, y_ = 0, width_ = 700, height_ = 46;
    float pressed_x_ = 0, pressed_y_ = 0;
    std::optional<std::pair<float, float>> grab_;  // the grabbed point, from the bar's corner
};

// One frame of the in-window bar: a repaint within 1 s, the state from the host, `bar_ui`, its commands.
void session_bar_viewport(gui::UiContext& ui, gui::WindowCommands& main_window, BarHost& host, InWindowBar& window,
                          BarMonitorCache& screens);

}  // namespace qv::app
