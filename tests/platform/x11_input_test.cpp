/*
 * Injects pointer, button, wheel and keyboard input into an X server and checks what an observer's
 * window receives. The fixture's tests call the injector first and then take the resulting events
 * from the observer in the order they were sent. They share one server, so a lock key, a held
 * Shift or a remapped key left behind would change what a later test sees. The tests outside the
 * fixture use no observer and check the errors for a display that cannot be opened and for a
 * server lost in use.
 */
#include <gtest/gtest.h>

#include "platform/input.hpp"
#include "tests/support/test_process.hpp"
#include "tests/support/x_observer.hpp"
#include "tests/support/xvfb_server.hpp"

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <optional>
#include <vector>

namespace qv::testing {

using namespace qv::platform;
namespace {

using namespace std::chrono_literals;

using Observer = XObserver;

// Where the observer's window lies.
constexpr int kLeft = 100, kTop = 100;

class X11Input : public ::testing::Test {
protected:
    void SetUp() override {
        auto shared = shared_xvfb_display();
        ASSERT_TRUE(shared) << shared.error().full_text();
        display_ = *shared;
        // The window must exist before the pointer is moved, or that first motion would have no
        // receiver.
        observer_.emplace(display_, kLeft, kTop, 400, 300);
        auto opened = open_input_injector(display_);
        ASSERT_TRUE(opened) << opened.error().full_text();
        injector_ = std::move(*opened);
        // Start inside the observer's window, where its events go.
        ASSERT_TRUE(injector_->move_pointer(kLeft + 10, kTop + 10));
        // Consumes the motion that the setup itself caused, so that the next MotionNotify a test
        // reads comes from its own move.
        ASSERT_TRUE(observer_->next({MotionNotify}));
    }

    std::string display_;
    // Optional because the window can only be made once SetUp knows the display.
    std::optional<Observer> observer_;
    // Declared after observer_, so it is destroyed first. Being a pointer, it also lets a test
    // close the injector early while the observer keeps watching.
    std::unique_ptr<InputInjector> injector_;
};

TEST_F(X11Input, PointerLandsWhereAskedAndIsReadBack) {
    ASSERT_TRUE(injector_->move_pointer(kLeft + 50, kTop + 70));
    auto motion = observer_->next({MotionNotify});
    ASSERT_TRUE(motion);
    // Event coordinates count from the window's corner, while move_pointer takes screen
    // coordinates: (150, 170) asked for, with the window at (100, 100), arrives as (50, 70).
    EXPECT_EQ(motion->event.xmotion.x, 50);
    EXPECT_EQ(motion->event.xmotion.y, 70);
    EXPECT_EQ(observer_->pointer(), (std::pair{kLeft + 50, kTop + 70}));
    auto read = injector_->pointer_position();
    ASSERT_TRUE(read) << read.error().full_text();
    EXPECT_EQ(*read, (PointerPosition{kLeft + 50, kTop + 70}));

    ASSERT_TRUE(injector_->move_pointer(1234, 567));
    // A separate program confirms a position well outside the observer's window. The expected
    // "x:1234 y:567" is 12 characters long, so substr drops whatever xdotool prints after it.
    auto located = run_program({"xdotool", "getmouselocation"});
    EXPECT_EQ(located.status, 0);
    EXPECT_EQ(located.out.substr(0, 12), "x:1234 y:567");
}

TEST_F(X11Input, ButtonsAndWheelArriveAsTheirButtons) {
    struct Case {
        MouseButton button;
        unsigned number;
    };
    for (Case c : {Case{MouseButton::Left, 1}, Case{MouseButton::Middle, 2}, Case{MouseButton::Right, 3}}) {
        ASSERT_TRUE(injector_->mouse_button(c.button, true));
        ASSERT_TRUE(injector_->mouse_button(c.button, false));
        // Both reads accept either type, so a release that came before its press fails the type
        // checks instead of being passed over.
        auto press = observer_->next({ButtonPress, ButtonRelease});
        auto release = observer_->next({ButtonPress, ButtonRelease});
        ASSERT_TRUE(press && release);
        EXPECT_EQ(press->event.type, ButtonPress);
        EXPECT_EQ(press->event.xbutton.button, c.number);
        EXPECT_EQ(release->event.type, ButtonRelease);
        EXPECT_EQ(release->event.xbutton.button, c.number);
    }

    // Content down is button 5, up 4, right 7, left 6: one press and release per notch.
    ASSERT_TRUE(injector_->scroll_vertical(2));
    ASSERT_TRUE(injector_->scroll_vertical(-1));
    ASSERT_TRUE(injector_->scroll_horizontal(3));
    ASSERT_TRUE(injector_->scroll_horizontal(-1));
    ASSERT_TRUE(injector_->scroll_vertical(0));
    // Collects until 300 ms go by without a press, so surplus notches are caught too. The calls
    // with 2, -1, 3, -1 and 0 give 5 5, then 4, then 7 7 7, then 6, then nothing.
    std::vector<unsigned> seen;
    while (auto press = observer_->next({ButtonPress}, 300ms)) seen.push_back(press->event.xbutton.button);
    EXPECT_EQ(seen, (std::vector<unsigned>{5, 5, 4, 7, 7, 7, 6}));
}

TEST_F(X11Input, NamedKeysPressTheirKeys) {
    const std::vector<std::pair<NamedKey, KeySym>> table = {
        {NamedKey::Enter, XK_Return},
        {NamedKey::Tab, XK_Tab},
        {NamedKey::Backspace, XK_BackSpace},
        {NamedKey::Escape, XK_Escape},
        {NamedKey::Delete, XK_Delete},
        {NamedKey::Insert, XK_Insert},
        {NamedKey::Home, XK_Home},
        {NamedKey::End, XK_End},
        {NamedKey::PageUp, XK_Prior},
        {NamedKey::PageDown, XK_Next},
        {NamedKey::Up, XK_Up},
        {NamedKey::Down, XK_Down},
        {NamedKey::Left, XK_Left},
        {NamedKey::Right, XK_Right},
        {NamedKey::F1, XK_F1},
        {NamedKey::F2, XK_F2},
        {NamedKey::F3, XK_F3},
        {NamedKey::F4, XK_F4},
        {NamedKey::F5, XK_F5},
        {NamedKey::F6, XK_F6},
        {NamedKey::F7, XK_F7},
        {NamedKey::F8, XK_F8},
        {NamedKey::F9, XK_F9},
        {NamedKey::F10, XK_F10},
        {NamedKey::F11, XK_F11},
        {NamedKey::F12, XK_F12},
        {NamedKey::Shift, XK_Shift_L},
        {NamedKey::Ctrl, XK_Control_L},
        {NamedKey::Alt, XK_Alt_L},
        {NamedKey::Meta, XK_Super_L},
        {NamedKey::CapsLock, XK_Caps_Lock},
        {NamedKey::NumLock, XK_Num_Lock},
        {NamedKey::PrintScreen, XK_Print},
        {NamedKey::Pause, XK_Pause},
    };
    for (auto [key, sym] : table) {
        SCOPED_TRACE(XKeysymToString(sym));
        ASSERT_TRUE(injector_->named_key(key, true));
        ASSERT_TRUE(injector_->named_key(key, false));
        auto press = observer_->next({KeyPress});
        auto release = observer_->next({KeyRelease});
        ASSERT_TRUE(press && release);
        EXPECT_EQ(press->key, sym);
        // Comparing keycodes rather than symbols shows that the very key that went down came up
        // again.
        EXPECT_EQ(release->event.xkey.keycode, press->event.xkey.keycode);
    }
    // Toggle the locks back for the tests that share this server.
    for (NamedKey lock : {NamedKey::CapsLock, NamedKey::NumLock}) {
        ASSERT_TRUE(injector_->named_key(lock, true));
        ASSERT_TRUE(injector_->named_key(lock, false));
    }
}

TEST_F(X11Input, CharIsNoNamedKeyAndPressesNothing) {
    // Char shares the key list with the named keys (the wire numbers them together) but stands for a
    // character, which only char_key types.
    auto pressed = injector_->named_key(NamedKey::Char, true);
    ASSERT_FALSE(pressed);
    EXPECT_EQ(pressed.error().text(), "not a named key");
    // Events arrive in order, so if the next press is Escape, the refused call sent none before
    // it. This shows the absence without waiting for a timeout.
    ASSERT_TRUE(injector_->named_key(NamedKey::Escape, true));
    ASSERT_TRUE(injector_->named_key(NamedKey::Escape, false));
    auto press = observer_->next({KeyPress});
    ASSERT_TRUE(press);
    EXPECT_EQ(press->key, static_cast<KeySym>(XK_Escape));
}

TEST_F(X11Input, CharacterKeysIncludingOnesTheLayoutLacks) {
    // 'A' is the A key without Shift (the character's key, as a key event); é and 中 are not on the US layout.
    const std::vector<std::pair<char32_t, KeySym>> table = {
        {U'q', XK_q}, {U'A', XK_a}, {U'\t', XK_Tab}, {U'\n', XK_Return}, {U'é', XK_eacute}, {U'中', 0x1004e2d},
    };
    // X gives Unicode characters without a keysym of their own the value 0x01000000 plus the code
    // point, so 中 (U+4E2D) is 0x1004e2d, while é has the named XK_eacute.
    for (auto [c, sym] : table) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        ASSERT_TRUE(injector_->char_key(c, true));
        ASSERT_TRUE(injector_->char_key(c, false));
        EXPECT_EQ(observer_->next_typed(), sym);
        auto release = observer_->next({KeyRelease});
        ASSERT_TRUE(release);
    }
    // A line feed stands for Return, but a carriage return is refused, just as type_text refuses
    // it.
    EXPECT_FALSE(injector_->char_key(U'\r', true));
}

TEST_F(X11Input, TextArrivesInOrderWithShiftAndSpareKeys) {
    ASSERT_TRUE(injector_->type_text(U"Hé中\tx!\n"));
    // One symbol per character and no entry for Shift, although H and the exclamation mark need
    // it: next_typed has to pass over modifier presses.
    std::vector<KeySym> expected = {XK_H, XK_eacute, 0x1004e2d, XK_Tab, XK_x, XK_exclam, XK_Return};
    for (KeySym sym : expected) EXPECT_EQ(observer_->next_typed(), sym) << XKeysymToString(sym);

    // More distinct missing characters than there are spare keycodes: spares are reused, still in order.
    // Typed a few at a time and read before the next few, so that even an observer slowed down by a loaded
    // machine reads each press before its spare key can change meaning.
    for (char32_t first = U'一'; first < U'一' + 40; first += 4) {
        // Ten rounds of four characters. The first starts at U+4E00, so it expects the symbols
        // 0x01004e00 to 0x01004e03.
        std::u32string few;
        for (char32_t c = first; c < first + 4; ++c) few += c;
        ASSERT_TRUE(injector_->type_text(few));
        for (char32_t c : few) EXPECT_EQ(observer_->next_typed(), static_cast<KeySym>(0x01000000 | c));
    }

    // The a and b before the carriage return could be typed, so seeing no press shows that the
    // whole text is checked before the first key goes out.
    auto refused = injector_->type_text(U"ab\rc");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "cannot type U+000D");
    EXPECT_FALSE(observer_->next({KeyPress}, 200ms)) << "nothing is typed from a refused text";
}

TEST_F(X11Input, SymbolsArriveAsTypedWhileTheViewerHoldsShift) {
    // Xvfb's layout gives '<' unshifted on one key and '>' shifted on the same key; '<' is also the shifted
    // symbol of the comma key. With the viewer's Shift held, '<' must not come out as '>'.
    ASSERT_TRUE(injector_->named_key(NamedKey::Shift, true));
    // With Shift held, char_key gives XK_A for 'A'; without it the same call gives XK_a, as the
    // layout test expects.
    const std::vector<std::pair<char32_t, KeySym>> keys = {
        {U'<', XK_less}, {U'>', XK_greater}, {U'?', XK_question}, {U'A', XK_A}};
    for (auto [c, sym] : keys) {
        SCOPED_TRACE(XKeysymToString(sym));
        ASSERT_TRUE(injector_->char_key(c, true));
        ASSERT_TRUE(injector_->char_key(c, false));
        EXPECT_EQ(observer_->next_typed(), sym);
    }
    // type_text must deliver the exact character whatever is held: the small a has to arrive as
    // XK_a although Shift is down.
    ASSERT_TRUE(injector_->type_text(U"<>a?"));
    for (KeySym sym : {XK_less, XK_greater, XK_a, XK_question}) {
        EXPECT_EQ(observer_->next_typed(), sym) << XKeysymToString(sym) << " typed with Shift held";
    }
    // With Shift up again, the capital A needs a Shift that type_text must supply itself.
    ASSERT_TRUE(injector_->named_key(NamedKey::Shift, false));
    ASSERT_TRUE(injector_->type_text(U"<>A?"));
    for (KeySym sym : {XK_less, XK_greater, XK_A, XK_question}) {
        EXPECT_EQ(observer_->next_typed(), sym) << XKeysymToString(sym) << " typed without Shift";
    }
}

TEST_F(X11Input, ClosingReleasesHeldInputAndRestoresSpareKeys) {
    ASSERT_TRUE(injector_->named_key(NamedKey::Shift, true));
    ASSERT_TRUE(injector_->char_key(U'中', true));
    ASSERT_TRUE(injector_->mouse_button(MouseButton::Left, true));
    // Holds two keycodes, one for Shift and one for the key that carries 中.
    std::vector<unsigned> pressed;
    for (int i = 0; i < 2; ++i) {
        auto press = observer_->next({KeyPress});
        ASSERT_TRUE(press);
        pressed.push_back(press->event.xkey.keycode);
    }
    ASSERT_TRUE(observer_->next({ButtonPress}));
    // Destroys the injector while two keys and the left button are still down; the releases read
    // below can only come from its closing.
    injector_.reset();

    std::vector<unsigned> released;
    bool button_released = false;
    // Takes key and button releases in whatever order they come, until 500 ms pass without one.
    while (auto event = observer_->next({KeyRelease, ButtonRelease}, 500ms)) {
        if (event->event.type == ButtonRelease) {
            button_released = event->event.xbutton.button == 1;
        } else {
            released.push_back(event->event.xkey.keycode);
        }
    }
    EXPECT_TRUE(button_released);
    std::sort(pressed.begin(), pressed.end());
    std::sort(released.begin(), released.end());
    // Both lists are sorted because the release order is left open. Comparing whole lists also
    // fails on a key released twice or one that was never pressed.
    EXPECT_EQ(released, pressed);

    EXPECT_FALSE(observer_->mapped(0x1004e2d)) << "the spare key is given back";
}

TEST(X11InputErrors, MissingDisplayIsAnError) {
    auto opened = open_input_injector(":4093");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), "cannot open the X display \":4093\"");

    // Without an argument the injector takes the display from DISPLAY, so the variable has to be
    // unset for this case.
    ScopedEnv unset("DISPLAY", std::nullopt);
    auto unset_opened = open_input_injector();
    ASSERT_FALSE(unset_opened);
    EXPECT_EQ(unset_opened.error().text(), "no X display (DISPLAY is not set)");
}

// Starts a server of its own, because stopping the shared one would break the fixture's tests.
TEST(X11InputErrors, LostServerIsAnErrorNotAnExit) {
    auto started = XvfbServer::start();
    ASSERT_TRUE(started) << started.error().full_text();
    XvfbServer& server = **started;
    auto opened = open_input_injector(server.display());
    ASSERT_TRUE(opened) << opened.error().full_text();
    // A move that succeeds first shows that the later failure comes from the stopped server and
    // not from a connection that never worked.
    ASSERT_TRUE((*opened)->move_pointer(10, 10));
    server.stop();
    // The loss is met on one thread; the others (and the destructor) must not hang on it afterwards.
    std::optional<common::Expected<void>> moved;
    std::thread([&] { moved = (*opened)->move_pointer(20, 20); }).join();
    // The star unwraps the optional, so this tests the outcome of the move and not merely that the
    // thread stored one.
    ASSERT_FALSE(*moved);
    EXPECT_EQ(moved->error().text(), "move the pointer: the X display connection was lost");
    auto read = (*opened)->pointer_position();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), "read the pointer position: the X display connection was lost");
    // Overwriting the value destroys the injector it held, so its destructor runs here with the
    // server already gone and has to return.
    opened = common::Error("closed");
}

}  // namespace
}  // namespace qv::testing
