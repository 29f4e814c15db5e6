// A desktop where something changes every picture: a private Xvfb (1920x1080 unless asked otherwise)
// with coloured windows that `step` moves a little, optionally seen through one smaller monitor at the
// top left.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/x_client.hpp"
#include "tests/support/xvfb_server.hpp"

namespace qv::bench {

// Starts a private X server, opens one client connection to it and creates one equally sized
// window per colour. Window positions follow from a tick counter alone, so the same number of
// steps gives the same layout. The counter and the area size have no lock, so step and use_monitor
// must not run on two threads at once.
class MovingDesktop {
public:
    // Null when Xvfb cannot start (the reason is printed).
    static std::unique_ptr<MovingDesktop> start(const std::vector<testing::Rgb>& colours, unsigned window_width,
                                                unsigned window_height, int screen_width = 1920,
                                                int screen_height = 1080) {
        auto started =
            testing::XvfbServer::start({}, std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24");
        if (!started) {
            std::fprintf(stderr, "no Xvfb: %s\n", started.error().full_text().c_str());
            return nullptr;
        }
        std::unique_ptr<MovingDesktop> d(new MovingDesktop(std::move(*started), window_width, window_height));
        d->width_ = screen_width;
        d->height_ = screen_height;
        // The constructor cannot report a failed connection, so it is checked here before any
        // window is created.
        if (d->client_.dpy() == nullptr) return nullptr;
        for (const testing::Rgb& colour : colours) {
            d->windows_.push_back(d->client_.window(0, 0, window_width, window_height, colour));
        }
        // All windows were created at 0,0; this first step spreads them out.
        d->step();
        return d;
    }

    // Only this monitor of the screen is captured from now on.
    void use_monitor(int width, int height) {
        client_.add_monitor("bench", 0, width, height, true);
        width_ = width;
        height_ = height;
        // Brings the windows inside the new area at once, since step wraps positions by width_ and
        // height_.
        step();
    }

    void step() {
        ++tick_;
        for (std::size_t i = 0; i < windows_.size(); ++i) {
            // The area must be larger than a window both ways, as a room of zero would divide by
            // zero below.
            const std::uint64_t room_x = static_cast<std::uint64_t>(width_) - window_width_;
            const std::uint64_t room_y = static_cast<std::uint64_t>(height_) - window_height_;
            // With 480x320 windows on 1920x1080, window 1 at tick 10 gets x = (90 + 97) % 1440 =
            // 187 and y = (30 + 61) % 760 = 91.
            const auto x = static_cast<int>((tick_ * (6 + 3 * i) + 97 * i) % room_x);
            const auto y = static_cast<int>((tick_ * (2 + i) + 61 * i) % room_y);
            XMoveWindow(client_.dpy(), windows_[i], x, y);
        }
        // Waits until the server has handled the queued moves, so a capture after step returns
        // sees them.
        XSync(client_.dpy(), False);
    }

    const std::string& display() const { return server_->display(); }
    pid_t server_pid() const { return server_->pid(); }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    MovingDesktop(std::unique_ptr<testing::XvfbServer> server, unsigned window_width, unsigned window_height)
        : server_(std::move(server)),
          client_(server_->display()),
          window_width_(window_width),
          window_height_(window_height) {}

    // Declared before client_, which connects to its display and must be destroyed first.
    std::unique_ptr<testing::XvfbServer> server_;
    testing::XClient client_;
    std::vector<Window> windows_;
    unsigned window_width_;
    unsigned window_height_;
    int width_ = 1920;
    int height_ = 1080;
    std::uint64_t tick_ = 0;
};

}  // namespace qv::bench
