// The remote screen area: the picture's rectangle, the mapping into remote pixels, and the input it sends.
#include "tests/support/viewer_frame_fixture.hpp"

#include "app/viewer/screen_area.hpp"

namespace qv::testing {
namespace {

using app::gui::Key;
using app::gui::Modifiers;
using app::gui::PointerButton;
using app::gui::Rect;
using app::gui::WheelUnit;
using Strings = std::vector<std::string>;

TEST(ScreenMapping, EdgesCountAsInsideAndOutsideGivesNothing) {
    // The picture is drawn 960x540 at (100, 50) for a remote screen of 1920x1080, so one point
    // covers two remote pixels.
    const Rect r{100, 50, 100 + 960, 50 + 540};
    struct Case {
        float x, y;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> expected;
    };
    // The middle point (580, 320) lies 480 and 270 points into the rectangle, which gives 960,540.
    // The far corner gives 1920,1080, one more than the last pixel index. At (100.4, 50.4) the
    // result is 0.8, cut to 0. Half a point outside is already nothing.
    const Case cases[] = {
        {100, 50, std::pair{0u, 0u}},       {1060, 590, std::pair{1920u, 1080u}}, {580, 320, std::pair{960u, 540u}},
        {99.9f, 60, std::nullopt},          {1060.5f, 60, std::nullopt},          {200, 590.1f, std::nullopt},
        {100.4f, 50.4f, std::pair{0u, 0u}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app::map_to_remote({c.x, c.y}, r, 1920, 1080), c.expected) << c.x << "," << c.y;
    }
    // A remote size of zero in either direction gives no position, even for a point inside the
    // rectangle.
    EXPECT_EQ(app::map_to_remote({500, 300}, r, 0, 1080), std::nullopt);
    EXPECT_EQ(app::map_to_remote({500, 300}, r, 1920, 0), std::nullopt);
}

TEST(ScreenMapping, ConversionsSaturate) {
    // Converting a float outside the target's range, or NaN, to an integer is undefined in C++, so
    // these helpers have to catch both before the cast. Too small or too large goes to the nearest
    // limit and NaN becomes 0.
    EXPECT_EQ(app::to_u32_saturating(-1.0f), 0u);
    EXPECT_EQ(app::to_u32_saturating(std::nanf("")), 0u);
    EXPECT_EQ(app::to_u32_saturating(5e9f), 4294967295u);
    // Fractions are cut towards zero, not rounded: 7.9 gives 7, and -1.9 in the signed version
    // gives -1.
    EXPECT_EQ(app::to_u32_saturating(7.9f), 7u);
    EXPECT_EQ(app::to_i32_saturating(-1.9f), -1);
    EXPECT_EQ(app::to_i32_saturating(3e9f), 2147483647);
    // The lowest int is written as a subtraction because 2147483648 does not fit an int before the
    // minus sign applies.
    EXPECT_EQ(app::to_i32_saturating(-3e9f), -2147483647 - 1);
    EXPECT_EQ(app::to_i32_saturating(std::nanf("")), 0);
}

TEST(ScreenMapping, FitScaleIsTheSmallerRatioButNeverBelowATenth) {
    // The ratios are 960 / 1920 = 0.5 and 1000 / 1080 = 0.93. The smaller one wins, so the whole
    // picture fits.
    EXPECT_FLOAT_EQ(app::fit_scale(960, 1000, 1920, 1080), 0.5f);
    EXPECT_FLOAT_EQ(app::fit_scale(10, 10, 1920, 1080), 0.1f);
    // Zero divided by zero is NaN in both directions, and the result must still be the lower
    // limit. The next line mixes an infinite ratio with a zero one.
    EXPECT_FLOAT_EQ(app::fit_scale(0, 0, 0, 0), 0.1f);
    EXPECT_FLOAT_EQ(app::fit_scale(500, 0, 0, 100), 0.1f);
}

TEST(KeyTables, NamedAndCharacterKeys) {
    using common::NamedKey;
    EXPECT_EQ(app::named_key_code(Key::Enter)->key, NamedKey::Enter);
    EXPECT_EQ(app::named_key_code(Key::ArrowLeft)->key, NamedKey::Left);
    EXPECT_EQ(app::named_key_code(Key::F1)->key, NamedKey::F1);
    EXPECT_EQ(app::named_key_code(Key::F12)->key, NamedKey::F12);
    // The table of named keys ends at F12. Space is missing from it too, because it reaches the
    // host as text.
    EXPECT_EQ(app::named_key_code(Key::F13), std::nullopt);
    EXPECT_EQ(app::named_key_code(Key::Space), std::nullopt);
    // These characters are used when a key arrives with a modifier such as Ctrl or Alt; plain
    // typing comes as text events instead. Minus pairs with U+2212, which the shortcut test
    // further down expects as well.
    const std::pair<Key, char32_t> chars[] = {
        {Key::A, U'a'},
        {Key::Z, U'z'},
        {Key::Num0, U'0'},
        {Key::Num9, U'9'},
        {Key::Colon, U':'},
        {Key::Comma, U','},
        {Key::Backslash, U'\\'},
        {Key::Slash, U'/'},
        {Key::Pipe, U'|'},
        {Key::Questionmark, U'?'},
        {Key::Exclamationmark, U'!'},
        {Key::OpenBracket, U'['},
        {Key::CloseBracket, U']'},
        {Key::OpenCurlyBracket, U'{'},
        {Key::CloseCurlyBracket, U'}'},
        {Key::Backtick, U'`'},
        {Key::Period, U'.'},
        {Key::Plus, U'+'},
        {Key::Equals, U'='},
        {Key::Semicolon, U';'},
        {Key::Minus, U'\u2212'},
    };
    for (const auto& [key, c] : chars) EXPECT_EQ(app::character_key(key), c) << static_cast<int>(key);
    // Keys without a character give nothing. That covers named keys such as Enter, the modifier
    // Shift, and also Space and Apostrophe.
    for (Key k : {Key::Space, Key::Apostrophe, Key::F13, Key::Enter, Key::Shift}) {
        EXPECT_EQ(app::character_key(k), std::nullopt);
    }
}

class ScreenArea : public ViewerFrame {
protected:
    // The base class has to run first, since picture() and h work on the session it prepares. The
    // frame gives screen() a rectangle to return, and reading sent() throws away what that frame
    // queued, so each test starts with an empty list.
    void SetUp() override {
        ViewerFrame::SetUp();
        picture(1920, 1080);
        h.frame();
        sent();
    }
    // Moves the pointer but draws nothing, so the motion goes out with the next frame. A failing
    // ASSERT here leaves this helper alone and the calling test goes on.
    void at_centre() {
        const DrawnItem* s = screen();
        ASSERT_NE(s, nullptr);
        h.move_pointer((s->rect.x0 + s->rect.x1) / 2, (s->rect.y0 + s->rect.y1) / 2);
    }
};

TEST_F(ScreenArea, FitsThePictureInTheMiddleOfTheArea) {
    const DrawnItem* panel = h.find("toolbar", "panel");
    ASSERT_NE(panel, nullptr);
    // The area starts at the lower edge of the toolbar and takes the rest of the 1280x800 window.
    const float top = panel->rect.y1, height = 800 - top;
    // Wider than the area: full width, the space left above and below shared. Narrower: full height, the
    // space left shared on both sides.
    for (const auto& [pw, ph] : {std::pair{1920u, 1080u}, {640u, 1080u}}) {
        picture(pw, ph);
        h.frame();
        const DrawnItem* s = screen();
        ASSERT_NE(s, nullptr);
        EXPECT_NEAR(s->rect.width() / s->rect.height(), float(pw) / float(ph), 0.01f);
        // The same rule as fit_scale, worked out here independently: the tighter direction
        // decides, and the other one gets the spare space, split in half.
        const float scale = std::min(1280.0f / float(pw), height / float(ph));
        EXPECT_NEAR(s->rect.x0, (1280 - float(pw) * scale) / 2, 0.5f) << pw;
        EXPECT_NEAR(s->rect.y0, top + (height - float(ph) * scale) / 2, 0.5f) << pw;
    }
    // At a fixed zoom a picture smaller than the area sits in its middle too.
    app.zoom = 1.0f;
    // At zoom 1 the picture stays 640 points wide, which leaves (1280 - 640) / 2 = 320 on each
    // side.
    picture(640, 360);
    h.frames(2);
    ASSERT_NE(screen(), nullptr);
    EXPECT_NEAR(screen()->rect.x0, (1280 - 640) / 2.0f, 0.5f);
    EXPECT_NEAR(screen()->rect.y0, top + (height - 360) / 2, 0.5f);
}

TEST_F(ScreenArea, ATinyWindowDrawsAtATenthAndMapsThroughTheDrawnRectangle) {
    UiHarness tiny(40, 90);
    // Both harnesses run the same drawing function on the same app, so what differs is the window
    // size.
    tiny.draw = h.draw;
    app.screen_texture.reset();  // the texture belongs to the other harness
    picture(1920, 1080);
    tiny.frame();
    const DrawnItem* s = tiny.find("screen", "picture");
    ASSERT_NE(s, nullptr);
    // 40 / 1920 would be a scale of about 0.02. The limit of a tenth holds instead, so the picture
    // is drawn 192x108 and is larger than its window.
    EXPECT_FLOAT_EQ(s->rect.width(), 192.0f);
    EXPECT_FLOAT_EQ(s->rect.height(), 108.0f);
}

TEST_F(ScreenArea, MotionIsSentOncePerChangeAndAClickMapsItsPosition) {
    // The harness records each frame anew: keep the rectangle, not the record.
    ASSERT_NE(screen(), nullptr);
    const auto rect = screen()->rect;
    // A quarter of the width and half of the height map to 1920 / 4 = 480 and 1080 / 2 = 540,
    // wherever the picture was placed.
    const float x = rect.x0 + rect.width() / 4, y = rect.y0 + rect.height() / 2;
    h.move_pointer(x, y);
    h.frame();
    // The pointer rests during this second frame, so no second motion may follow.
    h.frame();
    EXPECT_EQ(sent(), Strings{"move 480,540"});
    h.button(PointerButton::Primary, true);
    h.frame();
    h.button(PointerButton::Primary, false);
    h.frame();
    // The pointer has not moved, yet the position goes out again before the press and before the
    // release, so the host clicks at the right place.
    EXPECT_EQ(sent(), (Strings{"move 480,540", "down Left", "move 480,540", "up Left"}));
    EXPECT_FALSE(app.buttons_down.left);
}

TEST_F(ScreenArea, PressOutsideAndReleaseInsideSendsNothingAndTheReverseSendsBoth) {
    // The harness records each frame anew: keep the rectangle, not the record.
    ASSERT_NE(screen(), nullptr);
    const auto rect = screen()->rect;
    h.move_pointer(rect.x1 + 20, rect.y0 + 5);  // beside the picture, still in the window
    h.button(PointerButton::Primary, true);
    h.frame();
    at_centre();
    h.button(PointerButton::Primary, false);
    h.frame();
    Strings got = sent();
    // Moving into the picture may send a motion of its own, so the button messages are counted
    // instead of comparing the whole list.
    EXPECT_EQ(std::count(got.begin(), got.end(), "down Left"), 0);
    EXPECT_EQ(std::count(got.begin(), got.end(), "up Left"), 0);
    // Pressed inside, released outside: the release goes without a second motion.
    h.button(PointerButton::Secondary, true);
    h.frame();
    sent();
    h.move_pointer(rect.x1 + 20, rect.y0 + 5);
    h.button(PointerButton::Secondary, false);
    h.frame();
    // The release must reach the host although the pointer is outside, or the button would stay
    // down there. No position goes with it, since a point outside maps to nothing.
    EXPECT_EQ(sent(), Strings{"up Right"});
}

TEST_F(ScreenArea, BeforeTheSizeIsKnownNothingButAPendingReleaseGoes) {
    at_centre();
    h.button(PointerButton::Middle, true);
    h.frame();
    EXPECT_TRUE(app.buttons_down.middle);
    sent();
    {
        auto s = state();
        // A width of zero means that the remote size is unknown, so no position can be mapped.
        s->screen_width = 0;
    }
    h.move_pointer(screen()->rect.x0 + 10, screen()->rect.y0 + 10);
    h.button(PointerButton::Middle, false);
    // This press can't be placed, so it is neither sent nor remembered. The middle button went
    // down earlier, so its release is still owed to the host.
    h.button(PointerButton::Primary, true);
    h.frame();
    EXPECT_EQ(sent(), Strings{"up Middle"});
    EXPECT_FALSE(app.buttons_down.left);
}

TEST_F(ScreenArea, WheelPointsAccumulateAndAPositiveDeltaScrollsDown) {
    at_centre();
    h.frame();
    sent();
    // Fifty points make one wheel step, and the sign is turned round on the way to the host.
    h.wheel(WheelUnit::Point, 0, 50);
    h.frame();
    EXPECT_EQ(sent(), Strings{"scroll 0,-1"});
    // Half a step sends nothing but is kept: the next 25 points complete the 50 and release one
    // step.
    h.wheel(WheelUnit::Point, 0, 25);
    h.frame();
    EXPECT_TRUE(sent().empty());
    h.wheel(WheelUnit::Point, 0, 25);
    h.frame();
    EXPECT_EQ(sent(), Strings{"scroll 0,-1"});
    // Line units count as one step each, so (-1, 1) becomes 1,-1. A page counts as ten steps, so
    // -0.5 becomes 5.
    h.wheel(WheelUnit::Line, -1, 1);
    h.wheel(WheelUnit::Page, 0, -0.5f);
    h.frame();
    EXPECT_EQ(sent(), (Strings{"scroll 1,-1", "scroll 0,5"}));
}

TEST_F(ScreenArea, TextIsTypedAsCharactersWithoutControlCharacters) {
    // Tab, newline, 0x7F and U+0085 (the bytes C2 85) are control characters and are dropped. The
    // bytes C3 A9 are a single character, so they give one press and one release, and the closing
    // space is typed like a letter.
    h.text("a\tb\nc\x7f\xc2\x85\xc3\xa9 ");
    h.frame();
    EXPECT_EQ(sent(), (Strings{"key 'a' down", "key 'a' up", "key 'b' down", "key 'b' up", "key 'c' down", "key 'c' up",
                               "key '\u00e9' down", "key '\u00e9' up", "key ' ' down", "key ' ' up"}));
}

TEST_F(ScreenArea, KeysFollowTheTablesAndIgnoreAutoRepeat) {
    h.key(Key::Enter, true);
    // The third argument marks an auto-repeat. Those events are skipped, so holding Enter gives
    // one press.
    h.key(Key::Enter, true, true);
    h.key(Key::Enter, true, true);
    h.key(Key::Enter, false);
    h.key(Key::A, true);  // no modifier: the letter comes as text
    h.key(Key::A, false);
    h.key(Key::F13, true);
    h.key(Key::Space, true);
    h.frame();
    EXPECT_EQ(sent(), (Strings{"key Enter down", "key Enter up"}));
    // With Ctrl: Ctrl as the key event had it, then the press; the release after Ctrl was let go.
    h.hold(Modifiers{.ctrl = true});
    h.key(Key::A, true);
    h.frame();
    // The modifier goes before the key, or the host would see a plain 'a' instead of the shortcut.
    EXPECT_EQ(sent(), (Strings{"key Ctrl down", "key 'a' down"}));
    h.hold(Modifiers{});
    // Ctrl is no longer held, so this release looks like plain typing. It is still sent because
    // the press was, and without it 'a' would stay down on the host.
    h.key(Key::A, false);
    h.frame();
    EXPECT_EQ(sent(), (Strings{"key Ctrl up", "key 'a' up"}));
    h.hold(Modifiers{.shift = true});
    // Shift alone does not make a shortcut: just the modifier is sent, and the character would
    // come as text.
    h.key(Key::Minus, true);
    h.frame();
    EXPECT_EQ(sent(), Strings{"key Shift down"});
    h.hold(Modifiers{.alt = true});
    // Alt does make a shortcut, so the key itself is sent this time. The old Shift is released
    // before Alt goes down, which keeps the two from overlapping on the host.
    h.key(Key::Minus, true);
    h.key(Key::Minus, false);
    h.frame();
    EXPECT_EQ(sent(), (Strings{"key Shift up", "key Alt down", "key '\u2212' down", "key '\u2212' up"}));
}

// Typing faster than the frames come: one frame holds a whole phrase, Shift going down and up within it.
// Each character goes out after the Shift state it was typed with, and the frame's own (final) state adds
// nothing more.
TEST_F(ScreenArea, TypedCharactersCarryTheShiftTheyWereTypedWith) {
    // Feeds the events of real typing: characters listed in the second argument are wrapped in a
    // press and release of Shift, the others come as bare text.
    auto type = [&](const std::string& text, const std::string& shifted) {
        for (char c : text) {
            const bool shift = shifted.find(c) != std::string::npos;
            if (shift) {
                h.hold(Modifiers{.shift = true});
                h.key(Key::Shift, true);
            }
            h.text(std::string(1, c));
            if (shift) {
                h.hold(Modifiers{});
                h.key(Key::Shift, false);
            }
        }
    };
    type("Sl AB!", "SAB!");
    h.frame();
    // Six characters give twelve messages and the four shifted ones add a Shift pair each, twenty
    // in all. A and B follow each other but keep separate pairs, since Shift was let go between
    // them.
    EXPECT_EQ(sent(),
              (Strings{"key Shift down", "key 'S' down",   "key 'S' up",     "key Shift up",   "key 'l' down",
                       "key 'l' up",     "key ' ' down",   "key ' ' up",     "key Shift down", "key 'A' down",
                       "key 'A' up",     "key Shift up",   "key Shift down", "key 'B' down",   "key 'B' up",
                       "key Shift up",   "key Shift down", "key '!' down",   "key '!' up",     "key Shift up"}));
    // Shift held across frames: pressed once, with the first character, released once at the end.
    h.hold(Modifiers{.shift = true});
    h.key(Key::Shift, true);
    h.text("X");
    h.frame();
    h.text("Y");
    h.frame();
    h.hold(Modifiers{});
    h.key(Key::Shift, false);
    h.text("z");
    h.frame();
    EXPECT_EQ(sent(), (Strings{"key Shift down", "key 'X' down", "key 'X' up", "key 'Y' down", "key 'Y' up",
                               "key Shift up", "key 'z' down", "key 'z' up"}));
}

TEST_F(ScreenArea, CopyCutAndPasteBecomeShortcutsAndPasteSendsTheClipboardFirst) {
    // Copy, cut and paste arrive as events of their own, not as keys. Each must bring its own Ctrl
    // press and release, as no modifier is held here.
    h.copy();
    h.cut();
    h.paste("local text");
    h.frame();
    EXPECT_EQ(sent(), (Strings{"key Ctrl down", "key 'c' down", "key 'c' up", "key Ctrl up", "key Ctrl down",
                               "key 'x' down", "key 'x' up", "key Ctrl up", R"(json {"t":"clip","text":"local text"})",
                               "key Ctrl down", "key 'v' down", "key 'v' up", "key Ctrl up"}));
    // With sharing off the shortcut still goes, so the host pastes what its own clipboard holds,
    // but the local text stays here.
    app.share_clipboard = false;
    h.paste("local text");
    h.frame();
    EXPECT_EQ(sent(), (Strings{"key Ctrl down", "key 'v' down", "key 'v' up", "key Ctrl up"}));
    app.share_clipboard = true;
    state()->permissions.clipboard = false;
    h.paste("local text");
    h.frame();
    // Four messages are the bare shortcut; the clipboard text would have been a fifth. The host's
    // permission therefore stops the text just as the local setting does.
    EXPECT_EQ(sent().size(), 4u);
}

TEST_F(ScreenArea, WithoutControlNothingIsReadAndHeldModifiersAreReleased) {
    h.hold(Modifiers{.shift = true, .ctrl = true});
    h.frame();
    // Modifiers are sent even without a key, taken from the state at the end of the frame.
    EXPECT_EQ(sent(), (Strings{"key Shift down", "key Ctrl down"}));
    state()->permissions.control = false;
    at_centre();
    h.button(PointerButton::Primary, true);
    h.text("abc");
    h.key(Key::Enter, true);
    h.wheel(WheelUnit::Line, 0, 3);
    h.frame();
    // Losing control must not leave Shift and Ctrl down on the host, so their releases are the one
    // thing that still goes out. The button, text, key and wheel of the same frame are ignored.
    EXPECT_EQ(sent(), (Strings{"key Shift up", "key Ctrl up"}));
    EXPECT_FALSE(app.buttons_down.left);
    // The harness still holds both modifiers, but they were released once and must be neither
    // pressed nor released again.
    h.frame();
    EXPECT_TRUE(sent().empty());
}

TEST_F(ScreenArea, RemoteCursorHidesTheLocalPointerOverThePicture) {
    at_centre();
    h.frame();
    EXPECT_FALSE(h.pointer_hidden);
    // The host's pointer is shown in this mode, so drawing the local one as well would give two
    // over the picture.
    state()->remote_cursor = true;
    h.frame();
    EXPECT_TRUE(h.pointer_hidden);
    // Hiding depends on the remote cursor, not on the right to control, so it goes on for someone
    // who merely watches.
    state()->permissions.control = false;
    h.frame();
    EXPECT_TRUE(h.pointer_hidden);
}

TEST_F(ScreenArea, FixedZoomPaintsOnePicturePixelPerPhysicalPixel) {
    app.zoom = 1.0f;
    // With two physical pixels per point, 1920 picture pixels take 1920 / 2 = 960 points.
    h.ppp = 2.0f;
    h.frame();
    ASSERT_NE(screen(), nullptr);
    EXPECT_FLOAT_EQ(screen()->rect.width(), 960);
    app.zoom = 1.5f;
    h.ppp = 1.0f;
    h.frame();
    // 1920 x 1.5 = 2880 and 1080 x 1.5 = 1620, larger than the window, so the area can scroll.
    EXPECT_FLOAT_EQ(screen()->rect.width(), 2880);
    EXPECT_FLOAT_EQ(screen()->rect.height(), 1620);
    // The wheel scrolls the local area and still goes to the host.
    h.move_pointer(screen()->rect.x0 + 100, screen()->rect.y0 + 100);
    h.frame();
    sent();
    h.wheel(WheelUnit::Line, 0, -2);
    h.frame();
    Strings got = sent();
    // The list is searched because other messages may come along with the scroll; what matters is
    // that the step was also sent to the host.
    EXPECT_NE(std::find(got.begin(), got.end(), "scroll 0,2"), got.end());
}

TEST_F(ScreenArea, ADroppedPressLeavesNoReleaseBehind) {
    // Fills the queue to its limit, so the presses below can't be queued.
    for (std::size_t i = 0; i < app::kOutgoingCapacity; ++i) {
        ASSERT_TRUE(app.viewer_queue->offer(common::WireMsg{common::wire::Ack{i}}));
    }
    at_centre();
    h.hold(Modifiers{.ctrl = true});
    h.key(Key::K, true);
    h.button(PointerButton::Primary, true);
    h.frame();
    // A press that found no room must not be recorded as sent. These three records decide which
    // releases go out later, so a wrong entry would release something the host never saw pressed.
    EXPECT_FALSE(app.buttons_down.left);
    EXPECT_TRUE(app.pressed_keys.empty());
    EXPECT_FALSE(app.modifiers_sent.ctrl);
    h.hold(Modifiers{});
    h.key(Key::K, false);
    h.button(PointerButton::Primary, false);
    h.frame();
    for (const std::string& m : sent()) {
        // The acknowledgements that filled the queue are listed as "other", so any other text
        // would be an input message that slipped in.
        EXPECT_TRUE(m == "other") << m;  // no release reached the queue
    }
}

}  // namespace
}  // namespace qv::testing
