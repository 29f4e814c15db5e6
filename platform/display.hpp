// What screen sharing needs of the display server: the monitors, a monitor's pixels, the pointer
// position and the top-level windows (for the privacy mask). The Linux implementation speaks X11;
// no X11 type appears here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/wake_signal.hpp"

namespace qv::platform {

struct Monitor {
    std::string name;    // empty when the server gives none
    std::int32_t x = 0;  // left edge on the virtual screen, may be negative
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool primary = false;
    // Window, pointer and monitor coordinates are all physical pixels on X11, so this stays 1.
    float scale = 1.0f;
};

// Rows [first, end) of a picture.
struct RowRange {
    std::uint32_t first = 0;
    std::uint32_t end = 0;
    bool empty() const { return first >= end; }
    bool operator==(const RowRange&) const = default;
};

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
};

enum class WindowKind : std::uint8_t {
    Normal,   // ordinary application windows and dialogs
    Desktop,  // the desktop background
    Dock,     // panels and task bars
    Tool,     // utility, menu, tooltip, notification, splash... and windows the window manager ignores
};

struct WindowInfo {
    std::uint64_t id = 0;
    std::string class_name;     // class part of WM_CLASS, e.g. "KeePassXC"; empty when unset
    std::string instance_name;  // instance part of WM_CLASS, e.g. "keepassxc"
    std::string title;          // UTF-8; empty when unset
    std::uint32_t pid = 0;      // from _NET_WM_PID; 0 when the window does not say
    // The client area (without frame and title bar) in virtual-screen pixels.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    WindowKind kind = WindowKind::Normal;
    bool visible = false;                // mapped, and so are all its ancestors
    bool minimized = false;              // iconified by the window manager
    bool excluded_from_capture = false;  // carries kExcludeFromCaptureProperty
};

// X11 cannot keep a window out of a screen grab, so the desktop app marks its own windows with this
// property (CARDINAL 1) and the capture side paints over them.
inline constexpr std::string_view kExcludeFromCaptureProperty = "_QUORVANE_EXCLUDE_FROM_CAPTURE";

enum class ChangeWait : std::uint8_t {
    Changed,   // the server reported something that may change a picture
    Woken,     // the wake signal was notified (and is taken)
    TimedOut,  // neither, within the time
};

// One connection to the display server. Use an object from one thread at a time.
class DisplayConnection {
public:
    virtual ~DisplayConnection() = default;

    // Every active monitor, in the server's order, exactly one of them primary (the first when the
    // server names none). Without monitor information from the server: one monitor the size of the
    // screen, without a name.
    virtual common::Expected<std::vector<Monitor>> monitors() = 0;

    // Copies the monitor's area of the screen into `rgba`: width x height pixels, rows top to bottom
    // with no gap (stride width x 4), each pixel the bytes red, green, blue, 255. `rgba` must hold at
    // least width x height x 4 bytes. Fails when the area does not lie within the screen (for instance
    // after the monitor layout changed): list the monitors again then.
    virtual common::Expected<void> capture(const Monitor& monitor, std::span<std::uint8_t> rgba) = 0;

    // A monitor's pixels in two steps, for a caller that grabs the same monitor again and again.
    // fetch_changes brings the connection's own copy of the monitor up to date and returns the rows
    // drawn on since the previous fetch of the same monitor (none when nothing was drawn): only those
    // come from the server. Every row counts as drawn when that cannot be told (the first fetch,
    // another monitor, a capture() in between, a server that does not report drawing) or when `full`
    // is set. read_fetched then fills `rgba` from that copy as capture() would. Drawing is known up to
    // the connection's last exchange with the server: a cursor_position() since the previous fetch is
    // one, and saves the fetch asking the server when nothing was drawn; without one it asks itself.
    virtual common::Expected<RowRange> fetch_changes(const Monitor& monitor, bool full) {
        (void)full;
        return RowRange{0, monitor.height};
    }
    virtual common::Expected<void> read_fetched(const Monitor& monitor, std::span<std::uint8_t> rgba) {
        return capture(monitor, rgba);
    }

    // Waits until the server reports what may change the next picture since this connection's last
    // fetch_changes, cursor_position and windows (drawing, the pointer moving or taking another shape,
    // windows changing), until `wake` is notified, or until `timeout` passes. A pointer moved by a
    // program (a warp) is reported when it crosses to another cursor or no window on its way takes its
    // motion; the caller's timeout covers the rest. A connection that cannot tell answers Changed at once.
    virtual common::Expected<ChangeWait> wait_for_change(std::chrono::milliseconds timeout, WakeSignal& wake) {
        (void)timeout;
        (void)wake;
        return ChangeWait::Changed;
    }

    // The pointer's position in virtual-screen pixels.
    virtual common::Expected<Point> cursor_position() = 0;

    // Top-level application windows in stacking order, topmost first, with those that are hidden or
    // minimized included and flagged. A window that vanishes while it is being read is left out.
    virtual common::Expected<std::vector<WindowInfo>> windows() = 0;

    // Sets or clears kExcludeFromCaptureProperty on a window (its X11 id, e.g. from the GUI toolkit).
    virtual common::Expected<void> set_excluded_from_capture(std::uint64_t window, bool excluded) = 0;
};

// Opens a connection to the named display, or to $DISPLAY when the name is empty. A missing or
// unreachable display is an error value; so is every later call once the server has gone away.
common::Expected<std::unique_ptr<DisplayConnection>> open_display(std::string_view name = {});

// The calling thread's own connection to $DISPLAY, opened on first use and closed when the thread
// ends. A connection whose server went away is replaced by a new one at the next call, so take the
// pointer afresh for each piece of work rather than keeping it.
common::Expected<DisplayConnection*> thread_display();

// A short name for the program a process runs: the file name of its executable, else its command
// name (/proc/<pid>/comm). Empty when the process is gone or unreadable.
std::string app_name_of_process(std::uint32_t pid);

}  // namespace qv::platform
