// One X connection for the platform layer's own use: protocol errors come back as values and a lost server
// marks the connection lost instead of ending the process (Xlib's defaults print and exit). Every X
// connection the platform layer opens is one of these, so one set of process-wide handlers serves them all.
#pragma once

#include "common/error.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct _XDisplay;
struct xcb_connection_t;

namespace qv::platform::x11 {

// The display to connect to: `display_name`, or the one DISPLAY names when it is empty; empty when neither
// names one.
std::string display_to_open(const std::string& display_name);

class Connection {
public:
    // Opens `display_name`, or the display that DISPLAY names when it is empty.
    static common::Expected<std::unique_ptr<Connection>> open(const std::string& display_name);
    // Opens the display `name` exactly (see display_to_open); null when it cannot be reached. For callers
    // that word the failure themselves.
    static std::unique_ptr<Connection> connect(const std::string& name);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    _XDisplay* display() const { return display_; }
    // A second connection to the same display, through XCB, opened on first use (null when it cannot
    // be), for requests that are best all sent before the first reply is awaited. Errors of requests
    // with replies come back with the reply there, not through the handlers. Use it from one thread.
    xcb_connection_t* xcb();
    // Lost once Xlib has seen the server go, or the XCB side has.
    // Once lost, no Xlib call may be made on the connection from any thread but the one that saw the loss
    // (Xlib keeps it locked for the others), so callers check this before every call.
    bool lost() const;

    // Waits until the server has handled every request sent so far, then reports the first protocol error
    // since the previous check, or the loss of the connection.
    common::Expected<void> sync(const char* what);
    // The first protocol error since the previous check, without waiting for the server: for requests
    // with a reply, whose errors have arrived by the time the call returns. Forgotten once taken.
    std::optional<std::string> take_error();
    // Forgets protocol errors recorded so far (errors about windows of other programs that went away).
    void clear_errors();

private:
    explicit Connection(_XDisplay* display) : display_(display) {}
    friend struct ConnectionAccess;

    _XDisplay* display_;
    std::atomic<bool> lost_{false};
    std::atomic<xcb_connection_t*> xcb_{nullptr};
    std::thread::id lost_on_;
    std::mutex error_mutex_;
    std::optional<std::string> first_error_;
};

}  // namespace qv::platform::x11
