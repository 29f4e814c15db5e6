#include "platform/x11_connection.hpp"

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "common/env.hpp"

namespace qv::platform::x11 {

struct ConnectionAccess {
    static void record_error(Connection& c, std::string text) {
        std::lock_guard lock(c.error_mutex_);
        if (!c.first_error_) c.first_error_ = std::move(text);
    }
    static void mark_lost(Connection& c) {
        c.lost_on_ = std::this_thread::get_id();
        c.lost_.store(true);
    }
};

namespace {

// The error handler is process-wide in Xlib, so one handler serves all our connections and hands errors on
// other displays to whatever handler was installed before it.
std::recursive_mutex registry_mutex;
std::map<Display*, Connection*>& registry() {
    // Never destroyed: connections on detached threads may still report errors while the process exits.
    static auto* map = new std::map<Display*, Connection*>;
    return *map;
}
XErrorHandler previous_handler = nullptr;
std::vector<Display*>& abandoned() {
    static auto* displays = new std::vector<Display*>;  // never destroyed: it is kept to the very end
    return *displays;
}
XIOErrorHandler previous_io_handler = nullptr;

int on_x_error(Display* display, XErrorEvent* event) {
    Connection* owner = nullptr;
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(registry_mutex);
        auto it = registry().find(display);
        if (it != registry().end()) owner = it->second;
        previous = previous_handler;
    }
    if (!owner) return previous ? previous(display, event) : 0;
    char text[256] = {};
    XGetErrorText(display, event->error_code, text, sizeof text);
    ConnectionAccess::record_error(*owner, std::string(text) + " (request " + std::to_string(event->request_code) +
                                               "." + std::to_string(event->minor_code) + ")");
    return 0;
}

bool is_ours(Display* display) {
    std::lock_guard lock(registry_mutex);
    return registry().count(display) > 0;
}

int on_io_error(Display* display) {
    // Xlib's own handler ends the process; for our connections the exit handler below takes over instead.
    if (!is_ours(display) && previous_io_handler) return previous_io_handler(display);
    return 0;
}

void on_io_error_exit(Display*, void* user_data) {
    // Returning keeps the process alive; Xlib then treats the connection as dead.
    ConnectionAccess::mark_lost(*static_cast<Connection*>(user_data));
}

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XErrorHandler previous = XSetErrorHandler(on_x_error);
        XIOErrorHandler previous_io = XSetIOErrorHandler(on_io_error);
        std::lock_guard lock(registry_mutex);
        previous_handler = previous;
        previous_io_handler = previous_io;
    });
}

}  // namespace

std::string display_to_open(const std::string& display_name) {
    if (!display_name.empty()) return display_name;
    return common::env_text("DISPLAY").value_or(std::string());
}

common::Expected<std::unique_ptr<Connection>> Connection::open(const std::string& display_name) {
    const std::string name = display_to_open(display_name);
    if (name.empty()) return common::Error("no X display (DISPLAY is not set)");
    auto connection = connect(name);
    if (!connection) return common::Error("cannot open the X display \"" + name + "\"");
    return connection;
}

std::unique_ptr<Connection> Connection::connect(const std::string& name) {
    install_error_handler();
    Display* display = XOpenDisplay(name.c_str());
    if (!display) return nullptr;
    std::unique_ptr<Connection> connection(new Connection(display));
    {
        std::lock_guard lock(registry_mutex);
        registry()[display] = connection.get();
    }
    XSetIOErrorExitHandler(display, on_io_error_exit, connection.get());
    return connection;
}

Connection::~Connection() {
    // Held across the close so that no other connection can take over this Display address meanwhile.
    std::lock_guard lock(registry_mutex);
    if (lost_.load() && lost_on_ != std::this_thread::get_id()) {
        // Closing would wait for ever on the lock Xlib still holds for the thread that saw the loss; the
        // socket is closed and the small Display record is set aside for good.
        close(ConnectionNumber(display_));
        abandoned().push_back(display_);
    } else {
        XCloseDisplay(display_);
    }
    registry().erase(display_);
    if (xcb_connection_t* c = xcb_.load()) xcb_disconnect(c);
}

xcb_connection_t* Connection::xcb() {
    if (xcb_connection_t* c = xcb_.load()) return c;
    xcb_connection_t* c = xcb_connect(DisplayString(display_), nullptr);
    if (xcb_connection_has_error(c) != 0) {
        xcb_disconnect(c);
        return nullptr;
    }
    xcb_.store(c);
    return c;
}

bool Connection::lost() const {
    if (lost_.load()) return true;
    xcb_connection_t* c = xcb_.load();
    return c != nullptr && xcb_connection_has_error(c) != 0;
}

common::Expected<void> Connection::sync(const char* what) {
    if (!lost()) XSync(display_, False);
    if (lost()) return common::Error(std::string(what) + ": the X display connection was lost");
    if (auto error = take_error()) return common::Error(std::string(what) + ": " + *error);
    return {};
}

std::optional<std::string> Connection::take_error() {
    std::lock_guard lock(error_mutex_);
    std::optional<std::string> error = std::move(first_error_);
    first_error_.reset();
    return error;
}

void Connection::clear_errors() {
    std::lock_guard lock(error_mutex_);
    first_error_.reset();
}

}  // namespace qv::platform::x11
