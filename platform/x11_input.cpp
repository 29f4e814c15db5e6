// Input synthesis through the XTest extension. Characters the keyboard layout lacks are typed through spare
// keycodes (keycodes without any symbol) that are mapped to the character while needed. A spare keeps its
// character until it is needed for another one or the injector closes: clients translate a key event with the
// mapping they know when they read it, and restoring right after the release could change it under them.
#include "platform/input.hpp"

#include "platform/x11_connection.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace qv::platform {
namespace {

using common::Error;
using common::Expected;

KeySym named_keysym(NamedKey key) {
    switch (key) {
    case NamedKey::Enter:
        return XK_Return;
    case NamedKey::Tab:
        return XK_Tab;
    case NamedKey::Backspace:
        return XK_BackSpace;
    case NamedKey::Escape:
        return XK_Escape;
    case NamedKey::Delete:
        return XK_Delete;
    case NamedKey::Insert:
        return XK_Insert;
    case NamedKey::Home:
        return XK_Home;
    case NamedKey::End:
        return XK_End;
    case NamedKey::PageUp:
        return XK_Prior;
    case NamedKey::PageDown:
        return XK_Next;
    case NamedKey::Up:
        return XK_Up;
    case NamedKey::Down:
        return XK_Down;
    case NamedKey::Left:
        return XK_Left;
    case NamedKey::Right:
        return XK_Right;
    case NamedKey::Shift:
        return XK_Shift_L;
    case NamedKey::Ctrl:
        return XK_Control_L;
    case NamedKey::Alt:
        return XK_Alt_L;
    case NamedKey::Meta:
        return XK_Super_L;
    case NamedKey::CapsLock:
        return XK_Caps_Lock;
    case NamedKey::NumLock:
        return XK_Num_Lock;
    case NamedKey::PrintScreen:
        return XK_Print;
    case NamedKey::Pause:
        return XK_Pause;
    case NamedKey::Char:
        return NoSymbol;
    default:
        return XK_F1 + (static_cast<int>(key) - static_cast<int>(NamedKey::F1));
    }
}

std::string code_point_text(char32_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

// The keysym that stands for character `c`; none for control characters and non-characters.
std::optional<KeySym> char_keysym(char32_t c) {
    if (c == U'\t') return XK_Tab;
    if (c == U'\n') return XK_Return;
    if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return std::nullopt;
    if (c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return std::nullopt;
    if (c <= 0xff) return static_cast<KeySym>(c);
    return static_cast<KeySym>(0x01000000 | c);
}

// Held keys are tracked by what was pressed, so a release reaches the keycode of its press.
std::uint64_t held_id(NamedKey key) { return (std::uint64_t{1} << 32) | static_cast<std::uint64_t>(key); }
std::uint64_t held_id(char32_t c) { return c; }

struct KeyChoice {
    KeyCode keycode = 0;
    bool shift = false;
};

// A snapshot of the core keyboard mapping.
class Keymap {
public:
    static Expected<Keymap> read(Display* display) {
        Keymap map;
        XDisplayKeycodes(display, &map.min_, &map.max_);
        int count = map.max_ - map.min_ + 1;
        KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(map.min_), count, &map.per_);
        if (!syms) return Error("cannot read the keyboard mapping");
        map.syms_.assign(syms, syms + static_cast<std::size_t>(count) * map.per_);
        XFree(syms);
        XModifierKeymap* modifiers = XGetModifierMapping(display);
        if (modifiers) {
            for (int i = 0; i < 8 * modifiers->max_keypermod; ++i) {
                if (modifiers->modifiermap[i]) map.modifier_keys_.insert(modifiers->modifiermap[i]);
            }
            XFreeModifiermap(modifiers);
        }
        return map;
    }

    KeySym at(int keycode, int column) const {
        if (keycode < min_ || keycode > max_ || column >= per_) return NoSymbol;
        return syms_[static_cast<std::size_t>(keycode - min_) * per_ + column];
    }

    // The symbol a key gives with Shift held or not.
    KeySym at_level(int keycode, bool shift) const { return shift ? shifted(keycode) : at(keycode, 0); }

    // The key that gives `sym` as Shift stands.
    std::optional<KeyCode> find_at_level(KeySym sym, bool shift) const {
        for (int kc = min_; kc <= max_; ++kc) {
            if (at_level(kc, shift) == sym) return static_cast<KeyCode>(kc);
        }
        return std::nullopt;
    }

    // The key that gives `sym` without Shift, or else with Shift; only the first group counts.
    std::optional<KeyChoice> find(KeySym sym) const {
        for (int kc = min_; kc <= max_; ++kc) {
            if (at(kc, 0) == sym) return KeyChoice{static_cast<KeyCode>(kc), false};
        }
        for (int kc = min_; kc <= max_; ++kc) {
            if (shifted(kc) == sym) return KeyChoice{static_cast<KeyCode>(kc), true};
        }
        return std::nullopt;
    }

    bool is_unused(int keycode) const {
        if (modifier_keys_.count(static_cast<KeyCode>(keycode))) return false;
        for (int col = 0; col < per_; ++col) {
            if (at(keycode, col) != NoSymbol) return false;
        }
        return true;
    }

    // Records a change we made, so that later lookups in this snapshot see it.
    void set(int keycode, KeySym sym) {
        if (keycode < min_ || keycode > max_) return;
        for (int col = 0; col < per_; ++col) {
            syms_[static_cast<std::size_t>(keycode - min_) * per_ + col] = col < 2 ? sym : NoSymbol;
        }
    }

    int min() const { return min_; }
    int max() const { return max_; }

private:
    KeySym shifted(int keycode) const {
        KeySym second = at(keycode, 1);
        if (second != NoSymbol) return second;
        // A key listed with one symbol gives its upper case with Shift, or else the same symbol.
        KeySym lower = NoSymbol, upper = NoSymbol;
        XConvertCase(at(keycode, 0), &lower, &upper);
        return lower != upper ? upper : at(keycode, 0);
    }

    int min_ = 0;
    int max_ = -1;
    int per_ = 0;
    std::vector<KeySym> syms_;
    std::set<KeyCode> modifier_keys_;
};

class X11InputInjector final : public InputInjector {
public:
    explicit X11InputInjector(std::unique_ptr<x11::Connection> connection)
        : connection_(std::move(connection)), display_(connection_->display()) {}

    ~X11InputInjector() override {
        std::lock_guard lock(mutex_);
        if (connection_->lost()) return;
        for (auto& [id, keycode] : held_keys_) XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
        for (unsigned button : held_buttons_) XTestFakeButtonEvent(display_, button, False, CurrentTime);
        held_keys_.clear();
        XSync(display_, False);
        restore_spares();
        (void)connection_->sync("release keys");
    }

    Expected<void> move_pointer(std::int32_t x, std::int32_t y) override {
        std::lock_guard lock(mutex_);
        if (connection_->lost()) return lost("move the pointer");
        XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
        return connection_->sync("move the pointer");
    }

    Expected<PointerPosition> pointer_position() override {
        std::lock_guard lock(mutex_);
        if (connection_->lost()) return lost("read the pointer position");
        Window root_return = 0, child = 0;
        int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
        unsigned mask = 0;
        Bool same_screen = XQueryPointer(display_, DefaultRootWindow(display_), &root_return, &child, &root_x, &root_y,
                                         &win_x, &win_y, &mask);
        if (auto synced = connection_->sync("read the pointer position"); !synced) return synced.error();
        if (!same_screen) return Error("read the pointer position: the pointer is on another screen");
        return PointerPosition{root_x, root_y};
    }

    Expected<void> mouse_button(MouseButton button, bool down) override {
        std::lock_guard lock(mutex_);
        if (connection_->lost()) return lost(down ? "press a mouse button" : "release a mouse button");
        unsigned number = button == MouseButton::Left ? 1 : button == MouseButton::Middle ? 2 : 3;
        XTestFakeButtonEvent(display_, number, down ? True : False, CurrentTime);
        if (down) {
            held_buttons_.insert(number);
        } else {
            held_buttons_.erase(number);
        }
        return connection_->sync(down ? "press a mouse button" : "release a mouse button");
    }

    Expected<void> scroll_vertical(std::int32_t notches) override {
        return scroll(notches > 0 ? 5 : 4, notches, "turn the wheel");
    }

    Expected<void> scroll_horizontal(std::int32_t notches) override {
        return scroll(notches > 0 ? 7 : 6, notches, "turn the wheel sideways");
    }

    Expected<void> named_key(NamedKey key, bool down) override {
        std::lock_guard lock(mutex_);
        if (connection_->lost()) return lost("press a key");
        const KeySym sym = named_keysym(key);
        if (sym == NoSymbol) return Error("not a named key");
        return key_event(held_id(key), sym, down, "press a key");
    }

    Expected<void> char_key(char32_t c, bool down) override {
        std::lock_guard lock(mutex_);
        if (connection_->lost()) return lost("press a key");
        std::optional<KeySym> sym = char_keysym(c);
        if (!sym) return Error("cannot type " + code_point_text(c));
        return key_event(held_id(c), *sym, down, "press a key", KeyLookup::CharacterAsShiftStands);
    }

    Expected<void> type_text(std::u32string_view text) override {
        std::lock_guard lock(mutex_);
        if (connection_->lost()) return lost("type text");
        for (char32_t c : text) {
            if (!char_keysym(c)) return Error("cannot type " + code_point_text(c));
        }
        auto map = Keymap::read(display_);
        if (!map) return map.error().context("type text");
        std::optional<KeyCode> shift_key;
        // A Shift the viewer holds stays down: each character goes to a key that gives it as Shift stands, or
        // without Shift held to a shifted key with Shift around it.
        const bool held = shift_held(*map);
        for (char32_t c : text) {
            KeySym sym = *char_keysym(c);
            std::optional<KeyChoice> choice;
            if (auto keycode = map->find_at_level(sym, held)) {
                choice = KeyChoice{*keycode, false};
            } else if (auto shifted_key = held ? std::nullopt : map->find_at_level(sym, true)) {
                choice = KeyChoice{*shifted_key, true};
            }
            if (choice) {
                touch_spare(choice->keycode);
            } else {
                auto spare = spare_for(sym, *map);
                if (!spare) return spare.error().context("type text");
                choice = KeyChoice{*spare, false};
            }
            bool add_shift = choice->shift;
            if (add_shift && !shift_key) {
                auto found = map->find(XK_Shift_L);
                if (!found) return Error("type text: the keyboard has no Shift key");
                shift_key = found->keycode;
            }
            if (add_shift) XTestFakeKeyEvent(display_, *shift_key, True, CurrentTime);
            XTestFakeKeyEvent(display_, choice->keycode, True, CurrentTime);
            XTestFakeKeyEvent(display_, choice->keycode, False, CurrentTime);
            if (add_shift) XTestFakeKeyEvent(display_, *shift_key, False, CurrentTime);
        }
        return connection_->sync("type text");
    }

    Expected<void> open_check() {
        int event_base = 0, error_base = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(display_, &event_base, &error_base, &major, &minor)) {
            return Error("the X server offers no input synthesis (XTest)");
        }
        // Our own requests must not be held back while another client grabs the server.
        XTestGrabControl(display_, True);
        return connection_->sync("start input synthesis");
    }

private:
    struct Spare {
        KeyCode keycode = 0;
        KeySym sym = NoSymbol;
        std::chrono::steady_clock::time_point used_at;
    };

    static Error lost(const char* what) { return Error(std::string(what) + ": the X display connection was lost"); }

    Expected<void> scroll(unsigned button, std::int32_t notches, const char* what) {
        std::lock_guard lock(mutex_);
        if (connection_->lost()) return lost(what);
        std::int64_t count = notches < 0 ? -std::int64_t{notches} : notches;
        for (std::int64_t i = 0; i < count; ++i) {
            XTestFakeButtonEvent(display_, button, True, CurrentTime);
            XTestFakeButtonEvent(display_, button, False, CurrentTime);
        }
        return connection_->sync(what);
    }

    enum class KeyLookup { AnyLevel, CharacterAsShiftStands };

    // A character key stands for its key, so a letter's key is pressed whatever its case (Shift is the viewer's
    // own key); but a symbol that another key gives as Shift stands goes to that key, or else to a spare key,
    // so that '<' typed with Shift held does not arrive as '>'.
    std::optional<KeyCode> key_for(KeySym sym, const Keymap& map, KeyLookup lookup) const {
        auto choice = map.find(sym);
        if (!choice || lookup == KeyLookup::AnyLevel) {
            return choice ? std::optional<KeyCode>(choice->keycode) : std::nullopt;
        }
        const bool held = shift_held(map);
        KeySym lower = NoSymbol, upper = NoSymbol;
        XConvertCase(sym, &lower, &upper);
        if (lower != upper || map.at_level(choice->keycode, held) == sym) return choice->keycode;
        return map.find_at_level(sym, held);
    }

    Expected<void> key_event(std::uint64_t id, KeySym sym, bool down, const char* what,
                             KeyLookup lookup = KeyLookup::AnyLevel) {
        std::optional<KeyCode> keycode;
        if (auto held = held_keys_.find(id); held != held_keys_.end()) keycode = held->second;
        if (!keycode) {
            auto map = Keymap::read(display_);
            if (!map) return map.error().context(what);
            if (auto found = key_for(sym, *map, lookup)) {
                keycode = *found;
                touch_spare(*keycode);
            } else if (down) {
                auto spare = spare_for(sym, *map);
                if (!spare) return spare.error().context(what);
                keycode = *spare;
            } else {
                return {};  // nothing of ours holds it down
            }
        }
        XTestFakeKeyEvent(display_, *keycode, down ? True : False, CurrentTime);
        if (down) {
            held_keys_[id] = *keycode;
        } else {
            held_keys_.erase(id);
        }
        return connection_->sync(what);
    }

    bool shift_held(const Keymap& map) const {
        for (auto& [id, keycode] : held_keys_) {
            KeySym sym = map.at(keycode, 0);
            if (sym == XK_Shift_L || sym == XK_Shift_R) return true;
        }
        return false;
    }

    void touch_spare(KeyCode keycode) {
        for (Spare& s : spares_) {
            if (s.keycode == keycode) s.used_at = std::chrono::steady_clock::now();
        }
    }

    bool is_held(KeyCode keycode) const {
        for (auto& [id, held] : held_keys_) {
            if (held == keycode) return true;
        }
        return false;
    }

    // A keycode that gives `sym`, taken from the spares: one already mapped to it, an unused one, or else the
    // spare used longest ago.
    Expected<KeyCode> spare_for(KeySym sym, Keymap& map) {
        // Forget spares that someone else has remapped since.
        std::erase_if(spares_, [&](const Spare& s) { return map.at(s.keycode, 0) != s.sym; });
        auto now = std::chrono::steady_clock::now();
        for (Spare& s : spares_) {
            if (s.sym == sym) {
                s.used_at = now;
                return s.keycode;
            }
        }
        Spare* slot = nullptr;
        for (int kc = map.min(); kc <= map.max() && !slot; ++kc) {
            bool ours = std::any_of(spares_.begin(), spares_.end(), [&](const Spare& s) { return s.keycode == kc; });
            if (!ours && map.is_unused(kc)) slot = &spares_.emplace_back(Spare{static_cast<KeyCode>(kc), NoSymbol, {}});
        }
        if (!slot) {
            for (Spare& s : spares_) {
                if (!is_held(s.keycode) && (!slot || s.used_at < slot->used_at)) slot = &s;
            }
            if (!slot) return Error("no spare key is left for another character");
            // Give clients a moment to translate the spare's last key event before it changes meaning: a client
            // that reads the event after the change sees the new character. A busy machine needs more than a
            // few milliseconds.
            auto settled = slot->used_at + std::chrono::milliseconds(100);
            if (settled > now) std::this_thread::sleep_until(settled);
        }
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(display_, slot->keycode, 2, syms, 1);
        map.set(slot->keycode, sym);
        slot->sym = sym;
        slot->used_at = std::chrono::steady_clock::now();
        if (auto synced = connection_->sync("map a spare key"); !synced) {
            KeyCode failed = slot->keycode;
            std::erase_if(spares_, [&](const Spare& s) { return s.keycode == failed; });
            return synced.error();
        }
        return slot->keycode;
    }

    void restore_spares() {
        auto map = Keymap::read(display_);
        for (const Spare& s : spares_) {
            if (map && map->at(s.keycode, 0) != s.sym) continue;
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display_, s.keycode, 1, &none, 1);
        }
        spares_.clear();
    }

    std::mutex mutex_;
    std::unique_ptr<x11::Connection> connection_;
    Display* display_;
    std::map<std::uint64_t, KeyCode> held_keys_;
    std::set<unsigned> held_buttons_;
    std::vector<Spare> spares_;
};

}  // namespace

Expected<std::unique_ptr<InputInjector>> open_input_injector(const std::string& display_name) {
    auto connection = x11::Connection::open(display_name);
    if (!connection) return connection.error();
    auto injector = std::make_unique<X11InputInjector>(std::move(*connection));
    if (auto ready = injector->open_check(); !ready) return ready.error();
    return std::unique_ptr<InputInjector>(std::move(injector));
}

}  // namespace qv::platform
