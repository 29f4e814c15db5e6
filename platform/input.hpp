// Keyboard and mouse input synthesis: places the pointer, presses buttons and keys, turns the wheel and types
// text on the local desktop, as if a user did it.
#pragma once

#include "common/error.hpp"
#include "common/keys.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qv::platform {

using common::MouseButton;
// Char is not a named key: the injector types characters through char_key.
using common::NamedKey;

struct PointerPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};

// Calls may come from several threads; they are applied one at a time. Destroying the injector releases the
// keys and buttons it still holds down.
class InputInjector {
public:
    virtual ~InputInjector() = default;

    // Places the pointer at (x, y) in desktop coordinates (the origin is the desktop's top-left corner).
    virtual common::Expected<void> move_pointer(std::int32_t x, std::int32_t y) = 0;
    // Where the pointer is now, in desktop coordinates.
    virtual common::Expected<PointerPosition> pointer_position() = 0;

    virtual common::Expected<void> mouse_button(MouseButton button, bool down) = 0;
    // Turns the wheel by `notches` steps: positive scrolls the content down, negative up. Each notch is one
    // wheel step, so callers bound the count.
    virtual common::Expected<void> scroll_vertical(std::int32_t notches) = 0;
    // Positive scrolls the content right, negative left.
    virtual common::Expected<void> scroll_horizontal(std::int32_t notches) = 0;

    virtual common::Expected<void> named_key(NamedKey key, bool down) = 0;
    // Presses or releases the key that produces `c` (without adding modifiers); tab is the Tab key and line
    // feed the Enter key. A character the keyboard layout lacks goes through a spare key that is mapped to it
    // for the time being.
    virtual common::Expected<void> char_key(char32_t c, bool down) = 0;
    // Types the characters in order, each exactly as given (Shift is added where the layout needs it); tab
    // and line feed press Tab and Enter. Fails before typing anything when the text holds another control
    // character.
    virtual common::Expected<void> type_text(std::u32string_view text) = 0;
};

// Opens the injector on `display_name`, or on the display that DISPLAY names when it is empty. A missing
// display or a server without input synthesis is an ordinary error.
common::Expected<std::unique_ptr<InputInjector>> open_input_injector(const std::string& display_name = {});

}  // namespace qv::platform
