// The window shell: one GLFW window with an OpenGL 3 context, Dear ImGui with its GLFW and OpenGL 3
// back-ends (no ini file), the app's fonts and look, and our own GLFW callbacks, which record each frame's
// input in order before handing it on to the toolkit's. Frames are paced by redraw requests: the loop
// sleeps in glfwWaitEventsTimeout until input arrives or the requested time is up.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/gui/ui_context.hpp"
#include "common/error.hpp"

namespace qv::app::gui {

struct WindowOptions {
    std::string title = "Quorvane";
    int width = 1280;
    int height = 800;
};

class Window {
public:
    static common::Expected<std::unique_ptr<Window>> open(const WindowOptions& options);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Runs `frame` once per frame between the toolkit's NewFrame and Render until the window is asked to
    // close and `may_close` agrees (it is asked on every close request).
    void run(const std::function<void(UiContext&)>& frame, const std::function<bool()>& may_close = {});

    // Leaves the loop after the current frame.
    void close();

    UiContext& context();

    struct Impl;

private:
    explicit Window(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv::app::gui
