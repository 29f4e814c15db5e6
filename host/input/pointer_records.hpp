// Two facts the capture step and the input driver give each other across threads: where the captured
// monitor lies on the desktop, and where the input driver last put the pointer.
#pragma once

#include <cstdint>
#include <optional>

namespace qv::host {

struct CaptureOrigin {
    float scale = 1.0f;
    std::int32_t x = 0;  // the captured monitor's left edge in desktop pixels
    std::int32_t y = 0;
};

struct PointerPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PointerPosition&) const = default;
};

CaptureOrigin read_capture_origin();
void write_capture_origin(const CaptureOrigin& origin);

// None until the input driver first placed the pointer.
std::optional<PointerPosition> read_last_injected_pointer();
void write_last_injected_pointer(PointerPosition position);

}  // namespace qv::host
