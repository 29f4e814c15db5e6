// The window shell: one GLFW window with an OpenGL 3 context, Dear ImGui with its GLFW and OpenGL 3
// back-ends (no ini file), the app's fonts and look, and our own GLFW callbacks, which queue each frame's
// input in order; before the frame, a raw-input filter may drop events, and only the kept ones reach the
// toolkit. Frames are paced by redraw requests: the loop sleeps in one glfwWaitEventsTimeout until input
// arrives, the requested time is up or another thread wakes it. A frame whose drawing came out the same as
// the last one shown, with no texture changed and nothing uncovered, is not rendered again: the window keeps
// its pixels, and an idle window costs only its frame's own work.
#pragma once

#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "app/gui/ui_context.hpp"
#include "common/error.hpp"

namespace qv::app::gui {

struct WindowOptions {
    std::string title = "Quorvane";
    // The X11 class and instance name (WM_CLASS); empty: GLFW's default.
    std::string app_id;
    int width = 1280;
    int height = 800;
    int min_width = 0;  // 0: no minimum
    int min_height = 0;
    // A PNG or JPEG image; empty: no icon.
    std::span<const std::uint8_t> icon;
    bool resizable = true;
    bool decorated = true;
    bool floating = false;       // above other windows
    bool focus_on_show = true;   // takes the keyboard focus when it opens
    bool skip_taskbar = false;   // no taskbar button
    bool utility = false;        // a utility window, where the window manager knows window types
};

// What a frame may ask of its native window, and whether the window manager asked to close it in this frame.
class WindowCommands {
public:
    virtual ~WindowCommands() = default;
    // The user asked to close the window in this frame; unless cancelled, the window closes after it.
    virtual bool close_requested() const = 0;
    virtual void cancel_close() = 0;
    // Closes the window after this frame.
    virtual void close() = 0;
    virtual void minimise() = 0;
    virtual void restore() = 0;
    virtual void focus() = 0;
    virtual void request_attention() = 0;
};

// Whether one raw input event of the coming frame goes on to the frame and the toolkit.
using RawInputFilter = std::function<bool(const UiEvent&)>;

class Window {
public:
    static common::Expected<std::unique_ptr<Window>> open(const WindowOptions& options);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Runs `frame` once per frame between the toolkit's NewFrame and Render until the window is asked to
    // close and `may_close` agrees (it is asked on every close request). Without `may_close` the frame of the
    // request sees close_requested() and may cancel it.
    void run(const std::function<void(UiContext&)>& frame, const std::function<bool()>& may_close = {});

    // Leaves the loop after the current frame.
    void close();

    UiContext& context();
    WindowCommands& commands();
    // The native window's id (an X11 window).
    std::uint64_t native_id() const;
    void set_raw_input_filter(RawInputFilter filter);

    // Wakes the loop from any thread.
    static void wake();

    struct Impl;

private:
    explicit Window(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::app::gui
