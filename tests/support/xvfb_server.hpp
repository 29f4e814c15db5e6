// An Xvfb of the test's own for tests that need an X server. The server picks a free display number
// itself (-displayfd), so test programs running side by side never share or collide.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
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
