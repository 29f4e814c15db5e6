// The session bar's drawing in the harness: its window sizes and moves, its texts and what each control asks.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "app/gui/look.hpp"
#include "app/hosting/bar_ui.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

using app::BarCommand;
using app::BarMode;
using app::BarState;
using app::BarTransfer;
using app::BarViewer;
namespace bar = app::bar;

// Draws the session bar in a headless harness and checks its drawn items, the commands it returns
// and the sizes and positions it asks of a recording window. A fixture test sets up the state,
// runs a frame, then reads the items or clicks one, and the draw callback appends the returned
// commands to a list. The bar's mode and window memory live outside the fixture, so they are reset
// around each test. The size, time and percentage functions are tested without drawing, and a last
// test checks that the details' content fits the computed height.
struct RecordedBarWindow final : app::BarWindowCommands {
    std::vector<std::pair<float, float>> sizes;
    std::vector<std::pair<float, float>> positions;
    int moves = 0;
    void set_inner_size(float w, float h) override { sizes.emplace_back(w, h); }
    void set_outer_position(float x, float y) override { positions.emplace_back(x, y); }
    void start_move() override { ++moves; }
};

// Even ids are direct connections and odd ones go through the server, so viewer 7 reads "via
// server". The optional transfer stands at 50 of 200 bytes, which the bar shows as 25%.
BarViewer bar_test_viewer(std::uint64_t id, std::uint64_t since, bool with_transfer = false) {
    BarViewer v;
    v.id = id;
    v.label = "viewer " + std::to_string(id);
    v.access = "trusted";
    v.since = since;
    v.perms = {true, true, true, true};
    v.direct = id % 2 == 0;
    if (with_transfer) v.transfer = BarTransfer{true, "report.pdf", 50, 200};
    return v;
}

class BarUi : public ::testing::Test {
protected:
    // Without this reset a mode or a remembered window size could carry over from an earlier test,
    // and the first frame might not ask for the size that the tests expect.
    void SetUp() override {
        app::set_bar_mode(BarMode::Bar);
        app::clear_bar_window_memory();
        // The callback reads the window and state members when it runs, so a test changes the
        // state and draws again without registering anything. Commands pile up over the frames
        // until a test clears them.
        ui.draw = [this](app::gui::UiContext& c) {
            for (BarCommand& command : app::bar_ui(c, window, state)) commands.push_back(std::move(command));
        };
    }
    void TearDown() override {
        app::set_bar_mode(BarMode::Bar);
        app::clear_bar_window_memory();
    }
    // Clicks the n-th button (from 0) with this exact label.
    void click_nth(const std::string& label, std::size_t n) {
        std::vector<const app::gui::DrawnItem*> found;
        // The exact comparison keeps n counting buttons with precisely this label, whatever else
        // the search returns.
        for (const auto* item : ui.find_all(label, "button")) {
            if (item->label == label) found.push_back(item);
        }
        // A failure here leaves this helper but not the calling test, which goes on to compare
        // commands that no click produced.
        ASSERT_GT(found.size(), n) << label;
        const auto r = found[n]->rect;
        ui.click_at((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
    }
    bool shows(const std::string& text) const { return ui.find(text) != nullptr; }

    // As wide as the bar and as high as the tallest details window, so the controls of all three
    // modes have room.
    UiHarness ui{700, 520};
    RecordedBarWindow window;
    BarState state;
    std::vector<BarCommand> commands;
};

TEST(BarUiFigures, DetailsHeights) {
    struct Case {
        const char* name;
        std::size_t viewers;
        std::size_t with_transfer;
        std::uint64_t screens;
        float height;
    };
    // The heights add up: 106 for the base, 96 for each viewer, 72 for a transfer and 40 once
    // there is a second screen. Three viewers on two screens give 106 + 288 + 40 = 434. Five
    // viewers would need 106 + 480 = 586 and are held at 520.
    const std::vector<Case> cases = {
        {"no viewers", 0, 0, 1, 106}, {"no viewers, two screens", 0, 0, 2, 146},
        {"one viewer", 1, 0, 1, 202}, {"one viewer with a transfer", 1, 1, 1, 274},
        {"five viewers, clipped", 5, 0, 1, 520}, {"four viewers, two screens", 4, 0, 3, 520},
        {"three viewers, two screens", 3, 0, 2, 434},
    };
    for (const Case& c : cases) {
        BarState s;
        s.screens = c.screens;
        // The first with_transfer viewers get a transfer and the rest get none.
        for (std::size_t i = 0; i < c.viewers; ++i) s.viewers.push_back(bar_test_viewer(i, 0, i < c.with_transfer));
        EXPECT_EQ(app::bar_window_size(BarMode::Details, s), (std::pair<float, float>{700, c.height})) << c.name;
        // The two smaller modes keep one fixed size whatever the state holds.
        EXPECT_EQ(app::bar_window_size(BarMode::Bar, s), (std::pair<float, float>{700, 46})) << c.name;
        EXPECT_EQ(app::bar_window_size(BarMode::Collapsed, s), (std::pair<float, float>{250, 38})) << c.name;
    }
}

TEST(BarUiFigures, ElapsedTextsAndPercentages) {
    // Hours appear from 3600 seconds on and do not roll over into days: 90061 is 25 hours, 1
    // minute and 1 second. Minutes are padded to two digits only behind an hour.
    const std::vector<std::pair<std::uint64_t, std::string>> elapsed = {
        {0, "0:00"}, {9, "0:09"}, {61, "1:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {90061, "25:01:01"}};
    for (const auto& [seconds, text] : elapsed) EXPECT_EQ(app::bar_elapsed_text(seconds), text) << seconds;

    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t done, total, percent;
    };
    // Percentages round down (999 of 1000 gives 99), a total of 0 gives 0 and more than 100 is
    // allowed. Multiplying the largest values by 100 would overflow 64 bits, yet kMax of kMax must
    // still give 100. A result too large for the type, kMax of 1, stays at kMax.
    const std::vector<Case> percents = {
        {0, 0, 0},       {5, 0, 0},          {0, 10, 0},        {5, 10, 50},   {9, 10, 90},
        {999, 1000, 99}, {11, 10, 110},      {kMax, kMax, 100}, {kMax - 1, kMax, 99},
        {kMax / 2, kMax / 4, 200},           {kMax, 1, kMax},
    };
    for (const Case& c : percents) {
        EXPECT_EQ(app::bar_transfer_percent(c.done, c.total), c.percent) << c.done << " of " << c.total;
    }
}

TEST_F(BarUi, TheMainRowOfAnEmptyState) {
    // The clock alone adds no time: with no viewer there is no start to count from, so the text
    // stays at 0:00.
    state.now = 1000;
    ui.frame();
    EXPECT_TRUE(shows("0 connected"));
    EXPECT_EQ(ui.find("0 connected")->tooltip.value_or(""), "");
    EXPECT_TRUE(shows("0:00"));
    EXPECT_TRUE(shows("Screen shared"));
    EXPECT_TRUE(shows("Take back control"));
    EXPECT_TRUE(commands.empty());
    ASSERT_NE(ui.find("status dot"), nullptr);
    // Dot and border change together: green here, amber once the state is blocked, as
    // EachControlAsksForItsCommand checks.
    EXPECT_EQ(ui.find("status dot")->fill, app::gui::palette::green);
    EXPECT_EQ(ui.find("session bar")->stroke, (app::gui::Rgba{37, 110, 75}));
}

TEST_F(BarUi, TheMainRowOfViewersAndATransfer) {
    state.now = 5000;
    // The earliest start is neither first nor last in the list, so taking either end would fail:
    // 5000 - 1400 = 3600 seconds, shown as 1:00:00.
    state.viewers = {bar_test_viewer(1, 4000), bar_test_viewer(2, 1400, true), bar_test_viewer(3, 9000)};
    state.screen = 2;
    state.screens = 3;
    ui.frame();
    EXPECT_TRUE(shows("3 connected"));
    EXPECT_EQ(ui.find("3 connected")->tooltip.value_or(""),
              "viewer 1 (trusted)\nviewer 2 (trusted)\nviewer 3 (trusted)");
    EXPECT_TRUE(shows("1:00:00"));  // from the earliest start
    EXPECT_TRUE(shows("Screen 2 of 3"));
    // A down arrow in UTF-8, then 50 of 200 as a percentage. It is asserted because the next line
    // dereferences the item.
    ASSERT_TRUE(shows("\xE2\xAC\x87 25%"));
    EXPECT_EQ(ui.find("\xE2\xAC\x87 25%")->tooltip.value_or(""), "Receiving report.pdf: 50 B of 200 B");

    // With unsigned times, 5000 - 6000 would wrap to a huge number instead of going below zero.
    state.viewers = {bar_test_viewer(1, 6000)};
    ui.frame();
    EXPECT_TRUE(shows("1 connected"));
    EXPECT_TRUE(shows("0:00"));  // a start after now counts as no time
}

TEST_F(BarUi, OneSizeCommandPerChangeAndAMoveOnlyForANewScreen) {
    // The four numbers are x, y, width and height. The bar is centred and set 4 below the top: 100
    // + (1920 - 700) / 2 = 710.
    state.monitor = std::array<float, 4>{100, 0, 1920, 1080};
    // Three frames with an unchanged state must give one size and one position, not three of each.
    ui.frames(3);
    EXPECT_EQ(window.sizes, (std::vector<std::pair<float, float>>{{700, 46}}));
    EXPECT_EQ(window.positions, (std::vector<std::pair<float, float>>{{710, 4}}));

    ui.click("icon 6", "icon_button");  // details
    ui.frames(2);
    EXPECT_EQ(window.sizes, (std::vector<std::pair<float, float>>{{700, 46}, {700, 106}}));
    // A viewer adds 96 to the height of 106. The window grows where it stands: a new size brings
    // no new position, so a bar the user has dragged is not pulled back.
    state.viewers = {bar_test_viewer(7, 0)};
    ui.frames(2);
    EXPECT_EQ(window.sizes.back(), (std::pair<float, float>{700, 202}));
    EXPECT_EQ(window.sizes.size(), 3u);
    EXPECT_EQ(window.positions.size(), 1u);

    // A screen left of the origin has a negative x: -1280 + (1280 - 700) / 2 = -990, and 200 + 4 =
    // 204.
    state.monitor = std::array<float, 4>{-1280, 200, 1280, 1024};
    ui.frames(2);
    EXPECT_EQ(window.positions.back(), (std::pair<float, float>{-990, 204}));
    EXPECT_EQ(window.positions.size(), 2u);
    // A screen narrower than the bar puts it at the screen's left edge.
    state.monitor = std::array<float, 4>{0, 0, 600, 800};
    ui.frame();
    // Centring would give (600 - 700) / 2 = -50, which would cut off the bar's left end.
    EXPECT_EQ(window.positions.back(), (std::pair<float, float>{0, 4}));
    // Without a screen nothing moves.
    state.monitor.reset();
    ui.frames(2);
    EXPECT_EQ(window.positions.size(), 3u);
    EXPECT_TRUE(commands.empty());
}

TEST_F(BarUi, TheModesFollowTheirButtons) {
    // Glyphs: 6 expand, 7 collapse, 8 make small.
    ui.frame();
    // The mode changes with the click, but the drawn items follow at the next frame, hence the
    // frame before each lookup. Glyph 6 stands in two modes and is told apart by its tooltip.
    ui.click("icon 8", "icon_button");
    EXPECT_EQ(app::bar_mode(), BarMode::Collapsed);
    ui.frame();
    EXPECT_TRUE(shows("0 \xC2\xB7 0:00"));
    EXPECT_EQ(window.sizes.back(), (std::pair<float, float>{250, 38}));
    EXPECT_EQ(ui.find("icon 6", "icon_button")->tooltip.value_or(""), "Show the bar");
    // Expanding goes one step at a time, from collapsed to the bar and from there to the details.
    ui.click("icon 6", "icon_button");
    EXPECT_EQ(app::bar_mode(), BarMode::Bar);
    ui.frame();
    EXPECT_EQ(ui.find("icon 6", "icon_button")->tooltip.value_or(""), "Details: viewers, permissions, files");
    ui.click("icon 6", "icon_button");
    EXPECT_EQ(app::bar_mode(), BarMode::Details);
    ui.frame();
    EXPECT_EQ(ui.find("icon 7", "icon_button")->tooltip.value_or(""), "Fewer details");
    ui.click("icon 7", "icon_button");
    EXPECT_EQ(app::bar_mode(), BarMode::Bar);
    // Mode changes stay within the bar's own window and ask nothing of the host.
    EXPECT_TRUE(commands.empty());
}

TEST_F(BarUi, EachControlAsksForItsCommand) {
    state.now = 100;
    state.screen = 1;
    state.screens = 2;
    // Connected for 100 - 40 = 60 seconds, hence the 1:00 in the viewer's line.
    state.viewers = {bar_test_viewer(7, 40)};
    app::set_bar_mode(BarMode::Details);
    ui.frame();
    EXPECT_TRUE(shows("viewer 7"));
    EXPECT_TRUE(shows("trusted \xC2\xB7 1:00 \xC2\xB7 via server"));

    struct Case {
        const char* label;
        std::size_t nth;
        std::vector<BarCommand> expected;
    };
    // The first "Disconnect" is the main row's and ends all sessions, the second belongs to viewer
    // 7. A permission command carries all four flags with one flipped: index 1 for sound, index 3
    // for the clipboard. Screen labels count from 1 and the command from 0, so "Screen 2" asks for
    // 1. The state stays as it is between clicks, so the cases do not build on one another.
    const std::vector<Case> cases = {
        {"Disconnect", 0, {bar::DisconnectAll{}}},
        {"Take back control", 0, {bar::Block{true}}},
        {"Disconnect", 1, {bar::Disconnect{7}}},
        {"Sound", 0, {bar::Perms{7, {true, false, true, true}}}},
        {"Clipboard", 0, {bar::Perms{7, {true, true, true, false}}}},
        {"Screen 2", 0, {bar::Screen{1}}},
        {"Screen 1", 0, {}},  // the current screen
        {"Open Quorvane", 0, {bar::Open{}}},
    };
    for (const Case& c : cases) {
        commands.clear();
        click_nth(c.label, c.nth);
        EXPECT_EQ(commands, c.expected) << c.label << " " << c.nth;
    }
    // The toggles show the state's flags, not the click's, until a new state comes.
    EXPECT_EQ(ui.find("Sound", "button")->fill, (app::gui::Rgba{62, 86, 156}));

    // Plays the host's answer to the clicks: the new state, not the click, recolours the toggle
    // and turns the control button into "Give back control".
    state.blocked = true;
    state.viewers[0].perms[1] = false;
    ui.frame();
    EXPECT_EQ(ui.find("Sound", "button")->fill, app::gui::palette::card);
    EXPECT_EQ(ui.find("status dot")->fill, app::gui::palette::amber);
    EXPECT_EQ(ui.find("session bar")->stroke, (app::gui::Rgba{136, 97, 36}));
    commands.clear();
    click_nth("Give back control", 0);
    EXPECT_EQ(commands, (std::vector<BarCommand>{bar::Block{false}}));
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

// The details' content fits the height the mode gives the window, so that nothing needs scrolling below
// 520: "Open Quorvane" ends above the panel's bottom margin.
TEST(BarUiDetails, TheContentFitsTheDetailsHeight) {
    struct Case {
        std::size_t viewers;
        bool transfers;
        std::uint64_t screens;
    };
    // By the sums in DetailsHeights these need 106, 202, 242, 314, 442 and 434, all under the
    // limit of 520 where the list may have to scroll.
    const Case cases[] = {{0, false, 1}, {1, false, 1}, {1, false, 2}, {1, true, 2}, {2, true, 1}, {3, false, 2}};
    for (const Case& c : cases) {
        // Each case has a window of its own, so the size remembered from the previous one must go
        // first.
        app::set_bar_mode(BarMode::Details);
        app::clear_bar_window_memory();
        BarState state;
        state.screens = c.screens;
        state.now = 2000;
        for (std::size_t i = 0; i < c.viewers; ++i) state.viewers.push_back(bar_test_viewer(i + 1, 1000, c.transfers));
        const auto [width, height] = app::bar_window_size(BarMode::Details, state);
        ASSERT_LT(height, 520.0f);
        // The harness gets exactly the computed size, so content that needs more room shows up as
        // a button placed too low.
        UiHarness ui{width, height};
        RecordedBarWindow window;
        ui.draw = [&](app::gui::UiContext& ctx) { (void)app::bar_ui(ctx, window, state); };
        ui.frames(3);
        const auto* open = ui.find("Open Quorvane", "button");
        ASSERT_NE(open, nullptr) << c.viewers;
        EXPECT_LE(open->rect.y1, height - 6) << c.viewers << " viewers, " << c.screens << " screens";
        EXPECT_EQ(open->rect.x0, 8) << "no scroll bar moved the list";
    }
    // There is no fixture here to put the shared mode and memory back for later tests.
    app::set_bar_mode(BarMode::Bar);
    app::clear_bar_window_memory();
}

}  // namespace
}  // namespace qv::testing
