// Choosing the remote screen: the miniature's layout, the automatic opening, the request a choice sends
// and how the host's answers (or none) resolve it.
#include "tests/support/viewer_frame_fixture.hpp"

#include <limits>

#include "app/viewer/screen_choice.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
using app::RemoteMonitor;
using app::gui::Rgba;
using Strings = std::vector<std::string>;

// Builds one screen as the host would describe it. The index counts from 0 but the label from 1,
// so index 1 is "Display 2". The defaults describe a screen that can be shown without asking to
// share it.
RemoteMonitor monitor(std::uint64_t index, std::int64_t x, std::int64_t y, std::uint64_t w, std::uint64_t h,
                      bool listed = true, bool open = true) {
    RemoteMonitor m;
    m.label = fmt::format("Display {}", index + 1);
    m.index = index;
    m.x = x;
    m.y = y;
    m.w = w;
    m.h = h;
    m.listed = listed;
    m.open = open;
    return m;
}

TEST(PickerLayout, ArrangementAndScale) {
    struct Case {
        const char* what;
        std::vector<RemoteMonitor> screens;
        bool side_by_side;
        // Compared in remote pixels, so the expected values don't depend on the scale the layout
        // chose.
        std::vector<float> lefts;  // tile left edges relative to the first tile's, in points
    };
    // In the second case the screens cover 1000 to 2920 and 0 to 1920, so they overlap by 920 and
    // are laid out anew in list order. In the third they merely touch at 1920. In the last, 0 to
    // 100 and 99 to 199 share one pixel in each direction, which is still tolerated.
    const Case cases[] = {
        {"both at 0,0 go side by side, the first on the left",
         {monitor(0, 0, 0, 1920, 1080), monitor(1, 0, 0, 1280, 1024)},
         true,
         {0, 1920}},
        {"an overlap of more than one pixel goes side by side in list order",
         {monitor(0, 1000, 0, 1920, 1080), monitor(1, 0, 0, 1920, 1080)},
         true,
         {0, 1920}},
        {"touching rectangles keep their places",
         {monitor(0, 1920, 0, 1920, 1080), monitor(1, 0, 0, 1920, 1080)},
         false,
         {0, -1920}},
        {"an overlap of exactly one pixel keeps the places",
         {monitor(0, 0, 0, 100, 100), monitor(1, 99, 99, 100, 100)},
         false,
         {0, 99}},
    };
    for (const Case& c : cases) {
        const app::PickerLayout l = app::picker_layout(c.screens, 480);
        EXPECT_EQ(l.side_by_side, c.side_by_side) << c.what;
        ASSERT_EQ(l.tiles.size(), c.screens.size()) << c.what;
        for (std::size_t i = 0; i < c.lefts.size(); ++i) {
            // Dividing by the scale turns points back into remote pixels. The margin inside each
            // tile is the same for both left edges, so it drops out of the difference.
            EXPECT_NEAR((l.tiles[i].x0 - l.tiles[0].x0) / l.scale, c.lefts[i], 0.01) << c.what << " tile " << i;
        }
    }
}

TEST(PickerLayout, OneFullHdScreenIsLimitedByTheHeightAndCentred) {
    const app::PickerLayout l = app::picker_layout({monitor(0, 0, 0, 1920, 1080)}, 480);
    // The width would allow 480 / 1920 = 0.25, but the height limit of 190 gives about 0.176, and
    // the smaller scale is used.
    EXPECT_DOUBLE_EQ(l.scale, 190.0 / 1080.0);
    EXPECT_NEAR(l.height, 190, 1e-3);
    ASSERT_EQ(l.tiles.size(), 1u);
    const double width = 1920 * 190.0 / 1080.0;  // about 338
    // Half of the 480 points minus half the picture width centres the tile. The extra 3 is its
    // margin, taken off on each side, which is why width and height below lose 6.
    EXPECT_NEAR(l.tiles[0].x0, 240 - width / 2 + 3, 1e-3);
    EXPECT_NEAR(l.tiles[0].width(), width - 6, 1e-3);
    EXPECT_NEAR(l.tiles[0].height(), 184, 1e-3);
    // A wide row of screens is limited by the width instead.
    const app::PickerLayout wide = app::picker_layout(
        {monitor(0, 0, 0, 1920, 1080), monitor(1, 1920, 0, 1920, 1080), monitor(2, 3840, 0, 1920, 1080)}, 480);
    // Three screens in a row are 5760 pixels wide. That scale makes them 90 points high, so the
    // height limit plays no part.
    EXPECT_DOUBLE_EQ(wide.scale, 480.0 / 5760.0);
}

TEST(PickerLayout, HostileListsNeitherOverflowNorGrowWithoutEnd) {
    const auto max = std::numeric_limits<std::int64_t>::max();
    const auto min = std::numeric_limits<std::int64_t>::min();
    const auto huge = std::numeric_limits<std::uint64_t>::max();
    // Adding such sizes to such positions would overflow 64-bit integers. The positions and sizes
    // come from the other computer, so the layout has to cope with whatever values arrive.
    const app::PickerLayout l = app::picker_layout(
        {monitor(0, max, min, huge, huge), monitor(1, min, max, huge, 0), monitor(2, 0, 0, 0, 0)}, 480);
    ASSERT_EQ(l.tiles.size(), 3u);
    for (const auto& t : l.tiles) {
        EXPECT_TRUE(std::isfinite(t.x0) && std::isfinite(t.y0) && std::isfinite(t.x1) && std::isfinite(t.y1));
    }
    // The small allowance is for float rounding, not for a layout that is really higher than the
    // limit.
    EXPECT_LE(l.height, 190.0f + 1e-3f);

    std::vector<RemoteMonitor> many;
    // The screens are 5 wide and 7 apart, so none overlap; what is tested is the cap on the number
    // of tiles.
    for (std::uint64_t i = 0; i < 10000; ++i) many.push_back(monitor(i, static_cast<std::int64_t>(i) * 7, 3, 5, 5));
    EXPECT_EQ(app::picker_layout(many, 480).tiles.size(), app::kMaxPickerScreens);

    // A zero-sized screen still gets a tile of one remote pixel.
    const app::PickerLayout zero = app::picker_layout({monitor(0, 0, 0, 0, 1080), monitor(1, 0, 0, 1920, 1080)}, 480);
    // Both screens start at 0,0 and so go side by side. The second begins where the first ends,
    // and a width of 0 taken as 1 puts it one remote pixel to the right.
    EXPECT_NEAR((zero.tiles[1].x0 - zero.tiles[0].x0) / zero.scale, 1, 1e-4);
}

class ScreenChoice : public ViewerFrame {
protected:
    // Three screens for the three kinds of choice: the one shown now, another that can be switched
    // to, and one that is neither listed nor open and has to be shared first.
    void SetUp() override {
        ViewerFrame::SetUp();
        auto s = state();
        s->monitors = {monitor(0, 0, 0, 1920, 1080), monitor(1, 1920, 0, 1280, 1024),
                       monitor(2, 0, 0, 800, 600, /*listed=*/false, /*open=*/false)};
        s->current_monitor = 0;
    }
    // The chooser opens by itself when a picture is there, so this works once per session unless
    // picker_shown_once is cleared first. The size of the picture doesn't matter.
    void open_with_picture() {
        picture(16, 16);
        h.frames(2);
        ASSERT_TRUE(app.screen_picker_open);
    }
};

TEST_F(ScreenChoice, OpensByItselfOnceWhenThePictureOfSeveralScreensArrives) {
    h.frame();
    // The three screens are known already, but the chooser waits for the first picture.
    EXPECT_FALSE(app.screen_picker_open) << "no picture yet";
    open_with_picture();
    EXPECT_NE(h.find("Choose a screen", "window"), nullptr);
    EXPECT_NE(h.find("This computer has 3 screens. Which one do you want to see?"), nullptr);
    h.click("Keep this screen");
    EXPECT_FALSE(app.screen_picker_open);
    // A further picture must not bring the chooser back after the user closed it.
    picture(16, 16);
    h.frames(2);
    EXPECT_FALSE(app.screen_picker_open) << "closed by the user, it stays closed";

    // One screen never opens it.
    open_session("10.0.0.6:33200");
    // A new session may open the chooser again, so it staying closed here is due to the single
    // screen.
    state()->monitors = {monitor(0, 0, 0, 1920, 1080)};
    picture(16, 16);
    h.frames(2);
    EXPECT_FALSE(app.screen_picker_open);
}

TEST_F(ScreenChoice, ChoicesAndWhatTheySend) {
    struct Case {
        const char* what;
        const char* click;
        bool control;
        Strings sent;
        bool still_open;
        // The index of the screen still being waited for, counted from 0, while the tiles are
        // named from 1: "screen 2" sends and waits for 1.
        std::optional<std::uint64_t> pending;
    };
    // With control, an open screen is switched at once and nothing is left to wait for. Without it
    // the same message goes out, but the chooser stays open until the answer. The request to share
    // carries no index; the wanted screen is remembered just on this side.
    const Case cases[] = {
        {"the shown screen closes and sends nothing", "screen 1", true, {}, false, std::nullopt},
        {"an open listed screen with control switches at once",
         "screen 2",
         true,
         {R"(json {"i":1,"t":"monitor"})"},
         false,
         std::nullopt},
        {"without control the user is asked first", "screen 2", false, {R"(json {"i":1,"t":"monitor"})"}, true, 1},
        {"an unlisted screen asks to share more", "screen 3", true, {R"(json {"t":"share_screens"})"}, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        app.screen_request.reset();
        // The chooser opens by itself once per session, so without this the second case would find
        // it closed.
        app.picker_shown_once = false;
        state()->permissions.control = c.control;
        open_with_picture();
        // Throws away whatever opening the chooser sent, so the comparison covers the click alone.
        sent();
        h.click(c.click, "tile");
        EXPECT_EQ(sent(), c.sent);
        EXPECT_EQ(app.screen_picker_open, c.still_open);
        // The second half of the pair is the time of the request, which the test can't know, so
        // the index alone is compared.
        EXPECT_EQ(app.screen_request ? std::optional(app.screen_request->first) : std::nullopt, c.pending);
        // Some cases leave the chooser open. Closing it here makes the next case show that it
        // opens again.
        app.screen_picker_open = false;
    }
}

TEST_F(ScreenChoice, PendingRequestShowsItsStateAndIgnoresASecondChoice) {
    state()->permissions.control = false;
    open_with_picture();
    h.click("screen 2", "tile");
    EXPECT_EQ(sent(), Strings{R"(json {"i":1,"t":"monitor"})"});
    // The click changed the request after the frame was drawn, so another frame is needed before
    // the waiting texts can be found.
    h.frame();
    EXPECT_NE(h.find("Asked the computer's user to show screen 2"), nullptr);
    EXPECT_NE(h.find("asking\u2026", "tile_state"), nullptr);
    EXPECT_NE(h.find("Display 2 \u2014 waiting for the computer's user", "selectable"), nullptr);
    EXPECT_EQ(h.find("screen 2", "tile")->stroke, (Rgba{245, 165, 36}));
    // Clicking another screen while one is pending must neither send a message nor replace the
    // pending index, as the next two checks show.
    h.click("Display 3 \u2014 not shared: the computer's user is asked to share it", "selectable");
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(app.screen_request->first, 1u);
    // The shown screen changing resolves it and closes the chooser, without a message.
    state()->current_monitor = 1;
    h.frame();
    // The shown screen is now the requested one, which counts as the answer. The picture itself
    // tells the user, so no notice is needed.
    EXPECT_FALSE(app.screen_request);
    EXPECT_FALSE(app.screen_picker_open);
    EXPECT_FALSE(app.viewer_notice);
}

TEST(ScreenRequest, AnswersAndTheTimeLimitResolveIt) {
    // The time is passed in, so the limit can be tested to the nanosecond without waiting for it.
    const auto t0 = app::Clock::now();
    struct Case {
        const char* what;
        std::optional<std::uint64_t> refused;
        app::ShareAnswer answer;
        app::Clock::duration age;
        bool resolved;
        std::optional<std::string> message;
    };
    // The refused case carries 7 while the pending index is 1, and the message names screen 2: the
    // number comes from the request, 1 + 1, not from the answer. Exactly 35 s still waits and one
    // nanosecond more gives up. A request dated an hour ahead must not expire.
    const Case cases[] = {
        {"share yes", std::nullopt, app::ShareAnswer::Yes, 1s, true,
         "The computer's user is sharing more screens: Quorvane restarts there. Connect again in a moment."},
        {"share no", std::nullopt, app::ShareAnswer::No, 1s, true,
         "The computer's user keeps sharing only the screens you see."},
        {"refused", 7, app::ShareAnswer::None, 1s, true,
         "The computer's user kept the current screen (screen 2 was not shown)."},
        {"35.0 s is still pending", std::nullopt, app::ShareAnswer::None, 35s, false, std::nullopt},
        {"just past 35 s is given up", std::nullopt, app::ShareAnswer::None, 35s + 1ns, true,
         "No answer from the computer's user."},
        {"an instant in the future counts as no time", std::nullopt, app::ShareAnswer::None, -1h, false, std::nullopt},
    };
    for (const Case& c : cases) {
        app::DesktopApp a;
        a.screen_request = std::pair{std::uint64_t{1}, t0};
        a.screen_picker_open = true;
        app::resolve_screen_request(a, c.refused, c.answer, 0, t0 + c.age);
        EXPECT_EQ(!a.screen_request.has_value(), c.resolved) << c.what;
        EXPECT_EQ(a.viewer_notice, c.message) << c.what;
        // None of these outcomes closes the chooser, so the user can read the message there and
        // choose again.
        EXPECT_TRUE(a.screen_picker_open) << c.what;
    }
    // Without a pending request the events are dropped.
    app::DesktopApp idle;
    app::resolve_screen_request(idle, 1, app::ShareAnswer::Yes, 0, t0);
    // An answer with nothing pending must not tell the user about a request that was never made.
    EXPECT_FALSE(idle.viewer_notice);
}

TEST_F(ScreenChoice, HostEventsAreTakenEvenWithoutARequest) {
    {
        auto s = state();
        s->screen_refused = 1;
        s->share_answer = app::ShareAnswer::No;
    }
    h.frame();
    // Both events are cleared although nothing was pending. Left in place, they would be taken as
    // the answer to the next request.
    EXPECT_FALSE(state()->screen_refused);
    EXPECT_EQ(state()->share_answer, app::ShareAnswer::None);
    EXPECT_FALSE(app.viewer_notice);
}

TEST_F(ScreenChoice, TilesAndHintsFollowTheScreenStates) {
    state()->monitors[0].primary = true;
    open_with_picture();
    EXPECT_EQ(h.find("screen 1", "tile")->fill, (Rgba{49, 65, 113}));
    EXPECT_EQ(h.find("screen 1", "tile")->stroke, (Rgba{91, 132, 255}));
    EXPECT_EQ(h.find("screen 3", "tile")->fill, (Rgba{21, 24, 30}));
    EXPECT_NE(h.find("shown now", "tile_state"), nullptr);
    // An open screen shows its size, written with the multiplication sign, because it can be
    // chosen without asking anyone.
    EXPECT_NE(h.find("1280\u00D71024", "tile_state"), nullptr);
    EXPECT_NE(h.find("not shared", "tile_state"), nullptr);
    EXPECT_NE(h.find("Display 1 \u2014 shown now", "selectable"), nullptr);
    EXPECT_TRUE(h.find("Display 1 \u2014 shown now", "selectable")->selected);
    EXPECT_NE(h.find("Display 2", "selectable"), nullptr);
    EXPECT_NE(h.find_all("\"Not shared\": that computer's desktop gives Quorvane").size(), 0u);

    // Removing the unlisted screen takes away the reason for the "Not shared" hint. With control
    // gone as well, the hint about asking first applies instead.
    state()->monitors.pop_back();
    state()->permissions.control = false;
    h.frame();
    // The same tile showed its size before; without control its state tells that a choice needs
    // the other user's consent.
    EXPECT_NE(h.find("asks first", "tile_state"), nullptr);
    EXPECT_NE(h.find("Without mouse & keyboard permission, the computer's user is asked before the screen changes."),
              nullptr);
    // The outcome of the last request takes the hint's place, in amber.
    app.viewer_notice = "No answer from the computer's user.";
    h.frame();
    EXPECT_NE(h.find("No answer from the computer's user."), nullptr);
    EXPECT_EQ(h.find("No answer from the computer's user.")->colour, (Rgba{245, 165, 36}));
}

}  // namespace
}  // namespace qv::testing
