// An Xvfb of the test's own for tests that need an X server. The server picks a free display number
// itself (-displayfd), so test programs running side by side never share or collide.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace qv::testing {

class XvfbServer {
public:
    // Starts Xvfb with one 1920x1080x24 screen that keeps its state when the last client leaves
    // (monitors and properties set by one client stay for the next), plus extra_args, e.g.
    // {"-extension", "RANDR"} to run without an extension. Returns once the server accepts clients.
    // The server also ends when the thread that started it ends, so a crashed test leaves none behind.
    // `screen` sets the screen's size and depth instead, e.g. "3840x2160x24".
    static common::Expected<std::unique_ptr<XvfbServer>> start(std::vector<std::string> extra_args = {},
                                                               const std::string& screen = "1920x1080x24");

    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;
    ~XvfbServer() { stop(); }

    const std::string& display() const { return display_; }  // e.g. ":3"
    // Divides the screen into monitors side by side from its left edge, one per size in pixels (e.g.
    // {{1280, 1080}, {640, 1080}} gives a 1280x1080 monitor "A" at 0,0 and a 640x1080 "B" at 1280,0). The
    // first takes the screen's output, so these are the server's only monitors. The error holds xrandr's output.
    common::Expected<void> set_monitors(const std::vector<std::pair<int, int>>& sizes);
    pid_t pid() const { return pid_; }
    // Ends the server and waits for it. Idempotent.
    void stop();

private:
    XvfbServer(pid_t pid, std::string display);

    pid_t pid_;
    std::string display_;
};

// One server for the whole test program, started on the first call from the main thread and stopped
// when the program ends; DISPLAY is set to it. Tests that change the server's global state (its
// monitors) start a server of their own instead.
common::Expected<std::string> shared_xvfb_display();

}  // namespace qv::testing
