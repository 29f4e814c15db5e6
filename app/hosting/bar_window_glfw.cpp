/*
 * Draws the session bar in the GLFW window whose context is current and carries out the bar's
 * size, position and drag requests on it. The callable from `glfw_bar_draw` first lets `follow`
 * continue a drag, then runs `bar_ui`, which can start one through `start_move`. The drag state
 * lives in one `GlfwBarWindow` kept across frames.
 */
#include "app/hosting/bar_window_glfw.hpp"

#include <cmath>
#include <memory>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "app/hosting/bar_ui.hpp"

namespace qv::app {

namespace {

class GlfwBarWindow final : public BarWindowCommands {
public:
    void set_inner_size(float width, float height) override {
        GLFWwindow* w = glfwGetCurrentContext();
        if (w == nullptr) return;
        const auto [sx, sy] = scale(w);
        glfwSetWindowSize(w, static_cast<int>(std::lround(width * sx)), static_cast<int>(std::lround(height * sy)));
    }
    void set_outer_position(float x, float y) override {
        GLFWwindow* w = glfwGetCurrentContext();
        if (w == nullptr) return;
        const auto [sx, sy] = scale(w);
        glfwSetWindowPos(w, static_cast<int>(std::lround(x * sx)), static_cast<int>(std::lround(y * sy)));
    }
    void start_move() override {
        GLFWwindow* w = glfwGetCurrentContext();
        if (w == nullptr) return;
        glfwGetCursorPos(w, &grab_x_, &grab_y_);
        moving_ = true;
    }
    // Before each frame: keeps the grabbed point under the pointer.
    void follow() {
        GLFWwindow* w = glfwGetCurrentContext();
        if (!moving_ || w == nullptr) return;
        if (glfwGetMouseButton(w, GLFW_MOUSE_BUTTON_LEFT) != GLFW_PRESS) {
            moving_ = false;
            return;
        }
        double cx = 0, cy = 0;
        int wx = 0, wy = 0;
        glfwGetCursorPos(w, &cx, &cy);
        glfwGetWindowPos(w, &wx, &wy);
        // Cursor positions are relative to the window, so the distance from the grab point is how
        // far the window has to shift: grabbed at x 40 with the pointer now at 55, a window at 300
        // goes to 315.
        const int dx = static_cast<int>(std::lround(cx - grab_x_));
        const int dy = static_cast<int>(std::lround(cy - grab_y_));
        if (dx != 0 || dy != 0) glfwSetWindowPos(w, wx + dx, wy + dy);
    }

private:
    static std::pair<float, float> scale(GLFWwindow* w) {
        float sx = 1, sy = 1;
        glfwGetWindowContentScale(w, &sx, &sy);
        return {sx > 0 ? sx : 1.0f, sy > 0 ? sy : 1.0f};
    }
    bool moving_ = false;
    double grab_x_ = 0, grab_y_ = 0;
};

}  // namespace

BarDraw glfw_bar_draw() {
    // Shared, because the returned callable can be copied and its copies have to continue the same
    // drag.
    auto window = std::make_shared<GlfwBarWindow>();
    return [window](gui::UiContext& ui, const BarState& state) {
        window->follow();
        return bar_ui(ui, *window, state);
    };
}

}  // namespace qv::app
