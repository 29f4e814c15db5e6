// A test's own X client: windows, properties, monitors and the pointer set the way another application
// would set them. Header-only; its users link libX11 (and libXrandr for add_monitor).
// Include gtest before this: Xlib defines macros (None, Bool) that clash with its names.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace qv::testing {

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, Rgb c) {
    return os << "(" << int(c.r) << "," << int(c.g) << "," << int(c.b) << ")";
}

class XClient {
public:
    explicit XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
    ~XClient() {
        if (dpy_ != nullptr) XCloseDisplay(dpy_);
    }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    ::Display* dpy() const { return dpy_; }
    Window root() const { return DefaultRootWindow(dpy_); }
    Atom atom(const char* name) const { return XInternAtom(dpy_, name, False); }

    // A top-level window filled with one colour, mapped (unless asked not to) when this returns.
    Window window(int x, int y, unsigned width, unsigned height, Rgb colour, bool map = true, Window parent = 0) {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = (static_cast<unsigned long>(colour.r) << 16) | (colour.g << 8) | colour.b;
        const Window w = XCreateWindow(dpy_, parent != 0 ? parent : root(), x, y, width, height, 0, CopyFromParent,
                                       InputOutput, CopyFromParent, CWBackPixel, &attributes);
        if (map) XMapWindow(dpy_, w);
        XSync(dpy_, False);
        return w;
    }

    void set_cardinals(Window w, const char* name, Atom type, std::vector<unsigned long> values) {
        XChangeProperty(dpy_, w, atom(name), type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
        XSync(dpy_, False);
    }
    void set_text(Window w, const char* name, Atom type, const std::string& text) {
        XChangeProperty(dpy_, w, atom(name), type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        XSync(dpy_, False);
    }
    void set_class(Window w, const char* instance, const char* class_name) {
        XClassHint hint{const_cast<char*>(instance), const_cast<char*>(class_name)};
        XSetClassHint(dpy_, w, &hint);
        XSync(dpy_, False);
    }

    // A monitor at (x, 0). Taking the screen's only output over replaces the server's automatic
    // whole-screen monitor.
    void add_monitor(const char* name, int x, int width, int height, bool take_output) {
        XRRScreenResources* resources = XRRGetScreenResources(dpy_, root());
        XRRMonitorInfo* m = XRRAllocateMonitor(dpy_, take_output ? 1 : 0);
        m->name = atom(name);
        m->x = x;
        m->y = 0;
        m->width = width;
        m->height = height;
        m->mwidth = 254;
        m->mheight = 286;
        if (take_output) m->outputs[0] = resources->outputs[0];
        XRRSetMonitor(dpy_, root(), m);
        XSync(dpy_, False);
        XRRFreeMonitors(m);
        XRRFreeScreenResources(resources);
    }

    // Moves the pointer away from what a test looks at.
    void park_pointer(int x, int y) {
        XWarpPointer(dpy_, 0, root(), 0, 0, 0, 0, x, y);
        XSync(dpy_, False);
    }

private:
    ::Display* dpy_;
};

}  // namespace qv::testing
