/*
 * Marks one X11 window as left out of capture, over a display connection that is opened when first
 * needed, kept between calls and dropped on failure; a caller's flag suppresses requests that
 * repeat the last wanted state.
 */
#include "platform/capture_hider.hpp"

#include "common/logging.hpp"
#include "platform/display.hpp"

namespace qv::platform {

namespace {

class X11CaptureHider final : public CaptureHider {
public:
    X11CaptureHider(std::uint64_t window, std::string display) : window_(window), display_(std::move(display)) {}

    common::Expected<void> set_hidden(bool hidden) override {
        if (!connection_) {
            auto opened = open_display(display_);
            if (!opened) return std::move(opened).error();
            connection_ = std::move(*opened);
        }
        auto done = connection_->set_excluded_from_capture(window_, hidden);
        // The failure may mean that the display server has gone away, which a connection does not
        // survive. Dropping it makes the next call open a new one instead of failing on the old
        // one again.
        if (!done) connection_.reset();
        return done;
    }

private:
    std::uint64_t window_;
    std::string display_;
    std::unique_ptr<DisplayConnection> connection_;
};

}  // namespace

std::unique_ptr<CaptureHider> x11_capture_hider(std::uint64_t window, std::string display) {
    return std::make_unique<X11CaptureHider>(window, std::move(display));
}

bool follow_capture_hiding(CaptureHider& hider, bool& hidden, bool wanted) {
    if (hidden == wanted) return false;
    if (auto done = hider.set_hidden(wanted); !done) {
        static const auto log = common::component_logger("quorvane::privacy");
        log->debug("cannot hide the window from capture: {}", done.error().full_text());
    }
    hidden = wanted;
    return true;
}

}  // namespace qv::platform
