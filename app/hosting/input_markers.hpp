// Whether a viewer's input reached this computer a moment ago: the window drops its own pointer and key
// events meanwhile, so that input a viewer injects does not act on the desktop app itself.
#pragma once

#include <chrono>

namespace qv::app {

enum class InputMarker {
    Pointer,  // a viewer's button press or release or wheel step
    Key,      // a viewer's key or text
};

inline constexpr auto kInjectedInputWindow = std::chrono::milliseconds(700);

// True while less than kInjectedInputWindow has passed since the host last marked that kind of input (and
// when the mark lies ahead of `now`); false when it never did.
bool input_injected_recently(InputMarker marker,
                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace qv::app
