// Keeping the desktop app's own window out of what viewers see. X11 has no way to leave a window out of a
// screen grab, so the window carries kExcludeFromCaptureProperty and the host's privacy mask paints over it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace qv::platform {

class CaptureHider {
public:
    virtual ~CaptureHider() = default;
    // Marks the window as hidden from capture, or clears the mark.
    virtual common::Expected<void> set_hidden(bool hidden) = 0;
};

// The hider of one X11 window (its id, e.g. from the GUI toolkit) on the named display, or $DISPLAY when
// the name is empty. It opens its display connection on first use, and again after a failure.
std::unique_ptr<CaptureHider> x11_capture_hider(std::uint64_t window, std::string display = {});

// Brings the window to the wanted state when `hidden` (the last wanted state) differs, then records it in
// `hidden`, also when the change failed: a failure is logged once at debug level (component
// "quorvane::privacy") and not tried again until the wanted state changes. True when the hider was called.
bool follow_capture_hiding(CaptureHider& hider, bool& hidden, bool wanted);

}  // namespace qv::platform
