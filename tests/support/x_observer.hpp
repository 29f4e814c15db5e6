// A second X client with a focused window that records what reaches it, as another application would see
// the input. Header-only; its users link libX11.
// Include gtest before this: Xlib defines macros (None, Bool) that clash with its names.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace qv::testing {

// What the observer saw: the event, and for keys the symbol as the application read it when the event came
// (modifier state applied) and the key's own symbol.
struct Seen {
    XEvent event{};
    KeySym typed = NoSymbol;
    KeySym key = NoSymbol;
};

// A second X client with a focused window that records what reaches it. Like a responsive application it
// reads events as they come, on a thread of its own, and translates keys at once with the mapping of the time.
class XObserver {
public:
    XObserver(const std::string& display_name, int left, int top, unsigned width, unsigned height) {
        display_ = XOpenDisplay(display_name.c_str());
        if (!display_) throw std::runtime_error("observer cannot open " + display_name);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                                PointerMotionMask | StructureNotifyMask;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), left, top, width, height, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(display_, window_);
        XEvent event;
        do {
            XWindowEvent(display_, window_, StructureNotifyMask, &event);
        } while (event.type != MapNotify);
        XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
        // Xlib loads its keyboard map on first use and drops map changes that come before; load it now, as an
        // application that has handled keys before would have.
        XkbKeycodeToKeysym(display_, 38, 0, 0);
        XSync(display_, False);
        stop_fd_ = eventfd(0, EFD_CLOEXEC);
        reader_ = std::thread([this] { read_events(); });
    }

    ~XObserver() {
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = write(stop_fd_, &one, sizeof one);
        reader_.join();
        close(stop_fd_);
        XCloseDisplay(display_);
    }

    // The next event of one of `types`, skipping the others; none when nothing comes within the limit.
    std::optional<Seen> next(std::initializer_list<int> types,
                             std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(mutex_);
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            while (!seen_.empty()) {
                Seen s = seen_.front();
                seen_.pop_front();
                if (std::find(types.begin(), types.end(), s.event.type) != types.end()) return s;
            }
            if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && seen_.empty()) return std::nullopt;
        }
    }

    // The symbol of the next key press as the application read it, skipping presses of modifier keys.
    std::optional<KeySym> next_typed() {
        while (auto s = next({KeyPress})) {
            if (!IsModifierKey(s->typed)) return s->typed;
        }
        return std::nullopt;
    }

    // Where the pointer is on the screen.
    std::pair<int, int> pointer() {
        std::lock_guard lock(mutex_);
        Window root, child;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned mask = 0;
        XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rx, &ry, &wx, &wy, &mask);
        return {rx, ry};
    }

    // Whether any key of the server's current mapping gives `sym`.
    bool mapped(KeySym sym) {
        std::lock_guard lock(mutex_);
        int min = 0, max = 0, per = 0;
        XDisplayKeycodes(display_, &min, &max);
        KeySym* syms = XGetKeyboardMapping(display_, static_cast<KeyCode>(min), max - min + 1, &per);
        bool found = false;
        for (int i = 0; i < (max - min + 1) * per; ++i) found |= syms[i] == sym;
        XFree(syms);
        return found;
    }

private:
    void read_events() {
        pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        while (true) {
            {
                std::lock_guard lock(mutex_);
                while (XPending(display_) > 0) {
                    Seen s;
                    XNextEvent(display_, &s.event);
                    if (s.event.type == MappingNotify) XRefreshKeyboardMapping(&s.event.xmapping);
                    if (s.event.type == KeyPress || s.event.type == KeyRelease) {
                        char text[16];
                        XLookupString(&s.event.xkey, text, sizeof text, &s.typed, nullptr);
                        s.key = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(s.event.xkey.keycode), 0, 0);
                    }
                    seen_.push_back(s);
                }
            }
            arrived_.notify_all();
            poll(fds, 2, -1);
            if (fds[1].revents) return;
        }
    }

    Display* display_ = nullptr;
    Window window_ = None;
    int stop_fd_ = -1;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Seen> seen_;
    std::thread reader_;
};

}  // namespace qv::testing
