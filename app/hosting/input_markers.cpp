/*
 * Compares the age of the host's latest pointer or key mark with the window; without a mark it
 * returns false.
 */
#include "app/hosting/input_markers.hpp"

#include "host/core/dispatch.hpp"

namespace qv::app {

bool input_injected_recently(InputMarker marker, std::chrono::steady_clock::time_point now) {
    auto& mark = marker == InputMarker::Pointer ? host::remote_pointer_mark() : host::remote_key_mark();
    const auto at = mark.get();
    return at && now - *at < kInjectedInputWindow;
}

}  // namespace qv::app
