// One frame's input as the window received it, in arrival order: the viewer reads raw events (key repeats,
// wheel units, copy/cut/paste requests) that the toolkit's own input state does not keep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv::app::gui {

// The keys the window tells apart; everything else arrives as Other.
enum class Key : std::uint8_t {
    Other,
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
    ArrowUp,
    ArrowDown,
    ArrowLeft,
    ArrowRight,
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
    F13,
    A,
    B,
    C,
    D,
    E,
    F,
    G,
    H,
    I,
    J,
    K,
    L,
    M,
    N,
    O,
    P,
    Q,
    R,
    S,
    T,
    U,
    V,
    W,
    X,
    Y,
    Z,
    Num0,
    Num1,
    Num2,
    Num3,
    Num4,
    Num5,
    Num6,
    Num7,
    Num8,
    Num9,
    Colon,
    Comma,
    Backslash,
    Slash,
    Pipe,
    Questionmark,
    Exclamationmark,
    OpenBracket,
    CloseBracket,
    OpenCurlyBracket,
    CloseCurlyBracket,
    Backtick,
    Period,
    Plus,
    Equals,
    Semicolon,
    Minus,
    Space,
    Apostrophe,
    Shift,
    Ctrl,
    Alt,
    Super,
};

struct Modifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool mac_cmd = false;  // the Command key of a Mac; never set on this platform
    bool command = false;  // the local system's shortcut modifier: Ctrl here
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

struct Point {
    float x = 0;
    float y = 0;
    friend bool operator==(const Point&, const Point&) = default;
};

enum class PointerButton : std::uint8_t { Primary, Secondary, Middle, Extra };
enum class WheelUnit : std::uint8_t { Point, Line, Page };

struct KeyEvent {
    Key key = Key::Other;
    bool pressed = false;
    bool repeat = false;
    Modifiers modifiers;  // held once this event is done: a Shift press carries Shift
};
struct TextEvent {
    std::string text;     // UTF-8
    Modifiers modifiers{};  // held when it was typed
};
struct ButtonEvent {
    Point pos;
    PointerButton button = PointerButton::Primary;
    bool pressed = false;
    Modifiers modifiers;
};
struct WheelEvent {
    WheelUnit unit = WheelUnit::Line;
    float dx = 0;
    float dy = 0;  // positive: away from the user (up)
};
struct CopyEvent {};
struct CutEvent {};
struct PasteEvent {
    std::string text;  // the local clipboard's text
};
struct PointerMovedEvent {
    Point pos;
};

using UiEvent =
    std::variant<KeyEvent, TextEvent, ButtonEvent, WheelEvent, CopyEvent, CutEvent, PasteEvent, PointerMovedEvent>;

// What the window knew at the start of the frame, with the events since the previous one.
struct FrameInput {
    std::vector<UiEvent> events;
    Modifiers modifiers;           // held now
    std::optional<Point> pointer;  // none while the pointer is outside the window
};

}  // namespace qv::app::gui
