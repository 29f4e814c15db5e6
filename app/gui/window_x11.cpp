// The window's type and taskbar state on X11, which GLFW does not offer: set on the window before it is first
// mapped, as the window manager reads them then. Apart from the window shell for X11's macros.
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qv::app::gui {

std::uint64_t x11_window_id(GLFWwindow* window) { return static_cast<std::uint64_t>(glfwGetX11Window(window)); }

void set_x11_window_kind(GLFWwindow* window, bool above, bool skip_taskbar, bool utility) {
    Display* display = glfwGetX11Display();
    const ::Window xwindow = glfwGetX11Window(window);
    if (display == nullptr || xwindow == 0) return;
    if (above || skip_taskbar) {
        const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
        // GLFW sets "above" itself only where a window manager announced it: states already there stay.
        std::vector<Atom> states;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, xwindow, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
                Success &&
            data != nullptr) {
            if (format == 32) {
                const auto* atoms = reinterpret_cast<const Atom*>(data);
                states.assign(atoms, atoms + count);
            }
            XFree(data);
        }
        auto add = [&](const char* name) {
            const Atom atom = XInternAtom(display, name, False);
            if (std::find(states.begin(), states.end(), atom) == states.end()) states.push_back(atom);
        };
        if (above) add("_NET_WM_STATE_ABOVE");
        if (skip_taskbar) {
            add("_NET_WM_STATE_SKIP_TASKBAR");
            add("_NET_WM_STATE_SKIP_PAGER");
        }
        XChangeProperty(display, xwindow, state, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(states.data()), static_cast<int>(states.size()));
    }
    if (utility) {
        const Atom kind = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
        const Atom value = XInternAtom(display, "_NET_WM_WINDOW_TYPE_UTILITY", False);
        XChangeProperty(display, xwindow, kind, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&value), 1);
    }
    XFlush(display);
}

}  // namespace qv::app::gui
