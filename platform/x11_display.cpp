// The display interfaces on X11: XRandR monitors, XShm grabs (plain XGetImage where shared memory
// cannot be attached, e.g. a remote or sandboxed server) and the EWMH window list, over an
// x11::Connection, which survives protocol errors and a vanished server.
//
// The window list runs in every capture step. Through Xlib it costs a dozen round trips per window
// (about 18 ms for 30 windows), so it is read over the connection's second, XCB side, which sends
// every request for every window before it waits for the first reply.
#include "platform/display.hpp"

#include "platform/x11_connection.hpp"
#include "platform/x11_text.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "common/text.hpp"

namespace qv::platform {
namespace {

using common::Error;
using common::Expected;
using x11::latin1_to_utf8;

// ---- Text

std::string lossy(std::string_view text) {
    return common::utf8_lossy({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// ---- Atoms

enum AtomIndex : std::size_t {
    AtomSupportingWmCheck,
    AtomClientListStacking,
    AtomNetWmName,
    AtomUtf8String,
    AtomCompoundText,
    AtomNetWmPid,
    AtomNetWmState,
    AtomNetWmStateHidden,
    AtomWmState,
    AtomWindowType,
    AtomTypeDesktop,
    AtomTypeDock,
    AtomTypeNormal,
    AtomTypeDialog,
    AtomTypeUtility,
    AtomTypeToolbar,
    AtomTypeMenu,
    AtomTypeSplash,
    AtomTypeDropdownMenu,
    AtomTypePopupMenu,
    AtomTypeTooltip,
    AtomTypeNotification,
    AtomTypeCombo,
    AtomTypeDnd,
    AtomExclude,
    AtomCount,
};

constexpr std::array<const char*, AtomCount> kAtomNames = {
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
    kExcludeFromCaptureProperty.data(),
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

// Copies rows [first_row, end_row) of a grabbed image into the same rows of `out`, tightly packed red,
// green, blue, 255.
void image_to_rgba(XImage* image, std::uint32_t width, std::uint32_t first_row, std::uint32_t end_row,
                   std::uint8_t* out) {
    if (std::endian::native == std::endian::little && image->byte_order == LSBFirst && image->bits_per_pixel == 32 &&
        image->red_mask == 0xFF0000 && image->green_mask == 0xFF00 && image->blue_mask == 0xFF) {
        // The common case: each pixel is 0x??RRGGBB in host order; red, green, blue, alpha in memory is
        // 0xAABBGGRR. Groups of eight let the compiler use vector instructions at -O2.
        const auto swap = [](std::uint32_t p) {
            return 0xFF000000u | ((p & 0xFFu) << 16) | (p & 0xFF00u) | ((p >> 16) & 0xFFu);
        };
        for (std::uint32_t row = first_row; row < end_row; ++row) {
            const auto* src = reinterpret_cast<const std::uint8_t*>(image->data) +
                              static_cast<std::size_t>(row) * image->bytes_per_line;
            std::uint8_t* dst = out + static_cast<std::size_t>(row) * width * 4;
            std::uint32_t x = 0;
            for (; x + 8 <= width; x += 8) {
                std::uint32_t group[8];
                std::memcpy(group, src + x * 4, sizeof group);
                for (std::uint32_t& p : group) p = swap(p);
                std::memcpy(dst + x * 4, group, sizeof group);
            }
            for (; x < width; ++x) {
                std::uint32_t p;
                std::memcpy(&p, src + x * 4, 4);
                p = swap(p);
                std::memcpy(dst + x * 4, &p, 4);
            }
        }
        return;
    }
    const Channel red = channel_of(image->red_mask);
    const Channel green = channel_of(image->green_mask);
    const Channel blue = channel_of(image->blue_mask);
    for (std::uint32_t row = first_row; row < end_row; ++row) {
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

// ---- Window list over XCB

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Waits for one reply; an error (the window is gone) gives none.
template <class R, class Cookie>
Reply<R> take(xcb_connection_t* c, R* (*wait)(xcb_connection_t*, Cookie, xcb_generic_error_t**), Cookie cookie) {
    xcb_generic_error_t* error = nullptr;
    R* reply = wait(c, cookie, &error);
    std::free(error);
    return Reply<R>(reply);
}

struct Property {
    Reply<xcb_get_property_reply_t> reply;

    bool present() const { return reply && reply->type != XCB_NONE; }
    xcb_atom_t type() const { return reply ? reply->type : XCB_NONE; }
    std::span<const std::uint32_t> items() const {
        if (!present() || reply->format != 32) return {};
        return {static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())),
                static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4};
    }
    std::string_view text() const {
        if (!present() || reply->format != 8) return {};
        return {static_cast<const char*>(xcb_get_property_value(reply.get())),
                static_cast<std::size_t>(xcb_get_property_value_length(reply.get()))};
    }
};

class WindowLister {
public:
    // Learns the atoms it reads; fails only when the connection does.
    static std::unique_ptr<WindowLister> connect(xcb_connection_t* c, xcb_window_t root);
    WindowLister(const WindowLister&) = delete;
    WindowLister& operator=(const WindowLister&) = delete;

    bool broken() const { return xcb_connection_has_error(c_) != 0; }
    // Compound-text titles are decoded through Xlib, which needs a display for its locale tables.
    // The list is read again only when the server reported a change to a window it came from (or
    // the last reading is older than kKeepLimit): reading it costs the server a dozen requests a window.
    // `sync`: make sure of every change the server made so far (a round trip); without it only the
    // changes already reported are seen, and the rest at the next call.
    std::vector<WindowInfo> list(::Display* text_display, bool sync = true);
    // Whether a change has been told of that the next list has not taken yet; reads what has arrived
    // without waiting.
    bool changes_pending();
    int descriptor() const { return xcb_get_file_descriptor(c_); }

private:
    WindowLister(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {}

    // From here on the server tells this connection of changes to the window: moves, resizes, mapping,
    // children coming and going, and property changes.
    void watch(xcb_window_t w) {
        const std::uint32_t mask =
            XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
        // A window that has gone answers with an error, which take_changes counts as a change.
        xcb_change_window_attributes(c_, w, XCB_CW_EVENT_MASK, &mask);
    }
    // Whether the server told of any change since the previous call. With `sync` a round trip first:
    // the event of every change the server made before it arrives ahead of its reply.
    bool take_changes(bool sync);

    xcb_get_property_cookie_t ask(xcb_window_t w, AtomIndex name, std::uint32_t items) {
        return xcb_get_property(c_, 0, w, atoms_[name], XCB_ATOM_ANY, 0, items);
    }
    xcb_get_property_cookie_t ask(xcb_window_t w, xcb_atom_t name, std::uint32_t items) {
        return xcb_get_property(c_, 0, w, name, XCB_ATOM_ANY, 0, items);
    }
    Property get(xcb_get_property_cookie_t cookie) { return {take(c_, xcb_get_property_reply, cookie)}; }
    std::vector<xcb_window_t> children(xcb_window_t w);
    std::vector<xcb_window_t> stacking_order();
    std::vector<xcb_window_t> clients_of(const std::vector<xcb_window_t>& frames);
    void describe(std::span<const xcb_window_t> windows, ::Display* text_display, std::vector<WindowInfo>& out);
    std::string title(const Property& net_name, const Property& name, ::Display* text_display);
    WindowKind kind(const Property& types) const;

    xcb_connection_t* c_;
    xcb_window_t root_;
    std::array<xcb_atom_t, AtomCount> atoms_{};
    std::optional<std::vector<WindowInfo>> kept_;
    std::chrono::steady_clock::time_point kept_at_{};
    bool pending_ = false;
};

// A safety net only: every change that matters is reported by the server.
constexpr auto kKeepLimit = std::chrono::seconds(1);

std::unique_ptr<WindowLister> WindowLister::connect(xcb_connection_t* c, xcb_window_t root) {
    std::unique_ptr<WindowLister> self(new WindowLister(c, root));
    std::array<xcb_intern_atom_cookie_t, AtomCount> cookies{};
    for (std::size_t i = 0; i < AtomCount; ++i) {
        cookies[i] = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(kAtomNames[i])), kAtomNames[i]);
    }
    bool answered = true;
    for (std::size_t i = 0; i < AtomCount; ++i) {
        auto reply = take(c, xcb_intern_atom_reply, cookies[i]);
        if (!reply)
            answered = false;
        else
            self->atoms_[i] = reply->atom;
    }
    if (!answered) return nullptr;
    // Top-level windows coming, going, moving, and the window manager's lists on the root window.
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &mask);
    return self;
}

bool WindowLister::take_changes(bool sync) {
    if (sync) std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    changes_pending();
    return std::exchange(pending_, false);
}

bool WindowLister::changes_pending() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
        pending_ = true;
        std::free(event);
    }
    return pending_;
}

std::vector<xcb_window_t> WindowLister::children(xcb_window_t w) {
    auto tree = take(c_, xcb_query_tree_reply, xcb_query_tree(c_, w));
    if (!tree) return {};
    const xcb_window_t* first = xcb_query_tree_children(tree.get());
    return {first, first + xcb_query_tree_children_length(tree.get())};
}

// Client windows bottom to top, as the window manager stacks them; without an EWMH window manager,
// the children of the root window with the client window found inside each frame.
std::vector<xcb_window_t> WindowLister::stacking_order() {
    const Property check = get(ask(root_, AtomSupportingWmCheck, 1));
    if (!check.items().empty()) {
        // A window manager that died leaves its properties behind; its check window goes with it.
        const xcb_window_t wm = check.items()[0];
        watch(wm);
        auto again_cookie = ask(wm, AtomSupportingWmCheck, 1);
        auto stack_cookie = ask(root_, AtomClientListStacking, 1 << 16);
        const Property again = get(again_cookie);
        const Property stack = get(stack_cookie);
        if (!again.items().empty() && again.items()[0] == wm && stack.type() == XCB_ATOM_WINDOW) {
            return {stack.items().begin(), stack.items().end()};
        }
    }
    return clients_of(children(root_));
}

// For each frame the window inside it that carries WM_STATE (which a window manager sets on the
// clients it manages), searched level by level with every level's requests sent at once; the frame
// itself when none does, as with no window manager at all.
std::vector<xcb_window_t> WindowLister::clients_of(const std::vector<xcb_window_t>& frames) {
    struct Candidate {
        std::size_t frame;
        xcb_window_t window;
    };
    std::vector<xcb_window_t> clients = frames;
    std::vector<bool> found(frames.size(), false);
    std::vector<Candidate> level;
    for (std::size_t i = 0; i < frames.size(); ++i) level.push_back({i, frames[i]});
    constexpr int deepest = 4;
    for (int depth = 0; !level.empty(); ++depth) {
        std::vector<xcb_get_property_cookie_t> states;
        states.reserve(level.size());
        for (const Candidate& c : level) {
            watch(c.window);
            states.push_back(ask(c.window, AtomWmState, 0));
        }
        for (std::size_t i = 0; i < level.size(); ++i) {
            if (get(states[i]).present() && !found[level[i].frame]) {
                found[level[i].frame] = true;
                clients[level[i].frame] = level[i].window;
            }
        }
        if (depth == deepest) break;
        std::vector<std::pair<std::size_t, xcb_query_tree_cookie_t>> trees;
        for (const Candidate& c : level) {
            if (!found[c.frame]) trees.emplace_back(c.frame, xcb_query_tree(c_, c.window));
        }
        std::vector<Candidate> next;
        for (auto& [frame, cookie] : trees) {
            auto tree = take(c_, xcb_query_tree_reply, cookie);
            if (!tree) continue;
            const xcb_window_t* kids = xcb_query_tree_children(tree.get());
            // Topmost child first.
            for (int k = xcb_query_tree_children_length(tree.get()); k-- > 0;) {
                next.push_back({frame, kids[k]});
            }
        }
        level = std::move(next);
    }
    return clients;
}

std::string WindowLister::title(const Property& net_name, const Property& name, ::Display* text_display) {
    if (net_name.type() == atoms_[AtomUtf8String] && net_name.reply->format == 8) {
        return lossy(net_name.text());
    }
    const std::string_view raw = name.text();
    if (raw.empty()) return {};
    if (name.type() == atoms_[AtomUtf8String]) return lossy(raw);
    if (name.type() == atoms_[AtomCompoundText]) {
        std::string copy(raw);
        XTextProperty text{reinterpret_cast<unsigned char*>(copy.data()), name.type(), 8, copy.size()};
        char** list = nullptr;
        int n = 0;
        if (Xutf8TextPropertyToTextList(text_display, &text, &list, &n) >= Success && list != nullptr) {
            std::string joined;
            for (int i = 0; i < n; ++i) joined += list[i];
            XFreeStringList(list);
            return lossy(joined);
        }
    }
    return latin1_to_utf8(raw);
}

WindowKind WindowLister::kind(const Property& types) const {
    for (const std::uint32_t atom : types.items()) {
        if (atom == atoms_[AtomTypeDesktop]) return WindowKind::Desktop;
        if (atom == atoms_[AtomTypeDock]) return WindowKind::Dock;
        if (atom == atoms_[AtomTypeNormal] || atom == atoms_[AtomTypeDialog]) return WindowKind::Normal;
        for (std::size_t i = AtomTypeUtility; i <= AtomTypeDnd; ++i) {
            if (atom == atoms_[i]) return WindowKind::Tool;
        }
    }
    return WindowKind::Normal;
}

void WindowLister::describe(std::span<const xcb_window_t> windows, ::Display* text_display,
                            std::vector<WindowInfo>& out) {
    struct Asked {
        xcb_get_window_attributes_cookie_t attributes;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
        xcb_get_property_cookie_t wm_class, net_name, name, pid, net_state, wm_state, type, exclude;
    };
    std::vector<Asked> asked;
    asked.reserve(windows.size());
    for (const xcb_window_t w : windows) {
        watch(w);
        asked.push_back({
            xcb_get_window_attributes(c_, w),
            xcb_get_geometry(c_, w),
            xcb_translate_coordinates(c_, w, root_, 0, 0),
            ask(w, XCB_ATOM_WM_CLASS, 256),
            ask(w, AtomNetWmName, 1024),
            ask(w, XCB_ATOM_WM_NAME, 1024),
            ask(w, AtomNetWmPid, 1),
            ask(w, AtomNetWmState, 64),
            ask(w, AtomWmState, 2),
            ask(w, AtomWindowType, 32),
            ask(w, AtomExclude, 1),
        });
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        // Every reply is collected, also for a window that turns out to be gone.
        const Asked& a = asked[i];
        auto attributes = take(c_, xcb_get_window_attributes_reply, a.attributes);
        auto geometry = take(c_, xcb_get_geometry_reply, a.geometry);
        auto origin = take(c_, xcb_translate_coordinates_reply, a.origin);
        const Property wm_class = get(a.wm_class);
        const Property net_name = get(a.net_name);
        const Property name = get(a.name);
        const Property pid = get(a.pid);
        const Property net_state = get(a.net_state);
        const Property wm_state = get(a.wm_state);
        const Property type = get(a.type);
        const Property exclude = get(a.exclude);
        if (!attributes || !geometry || !origin) continue;

        WindowInfo info;
        info.id = windows[i];
        info.x = origin->dst_x;
        info.y = origin->dst_y;
        info.width = geometry->width;
        info.height = geometry->height;
        info.visible = attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        info.kind = attributes->override_redirect != 0 ? WindowKind::Tool : kind(type);
        // WM_CLASS is "instance\0class\0".
        const std::string_view classes = wm_class.text();
        const std::size_t gap = classes.find('\0');
        if (gap != std::string_view::npos) {
            info.instance_name = latin1_to_utf8(classes.substr(0, gap));
            std::string_view rest = classes.substr(gap + 1);
            if (const std::size_t end = rest.find('\0'); end != std::string_view::npos) {
                rest = rest.substr(0, end);
            }
            info.class_name = latin1_to_utf8(rest);
        }
        info.title = title(net_name, name, text_display);
        if (!pid.items().empty()) info.pid = pid.items()[0];
        for (const std::uint32_t state : net_state.items()) {
            if (state == atoms_[AtomNetWmStateHidden]) info.minimized = true;
        }
        if (!wm_state.items().empty() && wm_state.items()[0] == IconicState) info.minimized = true;
        if (!exclude.items().empty()) info.excluded_from_capture = exclude.items()[0] != 0;
        out.push_back(std::move(info));
    }
}

std::vector<WindowInfo> WindowLister::list(::Display* text_display, bool sync) {
    const auto now = std::chrono::steady_clock::now();
    const bool changed = take_changes(sync);
    if (kept_ && !changed && now - kept_at_ < kKeepLimit && !broken()) return *kept_;
    kept_.reset();
    std::vector<xcb_window_t> order = stacking_order();
    std::reverse(order.begin(), order.end());
    std::vector<WindowInfo> out;
    out.reserve(order.size());
    // In slices, so the replies waiting in the server stay few.
    constexpr std::size_t slice = 64;
    for (std::size_t first = 0; first < order.size() && !broken(); first += slice) {
        const std::size_t n = std::min(slice, order.size() - first);
        describe(std::span(order).subspan(first, n), text_display, out);
    }
    // Changes while the list was read are reported by the next take_changes.
    if (!broken()) {
        kept_ = out;
        kept_at_ = now;
    }
    return out;
}

// ---- The connection

struct XFreeDeleter {
    void operator()(void* p) const {
        if (p != nullptr) XFree(p);
    }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

class X11Display final : public DisplayConnection {
public:
    static Expected<std::unique_ptr<X11Display>> open(std::string_view name);
    ~X11Display() override;

    bool broken() const { return connection_->lost(); }

    Expected<std::vector<Monitor>> monitors() override;
    Expected<void> capture(const Monitor& monitor, std::span<std::uint8_t> rgba) override;
    Expected<RowRange> fetch_changes(const Monitor& monitor, bool full) override;
    Expected<void> read_fetched(const Monitor& monitor, std::span<std::uint8_t> rgba) override;
    Expected<ChangeWait> wait_for_change(std::chrono::milliseconds timeout, WakeSignal& wake) override;
    Expected<Point> cursor_position() override;
    Expected<std::vector<WindowInfo>> windows() override;
    Expected<void> set_excluded_from_capture(std::uint64_t window, bool excluded) override;

private:
    explicit X11Display(std::unique_ptr<x11::Connection> connection);

    Error lost() const { return Error("the connection to the X server was lost"); }

    Monitor screen_monitor();
    Expected<void> check_area(const Monitor& m, std::size_t buffer_bytes);
    // Rows [first, first + rows) of the monitor into the same rows of `out`.
    Expected<void> grab(const Monitor& m, std::uint32_t first, std::uint32_t rows, std::uint8_t* out);
    // The same rows into the shared image only.
    Expected<void> fetch_shared(const Monitor& m, std::uint32_t first, std::uint32_t rows);
    Expected<void> grab_shared(const Monitor& m, std::uint32_t first, std::uint32_t rows, std::uint8_t* out);
    Expected<void> grab_plain(const Monitor& m, std::uint32_t first, std::uint32_t rows, std::uint8_t* out);
    void release_shared();
    bool start_damage();
    bool tracking(const Monitor& monitor) const;
    bool drain_damage_events();
    // Asks the server for the pointer's motion (raw device motion, which warps do not make, and motion
    // over the root window) and for changes of its shape.
    void watch_pointer();
    bool pointer_event(const XEvent& event) const;

    std::unique_ptr<x11::Connection> connection_;
    ::Display* dpy_;
    Window root_;
    int screen_;
    Atom exclude_atom_ = None;
    std::unique_ptr<WindowLister> lister_;  // made on first use
    bool randr_ = false;
    bool shm_ = false;
    XShmSegmentInfo shm_info_{};
    XImage* shm_image_ = nullptr;
    // Drawing on the screen as the server reports it (the DAMAGE extension), and the area the shared
    // image holds up to date for fetch_changes (when tracked_).
    bool damage_ext_ = false;
    int damage_event_base_ = 0;
    bool fixes_ = false;
    int fixes_event_base_ = 0;
    int xi_opcode_ = -1;  // the input extension 2.2 or later, when the server has it
    // The pointer's motion is asked for once, on the first wait_for_change. A report of it made after the
    // last cursor_position (its serial no lower than that request's) means the position read is stale.
    bool watching_pointer_ = false;
    unsigned long pointer_serial_ = 0;
    bool pointer_moved_ = false;
    Damage damage_ = None;
    XserverRegion damaged_ = None;
    bool tracked_ = false;
    Monitor tracked_monitor_;
    // Round trips on this connection so far, and their count at the end of the last fetch_changes. After
    // a round trip every report of drawing the server made before it is in the event queue, so without
    // one there the region need not be asked for.
    std::uint64_t round_trips_ = 0;
    std::uint64_t round_trips_at_fetch_ = 0;
    // The last fetch_changes found nothing drawn without asking the server, and windows() has not been
    // called since. A window change that shows draws on the screen; one that does not (a new title,
    // say) changes nothing on the picture that was not there before, so the window list may take it
    // from the reports already in and leave the round trip out.
    bool still_since_fetch_ = false;
};

X11Display::X11Display(std::unique_ptr<x11::Connection> connection)
    : connection_(std::move(connection)),
      dpy_(connection_->display()),
      root_(DefaultRootWindow(dpy_)),
      screen_(DefaultScreen(dpy_)) {}

Expected<std::unique_ptr<X11Display>> X11Display::open(std::string_view name) {
    const std::string shown = x11::display_to_open(std::string(name));
    if (shown.empty()) return Error("no X display is set (DISPLAY is empty)");
    auto connection = x11::Connection::connect(shown);
    if (!connection) return Error("cannot open X display " + shown);
    std::unique_ptr<X11Display> self(new X11Display(std::move(connection)));
    ::Display* d = self->dpy_;

    self->exclude_atom_ = XInternAtom(d, kAtomNames[AtomExclude], False);
    if (self->exclude_atom_ == None || self->broken()) {
        return Error("cannot open X display " + shown, Error("the server did not answer"));
    }

    int opcode = 0;
    int event_base = 0;
    int error_base = 0;
    int major = 0;
    int minor = 0;
    // Asked through the core protocol first: libXrandr leaks a little per connection to a server
    // without the extension.
    self->randr_ = XQueryExtension(d, "RANDR", &opcode, &event_base, &error_base) != 0 &&
                   XRRQueryExtension(d, &event_base, &error_base) != 0 && XRRQueryVersion(d, &major, &minor) != 0 &&
                   (major > 1 || (major == 1 && minor >= 5));
    self->shm_ = XShmQueryExtension(d) != 0;
    int fixes_major = 0;
    int fixes_minor = 0;
    int damage_error_base = 0;
    self->fixes_ = XQueryExtension(d, "XFIXES", &opcode, &event_base, &error_base) != 0 &&
                   XFixesQueryExtension(d, &self->fixes_event_base_, &error_base) != 0 &&
                   XFixesQueryVersion(d, &fixes_major, &fixes_minor) != 0;
    self->damage_ext_ = XQueryExtension(d, "DAMAGE", &opcode, &event_base, &error_base) != 0 && self->fixes_ &&
                        fixes_major >= 2 &&
                        XDamageQueryExtension(d, &self->damage_event_base_, &damage_error_base) != 0;
    return self;
}

X11Display::~X11Display() {
    if (damage_ != None && !broken()) {
        XDamageDestroy(dpy_, damage_);
        XFixesDestroyRegion(dpy_, damaged_);
    }
    release_shared();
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
    if (broken()) return lost();
    std::vector<Monitor> list;
    if (randr_) {
        int count = 0;
        XRRMonitorInfo* infos = XRRGetMonitors(dpy_, root_, True, &count);
        for (int i = 0; infos != nullptr && i < count; ++i) {
            const XRRMonitorInfo& info = infos[i];
            Monitor m;
            if (info.name != None) {
                XPtr<char> name(XGetAtomName(dpy_, info.name));
                if (name) m.name = latin1_to_utf8(name.get());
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
    if (broken()) return lost();
    if (list.empty()) list.push_back(screen_monitor());
    if (broken()) return lost();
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
    if (!broken()) {
        XShmDetach(dpy_, &shm_info_);
        XSync(dpy_, False);
    }
    XDestroyImage(shm_image_);  // frees only the structure; the pixels live in the segment
    shmdt(shm_info_.shmaddr);
    shm_image_ = nullptr;
    shm_info_ = {};
}

Expected<void> X11Display::grab_shared(const Monitor& m, std::uint32_t first, std::uint32_t rows, std::uint8_t* out) {
    if (auto fetched = fetch_shared(m, first, rows); !fetched) return fetched;
    image_to_rgba(shm_image_, m.width, first, first + rows, out);
    return {};
}

Expected<void> X11Display::fetch_shared(const Monitor& m, std::uint32_t first, std::uint32_t rows) {
    if (shm_image_ == nullptr || static_cast<std::uint32_t>(shm_image_->width) != m.width ||
        static_cast<std::uint32_t>(shm_image_->height) != m.height) {
        release_shared();
        XImage* image =
            XShmCreateImage(dpy_, DefaultVisual(dpy_, screen_), static_cast<unsigned>(DefaultDepth(dpy_, screen_)),
                            ZPixmap, nullptr, &shm_info_, m.width, m.height);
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
        connection_->clear_errors();
        const Bool attached = XShmAttach(dpy_, &shm_info_);
        XSync(dpy_, False);
        // Marked for removal now, so the segment goes away with the last user even after a crash.
        shmctl(shm_info_.shmid, IPC_RMID, nullptr);
        if (attached == 0 || connection_->take_error() || broken()) {
            shmdt(shm_info_.shmaddr);
            XDestroyImage(image);
            shm_info_ = {};
            return Error("the X server cannot attach shared memory");
        }
        shm_image_ = image;
    }
    connection_->clear_errors();
    // Only the rows asked for: the request takes the image's size and its place in the segment.
    char* const whole = shm_image_->data;
    shm_image_->data = whole + static_cast<std::size_t>(first) * static_cast<std::size_t>(shm_image_->bytes_per_line);
    shm_image_->height = static_cast<int>(rows);
    const Status status = XShmGetImage(dpy_, root_, shm_image_, m.x, m.y + static_cast<int>(first), AllPlanes);
    shm_image_->data = whole;
    shm_image_->height = static_cast<int>(m.height);
    if (status == 0 || connection_->take_error()) {
        if (broken()) return lost();
        return Error("the area " + std::to_string(m.width) + "x" + std::to_string(m.height) + "+" +
                     std::to_string(m.x) + "+" + std::to_string(m.y) + " is not on the screen");
    }
    return {};
}

Expected<void> X11Display::grab_plain(const Monitor& m, std::uint32_t first, std::uint32_t rows, std::uint8_t* out) {
    XImage* image = XGetImage(dpy_, root_, m.x, m.y + static_cast<int>(first), m.width, rows, AllPlanes, ZPixmap);
    if (image == nullptr) {
        if (broken()) return lost();
        return Error("the area " + std::to_string(m.width) + "x" + std::to_string(m.height) + "+" +
                     std::to_string(m.x) + "+" + std::to_string(m.y) + " is not on the screen");
    }
    image_to_rgba(image, m.width, 0, rows, out + static_cast<std::size_t>(first) * m.width * 4);
    XDestroyImage(image);
    return {};
}

Expected<void> X11Display::check_area(const Monitor& monitor, std::size_t buffer_bytes) {
    if (monitor.width == 0 || monitor.height == 0 || monitor.width > 32767 || monitor.height > 32767) {
        return Error("cannot capture an area of " + std::to_string(monitor.width) + "x" +
                     std::to_string(monitor.height) + " pixels");
    }
    const std::size_t needed = static_cast<std::size_t>(monitor.width) * monitor.height * 4;
    if (buffer_bytes < needed) {
        return Error("the capture buffer holds " + std::to_string(buffer_bytes) + " bytes, " + std::to_string(needed) +
                     " are needed");
    }
    return {};
}

Expected<void> X11Display::grab(const Monitor& m, std::uint32_t first, std::uint32_t rows, std::uint8_t* out) {
    if (shm_) {
        auto grabbed = grab_shared(m, first, rows, out);
        if (grabbed || broken() || shm_image_ != nullptr) return grabbed;
        // Shared memory could not be set up with this server: grab through the socket from now on.
        shm_ = false;
    }
    return grab_plain(m, first, rows, out);
}

Expected<void> X11Display::capture(const Monitor& monitor, std::span<std::uint8_t> rgba) {
    if (broken()) return lost();
    if (auto ok = check_area(monitor, rgba.size()); !ok) return ok;
    tracked_ = false;
    return grab(monitor, 0, monitor.height, rgba.data());
}

bool X11Display::start_damage() {
    if (damage_ != None) return true;
    if (!damage_ext_) return false;
    connection_->clear_errors();
    damage_ = XDamageCreate(dpy_, root_, XDamageReportNonEmpty);
    damaged_ = XFixesCreateRegion(dpy_, nullptr, 0);
    XSync(dpy_, False);
    if (broken() || connection_->take_error()) {
        // Left to the server, which frees them with the connection.
        damage_ = None;
        damaged_ = None;
        damage_ext_ = false;
        return false;
    }
    return true;
}

// The server reports drawing on a screen it had none on since the last subtraction with an event; the
// region tells where. Drops those events and tells whether there were any. One look at the socket: a
// search of the queue for one event type that finds none looks there twice per pass, and this runs every
// step of a still screen. Nothing else is asked for on this connection.
bool X11Display::drain_damage_events() {
    bool any = false;
    XEvent event;
    for (int queued = XEventsQueued(dpy_, QueuedAfterReading); queued > 0; --queued) {
        XNextEvent(dpy_, &event);
        if (event.type == damage_event_base_ + XDamageNotify) {
            any = true;
        } else if (pointer_event(event) && event.xany.serial >= pointer_serial_) {
            pointer_moved_ = true;
        }
    }
    return any;
}

bool X11Display::pointer_event(const XEvent& event) const {
    return event.type == MotionNotify || (fixes_ && event.type == fixes_event_base_ + XFixesCursorNotify) ||
           (event.type == GenericEvent && event.xcookie.extension == xi_opcode_);
}

void X11Display::watch_pointer() {
    watching_pointer_ = true;
    connection_->clear_errors();
    XSelectInput(dpy_, root_, PointerMotionMask);
    if (fixes_) XFixesSelectCursorInput(dpy_, root_, XFixesDisplayCursorNotifyMask);
    int opcode = 0;
    int event_base = 0;
    int error_base = 0;
    int major = 2;
    int minor = 2;
    if (XQueryExtension(dpy_, "XInputExtension", &opcode, &event_base, &error_base) != 0 &&
        XIQueryVersion(dpy_, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2))) {
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{};
        XISetMask(bits.data(), XI_RawMotion);
        XIEventMask mask{XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()};
        XISelectEvents(dpy_, root_, &mask, 1);
        xi_opcode_ = opcode;
    }
    XSync(dpy_, False);
    connection_->clear_errors();
}

Expected<ChangeWait> X11Display::wait_for_change(std::chrono::milliseconds timeout, WakeSignal& wake) {
    if (broken()) return lost();
    // Without reports of drawing every step grabs the screen, and nothing takes events from the queue.
    if (!shm_ || damage_ == None) return ChangeWait::Changed;
    if (!watching_pointer_) {
        // Motion before this was not reported.
        watch_pointer();
        if (broken()) return lost();
        return ChangeWait::Changed;
    }
    if (pointer_moved_) return ChangeWait::Changed;
    const auto end = std::chrono::steady_clock::now() + timeout;
    // Every event counts: the capture step takes them all from the queue, and it asks for no others.
    XFlush(dpy_);
    for (;;) {
        if (broken()) return lost();
        if (XEventsQueued(dpy_, QueuedAlready) > 0) return ChangeWait::Changed;
        if (lister_ && lister_->changes_pending()) return ChangeWait::Changed;
        if (wake.take()) return ChangeWait::Woken;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return ChangeWait::TimedOut;
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        fds[n++] = {ConnectionNumber(dpy_), POLLIN, 0};
        if (wake.descriptor() >= 0) fds[n++] = {wake.descriptor(), POLLIN, 0};
        if (lister_) fds[n++] = {lister_->descriptor(), POLLIN, 0};
        const int ready = poll(fds.data(), n, static_cast<int>(std::min<long long>(left, 60'000)) + 1);
        if (ready < 0 && errno != EINTR) return Error("cannot wait for the X server");
        // Reads what arrived (or finds the server gone).
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
            XEventsQueued(dpy_, QueuedAfterReading) > 0) {
            return ChangeWait::Changed;
        }
    }
}

bool X11Display::tracking(const Monitor& monitor) const {
    return tracked_ && tracked_monitor_.x == monitor.x && tracked_monitor_.y == monitor.y &&
           tracked_monitor_.width == monitor.width && tracked_monitor_.height == monitor.height;
}

Expected<RowRange> X11Display::fetch_changes(const Monitor& monitor, bool full) {
    if (broken()) return lost();
    if (auto ok = check_area(monitor, static_cast<std::size_t>(monitor.width) * monitor.height * 4); !ok) {
        return std::move(ok).error();
    }
    const RowRange all{0, monitor.height};
    const bool same = tracking(monitor);
    tracked_ = false;
    still_since_fetch_ = false;
    // Without shared memory or reports of drawing, read_fetched grabs the whole monitor itself.
    if (!shm_ || !start_damage()) return all;
    RowRange changed = all;
    // Reports of drawing before the subtraction below are answered by it; those after it stay queued
    // for the next fetch.
    const bool reported = drain_damage_events();
    if (broken()) return lost();
    const bool synced = round_trips_ != round_trips_at_fetch_;
    bool still = false;
    if (full || !same) {
        // Drawing reported from here on is drawing after this fetch.
        XDamageSubtract(dpy_, damage_, None, None);
    } else if (synced && !reported) {
        // Nothing drawn up to the last round trip: no request at all.
        changed = RowRange{};
        still = true;
    } else {
        connection_->clear_errors();
        XDamageSubtract(dpy_, damage_, None, damaged_);
        int count = 0;
        XRectangle bounds{};
        XRectangle* rects = XFixesFetchRegionAndBounds(dpy_, damaged_, &count, &bounds);
        if (broken()) return lost();
        ++round_trips_;
        if (connection_->take_error()) {
            if (rects != nullptr) XFree(rects);
            return Error("the server did not report what was drawn");
        }
        const std::int64_t left = monitor.x;
        const std::int64_t right = left + monitor.width;
        const std::int64_t top = monitor.y;
        const std::int64_t bottom = top + monitor.height;
        std::int64_t first = bottom;
        std::int64_t end = top;
        for (int i = 0; i < count; ++i) {
            const XRectangle& r = rects[i];
            const std::int64_t r_top = std::max<std::int64_t>(r.y, top);
            const std::int64_t r_bottom = std::min<std::int64_t>(std::int64_t{r.y} + r.height, bottom);
            if (r_top >= r_bottom || std::int64_t{r.x} + r.width <= left || r.x >= right) continue;
            first = std::min(first, r_top);
            end = std::max(end, r_bottom);
        }
        if (rects != nullptr) XFree(rects);
        changed = first < end ? RowRange{static_cast<std::uint32_t>(first - top), static_cast<std::uint32_t>(end - top)}
                              : RowRange{};
    }
    if (!changed.empty()) {
        if (auto fetched = fetch_shared(monitor, changed.first, changed.end - changed.first); !fetched) {
            if (broken() || shm_image_ != nullptr) return std::move(fetched).error();
            // Shared memory could not be set up with this server: grab through the socket from now on.
            shm_ = false;
            return all;
        }
    }
    if (broken()) return lost();
    tracked_ = true;
    tracked_monitor_ = monitor;
    round_trips_at_fetch_ = round_trips_;
    still_since_fetch_ = still;
    return changed;
}

Expected<void> X11Display::read_fetched(const Monitor& monitor, std::span<std::uint8_t> rgba) {
    if (broken()) return lost();
    if (auto ok = check_area(monitor, rgba.size()); !ok) return ok;
    if (!tracking(monitor)) return grab(monitor, 0, monitor.height, rgba.data());
    image_to_rgba(shm_image_, monitor.width, 0, monitor.height, rgba.data());
    return {};
}

// ---- Pointer

Expected<Point> X11Display::cursor_position() {
    if (broken()) return lost();
    Window root_return = 0;
    Window child = 0;
    int root_x = 0;
    int root_y = 0;
    int win_x = 0;
    int win_y = 0;
    unsigned int mask = 0;
    pointer_serial_ = NextRequest(dpy_);
    pointer_moved_ = false;
    const Bool on_screen = XQueryPointer(dpy_, root_, &root_return, &child, &root_x, &root_y, &win_x, &win_y, &mask);
    if (broken()) return lost();
    ++round_trips_;
    if (on_screen == 0) return Error("the pointer is on another X screen");
    return Point{root_x, root_y};
}

// ---- Windows

Expected<std::vector<WindowInfo>> X11Display::windows() {
    if (broken()) return lost();
    if (!lister_) {
        const std::string shown = DisplayString(dpy_);
        xcb_connection_t* c = connection_->xcb();
        if (c == nullptr) return Error("cannot open X display " + shown);
        lister_ = WindowLister::connect(c, root_);
        if (broken()) return lost();
        if (!lister_) return Error("cannot open X display " + shown, Error("the server did not answer"));
    }
    const bool sync = !std::exchange(still_since_fetch_, false);
    auto list = lister_->list(dpy_, sync);
    // The XCB side is the first to see a server that went away (or a broken protocol).
    if (broken()) return lost();
    return list;
}

Expected<void> X11Display::set_excluded_from_capture(std::uint64_t window, bool excluded) {
    if (broken()) return lost();
    connection_->clear_errors();
    const auto w = static_cast<Window>(window);
    if (excluded) {
        const unsigned long one = 1;
        XChangeProperty(dpy_, w, exclude_atom_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&one), 1);
    } else {
        XDeleteProperty(dpy_, w, exclude_atom_);
    }
    XSync(dpy_, False);
    if (broken()) return lost();
    if (auto error = connection_->take_error()) {
        return Error("cannot mark window " + std::to_string(window), Error(std::move(*error)));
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
