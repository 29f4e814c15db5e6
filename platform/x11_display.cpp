// The display interfaces on X11: XRandR monitors, XShm grabs (plain XGetImage where shared memory
// cannot be attached, e.g. a remote or sandboxed server), the EWMH window list, and connections
// that survive protocol errors and a vanished server.
#include "platform/display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "common/text.hpp"

namespace qv::platform {
namespace {

using common::Error;
using common::Expected;

// ---- Error handling
// Xlib hands protocol errors to one process-wide handler whose default ends the process, and treats a
// lost connection as fatal. The handlers installed here return instead: an error on one of our
// connections is recorded in the calling thread's innermost trap for that connection (or dropped),
// and a lost connection marks the connection broken. Other libraries' connections keep the handlers
// they had.

struct ErrorTrap;
thread_local ErrorTrap* t_trap = nullptr;

struct ErrorTrap {
    explicit ErrorTrap(::Display* d) : display(d), outer(t_trap) { t_trap = this; }
    ~ErrorTrap() { t_trap = outer; }
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    ::Display* display;
    ErrorTrap* outer;
    int code = 0;  // first X error code seen, 0 for none
};

std::mutex g_handler_mutex;
// A multiset: a closed connection's address may come back from XOpenDisplay on another thread before
// its closing thread has removed it.
std::unordered_multiset<::Display*> g_our_displays;
XErrorHandler g_previous_error_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;

int on_x_error(::Display* d, XErrorEvent* event) {
    for (ErrorTrap* t = t_trap; t != nullptr; t = t->outer) {
        if (t->display == d) {
            if (t->code == 0) t->code = event->error_code;
            return 0;
        }
    }
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(g_handler_mutex);
        if (g_our_displays.contains(d)) return 0;
        previous = g_previous_error_handler;
    }
    return previous != nullptr ? previous(d, event) : 0;
}

// For our connections Xlib then calls the connection's exit handler, which marks it broken.
int on_x_io_error(::Display* d) {
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(g_handler_mutex);
        if (g_our_displays.contains(d)) return 0;
        previous = g_previous_io_handler;
    }
    return previous != nullptr ? previous(d) : 0;
}

void install_handlers_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        XErrorHandler previous_error = XSetErrorHandler(on_x_error);
        XIOErrorHandler previous_io = XSetIOErrorHandler(on_x_io_error);
        std::lock_guard lock(g_handler_mutex);
        g_previous_error_handler = previous_error;
        g_previous_io_handler = previous_io;
    });
}

std::string x_error_text(::Display* d, int code) {
    std::array<char, 128> buffer{};
    XGetErrorText(d, code, buffer.data(), static_cast<int>(buffer.size()));
    return buffer.data();
}

// ---- Text

std::string latin1_to_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::string lossy(std::string_view text) {
    return common::utf8_lossy(
        {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// ---- Atoms

enum AtomIndex : std::size_t {
    a_supporting_wm_check,
    a_client_list_stacking,
    a_net_wm_name,
    a_utf8_string,
    a_compound_text,
    a_net_wm_pid,
    a_net_wm_state,
    a_net_wm_state_hidden,
    a_wm_state,
    a_window_type,
    a_type_desktop,
    a_type_dock,
    a_type_normal,
    a_type_dialog,
    a_type_utility,
    a_type_toolbar,
    a_type_menu,
    a_type_splash,
    a_type_dropdown_menu,
    a_type_popup_menu,
    a_type_tooltip,
    a_type_notification,
    a_type_combo,
    a_type_dnd,
    a_exclude,
    atom_count,
};

constexpr std::array<const char*, atom_count> atom_names = {
    "_NET_SUPPORTING_WM_CHECK",
    "_NET_CLIENT_LIST_STACKING",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "COMPOUND_TEXT",
    "_NET_WM_PID",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "WM_STATE",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "_NET_WM_WINDOW_TYPE_UTILITY",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    exclude_from_capture_property.data(),
};

// ---- Pixels

// Byte position and width of one colour channel inside a pixel value.
struct Channel {
    int shift = 0;
    int bits = 0;
};

Channel channel_of(unsigned long mask) {
    if (mask == 0) return {};
    return {std::countr_zero(mask), std::popcount(mask)};
}

std::uint8_t channel_value(unsigned long pixel, Channel c) {
    if (c.bits == 0) return 0;
    const unsigned long v = (pixel >> c.shift) & ((1UL << c.bits) - 1);
    if (c.bits >= 8) return static_cast<std::uint8_t>(v >> (c.bits - 8));
    return static_cast<std::uint8_t>(v * 255 / ((1UL << c.bits) - 1));
}

// Copies a grabbed image into tightly packed red, green, blue, 255.
void image_to_rgba(XImage* image, std::uint32_t width, std::uint32_t height, std::uint8_t* out) {
    const bool native_little = std::endian::native == std::endian::little;
    if (image->bits_per_pixel == 32 && image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 &&
        image->blue_mask == 0xFF && (image->byte_order == LSBFirst) == native_little) {
        // The common case: each pixel is 0x??RRGGBB in host order.
        for (std::uint32_t row = 0; row < height; ++row) {
            const auto* src = reinterpret_cast<const std::uint8_t*>(image->data) +
                              static_cast<std::size_t>(row) * image->bytes_per_line;
            std::uint8_t* dst = out + static_cast<std::size_t>(row) * width * 4;
            for (std::uint32_t x = 0; x < width; ++x) {
                std::uint32_t p;
                std::memcpy(&p, src + x * 4, 4);
                dst[x * 4 + 0] = static_cast<std::uint8_t>(p >> 16);
                dst[x * 4 + 1] = static_cast<std::uint8_t>(p >> 8);
                dst[x * 4 + 2] = static_cast<std::uint8_t>(p);
                dst[x * 4 + 3] = 255;
            }
        }
        return;
    }
    const Channel red = channel_of(image->red_mask);
    const Channel green = channel_of(image->green_mask);
    const Channel blue = channel_of(image->blue_mask);
    for (std::uint32_t row = 0; row < height; ++row) {
        std::uint8_t* dst = out + static_cast<std::size_t>(row) * width * 4;
        for (std::uint32_t x = 0; x < width; ++x) {
            const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(row));
            dst[x * 4 + 0] = channel_value(p, red);
            dst[x * 4 + 1] = channel_value(p, green);
            dst[x * 4 + 2] = channel_value(p, blue);
            dst[x * 4 + 3] = 255;
        }
    }
}

// ---- Window properties

struct XFreeDeleter {
    void operator()(void* p) const {
        if (p != nullptr) XFree(p);
    }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

struct RawProperty {
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    XPtr<unsigned char> data;
};

class X11Display final : public DisplayConnection {
public:
    static Expected<std::unique_ptr<X11Display>> open(std::string_view name);
    ~X11Display() override;

    bool broken() const { return broken_; }

    Expected<std::vector<Monitor>> monitors() override;
    Expected<void> capture(const Monitor& monitor, std::span<std::uint8_t> rgba) override;
    Expected<Point> cursor_position() override;
    Expected<std::vector<WindowInfo>> windows() override;
    Expected<void> set_excluded_from_capture(std::uint64_t window, bool excluded) override;

private:
    explicit X11Display(::Display* display);

    static void on_connection_lost(::Display*, void* self) {
        static_cast<X11Display*>(self)->broken_ = true;
    }
    Error lost() const { return Error("the connection to the X server was lost"); }

    Monitor screen_monitor();
    Expected<void> grab_shared(const Monitor& m, std::uint8_t* out);
    Expected<void> grab_plain(const Monitor& m, std::uint8_t* out);
    void release_shared();

    std::optional<RawProperty> property(Window w, Atom name, long max_items = 1024);
    std::vector<unsigned long> longs(Window w, Atom name, long max_items = 1024);
    bool has_property(Window w, Atom name) { return property(w, name, 1).has_value(); }
    std::vector<Window> stacking_order();
    Window client_of(Window frame);
    std::optional<Window> find_managed(Window w, int depth);
    std::optional<WindowInfo> describe(Window w);
    std::string title_of(Window w);
    WindowKind kind_of(Window w);

    ::Display* dpy_;
    Window root_;
    int screen_;
    std::array<Atom, atom_count> atoms_{};
    bool broken_ = false;
    bool randr_ = false;
    bool shm_ = false;
    XShmSegmentInfo shm_info_{};
    XImage* shm_image_ = nullptr;
};

X11Display::X11Display(::Display* display)
    : dpy_(display), root_(DefaultRootWindow(display)), screen_(DefaultScreen(display)) {}

Expected<std::unique_ptr<X11Display>> X11Display::open(std::string_view name) {
    install_handlers_once();
    const std::string wanted(name);
    const char* shown = !wanted.empty() ? wanted.c_str() : std::getenv("DISPLAY");
    if (shown == nullptr || *shown == '\0') return Error("no X display is set (DISPLAY is empty)");
    ::Display* d = XOpenDisplay(wanted.empty() ? nullptr : wanted.c_str());
    if (d == nullptr) return Error("cannot open X display " + std::string(shown));
    {
        std::lock_guard lock(g_handler_mutex);
        g_our_displays.insert(d);
    }
    std::unique_ptr<X11Display> self(new X11Display(d));
    XSetIOErrorExitHandler(d, &X11Display::on_connection_lost, self.get());

    std::array<char*, atom_count> names{};
    for (std::size_t i = 0; i < atom_count; ++i) names[i] = const_cast<char*>(atom_names[i]);
    if (XInternAtoms(d, names.data(), static_cast<int>(atom_count), False, self->atoms_.data()) == 0 ||
        self->broken_) {
        return Error("cannot open X display " + std::string(shown))
            .context("the server did not answer");
    }

    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    self->randr_ = XRRQueryExtension(d, &event_base, &error_base) != 0 &&
                   XRRQueryVersion(d, &major, &minor) != 0 && (major > 1 || (major == 1 && minor >= 5));
    self->shm_ = XShmQueryExtension(d) != 0;
    return self;
}

X11Display::~X11Display() {
    release_shared();
    XCloseDisplay(dpy_);
    std::lock_guard lock(g_handler_mutex);
    if (auto it = g_our_displays.find(dpy_); it != g_our_displays.end()) g_our_displays.erase(it);
}

// ---- Monitors

Monitor X11Display::screen_monitor() {
    Monitor m;
    m.primary = true;
    Window root_return = 0;
    int x = 0;
    int y = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    ErrorTrap trap(dpy_);
    if (XGetGeometry(dpy_, root_, &root_return, &x, &y, &width, &height, &border, &depth) != 0) {
        m.width = width;
        m.height = height;
    } else {
        m.width = static_cast<std::uint32_t>(DisplayWidth(dpy_, screen_));
        m.height = static_cast<std::uint32_t>(DisplayHeight(dpy_, screen_));
    }
    return m;
}

Expected<std::vector<Monitor>> X11Display::monitors() {
    if (broken_) return lost();
    std::vector<Monitor> list;
    if (randr_) {
        ErrorTrap trap(dpy_);
        int count = 0;
        XRRMonitorInfo* infos = XRRGetMonitors(dpy_, root_, True, &count);
        for (int i = 0; infos != nullptr && i < count; ++i) {
            const XRRMonitorInfo& info = infos[i];
            Monitor m;
            if (info.name != None) {
                XPtr<char> name(XGetAtomName(dpy_, info.name));
                if (name) m.name = lossy(name.get());
            }
            m.x = info.x;
            m.y = info.y;
            m.width = static_cast<std::uint32_t>(std::max(info.width, 0));
            m.height = static_cast<std::uint32_t>(std::max(info.height, 0));
            m.primary = info.primary != 0;
            list.push_back(std::move(m));
        }
        if (infos != nullptr) XRRFreeMonitors(infos);
    }
    if (broken_) return lost();
    if (list.empty()) list.push_back(screen_monitor());
    if (broken_) return lost();
    // X11 has a primary monitor only where someone chose one; the rest of the system expects exactly
    // one, as it always has elsewhere.
    if (std::none_of(list.begin(), list.end(), [](const Monitor& m) { return m.primary; })) {
        list.front().primary = true;
    }
    return list;
}

// ---- Capture

void X11Display::release_shared() {
    if (shm_image_ == nullptr) return;
    if (!broken_) {
        ErrorTrap trap(dpy_);
        XShmDetach(dpy_, &shm_info_);
        XSync(dpy_, False);
    }
    XDestroyImage(shm_image_);  // frees only the structure; the pixels live in the segment
    shmdt(shm_info_.shmaddr);
    shm_image_ = nullptr;
    shm_info_ = {};
}

Expected<void> X11Display::grab_shared(const Monitor& m, std::uint8_t* out) {
    if (shm_image_ == nullptr || static_cast<std::uint32_t>(shm_image_->width) != m.width ||
        static_cast<std::uint32_t>(shm_image_->height) != m.height) {
        release_shared();
        XImage* image = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen_),
                                        static_cast<unsigned>(DefaultDepth(dpy_, screen_)), ZPixmap,
                                        nullptr, &shm_info_, m.width, m.height);
        if (image == nullptr) return Error("cannot create a shared-memory image");
        const std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * m.height;
        shm_info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (shm_info_.shmid < 0) {
            XDestroyImage(image);
            shm_info_ = {};
            return Error("cannot create a shared-memory segment");
        }
        shm_info_.shmaddr = image->data = static_cast<char*>(shmat(shm_info_.shmid, nullptr, 0));
        if (shm_info_.shmaddr == reinterpret_cast<char*>(-1)) {
            shmctl(shm_info_.shmid, IPC_RMID, nullptr);
            XDestroyImage(image);
            shm_info_ = {};
            return Error("cannot map a shared-memory segment");
        }
        shm_info_.readOnly = False;
        ErrorTrap trap(dpy_);
        const Bool attached = XShmAttach(dpy_, &shm_info_);
        XSync(dpy_, False);
        // Marked for removal now, so the segment goes away with the last user even after a crash.
        shmctl(shm_info_.shmid, IPC_RMID, nullptr);
        if (attached == 0 || trap.code != 0 || broken_) {
            shmdt(shm_info_.shmaddr);
            XDestroyImage(image);
            shm_info_ = {};
            return Error("the X server cannot attach shared memory");
        }
        shm_image_ = image;
    }
    ErrorTrap trap(dpy_);
    if (XShmGetImage(dpy_, root_, shm_image_, m.x, m.y, AllPlanes) == 0 || trap.code != 0) {
        if (broken_) return lost();
        return Error("the area " + std::to_string(m.width) + "x" + std::to_string(m.height) + "+" +
                     std::to_string(m.x) + "+" + std::to_string(m.y) + " is not on the screen");
    }
    image_to_rgba(shm_image_, m.width, m.height, out);
    return {};
}

Expected<void> X11Display::grab_plain(const Monitor& m, std::uint8_t* out) {
    ErrorTrap trap(dpy_);
    XImage* image = XGetImage(dpy_, root_, m.x, m.y, m.width, m.height, AllPlanes, ZPixmap);
    if (image == nullptr) {
        if (broken_) return lost();
        return Error("the area " + std::to_string(m.width) + "x" + std::to_string(m.height) + "+" +
                     std::to_string(m.x) + "+" + std::to_string(m.y) + " is not on the screen");
    }
    image_to_rgba(image, m.width, m.height, out);
    XDestroyImage(image);
    return {};
}

Expected<void> X11Display::capture(const Monitor& monitor, std::span<std::uint8_t> rgba) {
    if (broken_) return lost();
    if (monitor.width == 0 || monitor.height == 0 || monitor.width > 32767 || monitor.height > 32767) {
        return Error("cannot capture an area of " + std::to_string(monitor.width) + "x" +
                     std::to_string(monitor.height) + " pixels");
    }
    const std::size_t needed = static_cast<std::size_t>(monitor.width) * monitor.height * 4;
    if (rgba.size() < needed) {
        return Error("the capture buffer holds " + std::to_string(rgba.size()) + " bytes, " +
                     std::to_string(needed) + " are needed");
    }
    if (shm_) {
        auto grabbed = grab_shared(monitor, rgba.data());
        if (grabbed || broken_ || shm_image_ != nullptr) return grabbed;
        // Shared memory could not be set up with this server: grab through the socket from now on.
        shm_ = false;
    }
    return grab_plain(monitor, rgba.data());
}

// ---- Pointer

Expected<Point> X11Display::cursor_position() {
    if (broken_) return lost();
    Window root_return = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int win_x = 0;
    int win_y = 0;
    unsigned int mask = 0;
    ErrorTrap trap(dpy_);
    const Bool on_screen =
        XQueryPointer(dpy_, root_, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask);
    if (broken_) return lost();
    if (on_screen == 0) return Error("the pointer is on another X screen");
    return Point{root_x, root_y};
}

// ---- Windows

std::optional<RawProperty> X11Display::property(Window w, Atom name, long max_items) {
    RawProperty p;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, w, name, 0, max_items, False, AnyPropertyType, &p.type, &p.format,
                           &p.count, &after, &data) != Success) {
        return std::nullopt;
    }
    p.data.reset(data);
    if (p.type == None) return std::nullopt;
    return p;
}

// A format-32 property's items; Xlib hands them over as longs, whatever the width of long.
std::vector<unsigned long> X11Display::longs(Window w, Atom name, long max_items) {
    auto p = property(w, name, max_items);
    if (!p || p->format != 32 || !p->data) return {};
    const auto* items = reinterpret_cast<const unsigned long*>(p->data.get());
    return {items, items + p->count};
}

// Client windows bottom to top, as the window manager stacks them; without an EWMH window manager,
// the children of the root window with the client window found inside each frame.
std::vector<Window> X11Display::stacking_order() {
    const auto check = longs(root_, atoms_[a_supporting_wm_check], 1);
    if (!check.empty()) {
        // A window manager that died leaves its properties behind; its check window goes with it.
        const auto again = longs(check[0], atoms_[a_supporting_wm_check], 1);
        if (!again.empty() && again[0] == check[0]) {
            auto stack = property(root_, atoms_[a_client_list_stacking], 1 << 16);
            if (stack && stack->format == 32 && stack->type == XA_WINDOW) {
                const auto* items = reinterpret_cast<const unsigned long*>(stack->data.get());
                return {items, items + stack->count};
            }
        }
    }
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(dpy_, root_, &root_return, &parent, &children, &count) == 0) return {};
    XPtr<Window> owned(children);
    std::vector<Window> order;
    order.reserve(count);
    for (unsigned int i = 0; i < count; ++i) order.push_back(client_of(children[i]));
    return order;
}

// The window that carries WM_STATE (set by the window manager on the clients it manages) inside a
// frame, searched depth first; the frame itself when none does, as with no window manager at all.
Window X11Display::client_of(Window frame) {
    return find_managed(frame, 0).value_or(frame);
}

std::optional<Window> X11Display::find_managed(Window w, int depth) {
    if (has_property(w, atoms_[a_wm_state])) return w;
    if (depth >= 4) return std::nullopt;
    Window root_return = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(dpy_, w, &root_return, &parent, &children, &count) == 0) return std::nullopt;
    XPtr<Window> owned(children);
    for (unsigned int i = count; i-- > 0;) {
        if (auto found = find_managed(children[i], depth + 1)) return found;
    }
    return std::nullopt;
}

std::string X11Display::title_of(Window w) {
    if (auto p = property(w, atoms_[a_net_wm_name], 4096);
        p && p->format == 8 && p->type == atoms_[a_utf8_string] && p->data) {
        return lossy({reinterpret_cast<const char*>(p->data.get()), p->count});
    }
    auto p = property(w, XA_WM_NAME, 4096);
    if (!p || p->format != 8 || !p->data) return {};
    const std::string_view raw(reinterpret_cast<const char*>(p->data.get()), p->count);
    if (p->type == atoms_[a_utf8_string]) return lossy(raw);
    if (p->type == atoms_[a_compound_text]) {
        XTextProperty text{p->data.get(), p->type, p->format, p->count};
        char** list = nullptr;
        int n = 0;
        if (Xutf8TextPropertyToTextList(dpy_, &text, &list, &n) >= Success && list != nullptr) {
            std::string joined;
            for (int i = 0; i < n; ++i) joined += list[i];
            XFreeStringList(list);
            return lossy(joined);
        }
    }
    return latin1_to_utf8(raw);
}

WindowKind X11Display::kind_of(Window w) {
    for (unsigned long type : longs(w, atoms_[a_window_type], 32)) {
        const auto atom = static_cast<Atom>(type);
        if (atom == atoms_[a_type_desktop]) return WindowKind::desktop;
        if (atom == atoms_[a_type_dock]) return WindowKind::dock;
        if (atom == atoms_[a_type_normal] || atom == atoms_[a_type_dialog]) return WindowKind::normal;
        for (std::size_t i = a_type_utility; i <= a_type_dnd; ++i) {
            if (atom == atoms_[i]) return WindowKind::tool;
        }
    }
    return WindowKind::normal;
}

std::optional<WindowInfo> X11Display::describe(Window w) {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(dpy_, w, &attributes) == 0) return std::nullopt;
    int x = 0;
    int y = 0;
    Window child = 0;
    if (XTranslateCoordinates(dpy_, w, root_, 0, 0, &x, &y, &child) == 0) return std::nullopt;

    WindowInfo info;
    info.id = w;
    info.x = x;
    info.y = y;
    info.width = attributes.width;
    info.height = attributes.height;
    info.visible = attributes.map_state == IsViewable;
    info.kind = attributes.override_redirect != 0 ? WindowKind::tool : kind_of(w);

    XClassHint hint{};
    if (XGetClassHint(dpy_, w, &hint) != 0) {
        if (hint.res_name != nullptr) info.instance_name = latin1_to_utf8(hint.res_name);
        if (hint.res_class != nullptr) info.class_name = latin1_to_utf8(hint.res_class);
        XFree(hint.res_name);
        XFree(hint.res_class);
    }
    info.title = title_of(w);
    if (const auto pid = longs(w, atoms_[a_net_wm_pid], 1); !pid.empty()) {
        info.pid = static_cast<std::uint32_t>(pid[0]);
    }
    for (unsigned long state : longs(w, atoms_[a_net_wm_state], 64)) {
        if (static_cast<Atom>(state) == atoms_[a_net_wm_state_hidden]) info.minimized = true;
    }
    if (const auto wm_state = longs(w, atoms_[a_wm_state], 2);
        !wm_state.empty() && wm_state[0] == IconicState) {
        info.minimized = true;
    }
    if (const auto excluded = longs(w, atoms_[a_exclude], 1); !excluded.empty()) {
        info.excluded_from_capture = excluded[0] != 0;
    }
    return info;
}

Expected<std::vector<WindowInfo>> X11Display::windows() {
    if (broken_) return lost();
    // Windows may vanish at any moment; the errors that causes are caught here and the window dropped.
    ErrorTrap trap(dpy_);
    const std::vector<Window> order = stacking_order();
    std::vector<WindowInfo> list;
    list.reserve(order.size());
    for (auto it = order.rbegin(); it != order.rend() && !broken_; ++it) {
        if (auto info = describe(*it)) list.push_back(std::move(*info));
    }
    if (broken_) return lost();
    return list;
}

Expected<void> X11Display::set_excluded_from_capture(std::uint64_t window, bool excluded) {
    if (broken_) return lost();
    ErrorTrap trap(dpy_);
    const auto w = static_cast<Window>(window);
    if (excluded) {
        const unsigned long one = 1;
        XChangeProperty(dpy_, w, atoms_[a_exclude], XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&one), 1);
    } else {
        XDeleteProperty(dpy_, w, atoms_[a_exclude]);
    }
    XSync(dpy_, False);
    if (broken_) return lost();
    if (trap.code != 0) {
        return Error("cannot mark window " + std::to_string(window), Error(x_error_text(dpy_, trap.code)));
    }
    return {};
}

}  // namespace

Expected<std::unique_ptr<DisplayConnection>> open_display(std::string_view name) {
    auto opened = X11Display::open(name);
    if (!opened) return std::move(opened).error();
    return std::unique_ptr<DisplayConnection>(std::move(*opened));
}

Expected<DisplayConnection*> thread_display() {
    thread_local std::unique_ptr<X11Display> connection;
    if (connection && connection->broken()) connection.reset();
    if (!connection) {
        auto opened = X11Display::open({});
        if (!opened) return std::move(opened).error();
        connection = std::move(*opened);
    }
    return connection.get();
}

std::string app_name_of_process(std::uint32_t pid) {
    if (pid == 0) return {};
    const std::string dir = "/proc/" + std::to_string(pid);
    std::array<char, 4096> target{};
    const ssize_t n = readlink((dir + "/exe").c_str(), target.data(), target.size() - 1);
    if (n > 0) {
        std::string_view path(target.data(), static_cast<std::size_t>(n));
        // A program replaced on disk while running (an update) reads "... (deleted)".
        constexpr std::string_view deleted = " (deleted)";
        if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
        const auto slash = path.rfind('/');
        const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (!base.empty()) return lossy(base);
    }
    std::ifstream comm(dir + "/comm");
    std::string name;
    if (!std::getline(comm, name)) return {};
    return lossy(name);
}

}  // namespace qv::platform
