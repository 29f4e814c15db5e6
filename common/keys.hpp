// The mouse buttons and the named keys, as the wire numbers them and as the desktop's input injector
// presses them.
#pragma once

#include <cstdint>

namespace qv::common {

enum class MouseButton : std::uint32_t { Left = 0, Right = 1, Middle = 2 };

// The key of a KeyCode: Char stands for the character held beside it, the rest are named keys.
enum class NamedKey : std::uint32_t {
    Char = 0,
    Enter,
    Tab,
    Backspace,
    Escape,
    Delete,
    Insert,
    Home,
    End,
    PageUp,
    PageDown,
    Up,
    Down,
    Left,
    Right,
    F1,
    F2,
    F3,
    F4,
    F5,
    F6,
    F7,
    F8,
    F9,
    F10,
    F11,
    F12,
    Shift,
    Ctrl,
    Alt,
    Meta,
    CapsLock,
    NumLock,
    PrintScreen,
    Pause,
};

}  // namespace qv::common
