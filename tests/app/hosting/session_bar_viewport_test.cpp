// The session bar inside the main window: its state from the host's records, each command carried out by the
// host call it stands for, the screens read at most every 2 s, its place at the window's top centre (again
// after it was forgotten) and its drag.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/hosting/bar_ui.hpp"
#include "app/hosting/session_bar_viewport.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

using app::BarCommand;
namespace bar = app::bar;

// A host whose answers are plain fields set by the test and whose changes are only noted, as one
// list of texts, so that the order between different calls can be checked too.
class RecordingBarHost final : public app::BarHost {
public:
    std::vector<host::SessionView> views;
    bool paused = false;
    std::vector<host::MonitorInfo> monitors;
    std::uint64_t captured = 0;
    // Counts the readings of the screen list, which is how the cache test sees whether the host
    // was asked.
    int monitor_reads = 0;
    std::vector<std::string> calls;

    std::vector<host::SessionView> session_views() override { return views; }
    bool control_paused() override { return paused; }
    std::vector<host::MonitorInfo> list_monitors() override {
        ++monitor_reads;
        return monitors;
    }
    std::uint64_t current_monitor_index() override { return captured; }
    void disconnect_session(std::uint64_t id) override { calls.push_back("disconnect " + std::to_string(id)); }
    // Does not change paused: a test that wants the bar to see the pause has to set the field
    // itself.
    void set_control_paused(bool p) override { calls.push_back(p ? "pause" : "resume"); }
    void set_session_permissions(std::uint64_t id, host::PermissionSet s) override {
        // The four flags become digits in the order control, sound, files, clipboard: {false,
        // true, true, false} is noted as "0110".
        calls.push_back("perms " + std::to_string(id) + " " + std::to_string(s.control) + std::to_string(s.sound) +
                        std::to_string(s.files) + std::to_string(s.clipboard));
    }
    void select_monitor(std::uint64_t index) override { calls.push_back("screen " + std::to_string(index)); }
};

// Notes only the calls that change how the window is shown; the others do nothing and closing is
// never requested.
class RecordingMainWindow final : public app::gui::WindowCommands {
public:
    std::vector<std::string> commands;
    bool close_requested() const override { return false; }
    void cancel_close() override {}
    void close() override {}
    void minimise() override { commands.push_back("minimise"); }
    void restore() override { commands.push_back("restore"); }
    void focus() override { commands.push_back("focus"); }
    void request_attention() override {}
};

// Derives the values from the id so that sessions can be told apart: id 2 starts at 1002 and is
// the only direct one.
host::SessionView session_view(std::uint64_t id, host::AccessClass access) {
    host::SessionView v;
    v.id = id;
    v.label = "viewer " + std::to_string(id);
    v.peer = "127.0.0.1";
    v.files = {host::SessionFile{"a.txt", "1 KB", true}};
    v.started = 1000 + id;
    v.permissions = host::PermissionSet{true, false, true, false};
    v.direct = id == 2;
    v.access = access;
    return v;
}

TEST(BarStateOfTheHost, ViewersScreensAndPause) {
    host::SessionView with_transfer = session_view(3, host::AccessClass::OwnDevice);
    // The host has the flag last and the bar has it first; the comparison below checks that each
    // value lands in its own field.
    with_transfer.transfer = host::SessionTransfer{"big.iso", 10, 400, true};
    const std::vector<host::SessionView> views = {session_view(1, host::AccessClass::Ordinary),
                                                  session_view(2, host::AccessClass::Trusted), with_transfer};
    const std::vector<host::MonitorInfo> two = {{"Screen 1", 0, 0, 0, 1920, 1080, true},
                                                {"Screen 2", 1, 1920, 0, 1280, 1024, false}};
    const std::array<float, 4> area{0, 0, 1120, 720};
    // The captured screen is an index from 0 and the bar counts from 1: index 1 of two screens
    // becomes screen 2 of 2.
    const app::BarState s = app::bar_state_of(views, true, two, 1, area, 5000);
    ASSERT_EQ(s.viewers.size(), 3u);
    const char* access[] = {"allowed once", "trusted", "your device"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(s.viewers[i].id, i + 1);
        EXPECT_EQ(s.viewers[i].label, views[i].label);
        EXPECT_EQ(s.viewers[i].access, access[i]);
        // The ids run from 1 to 3, so the starts are 1001 to 1003. They must be passed on as they
        // are, not turned into a duration against now.
        EXPECT_EQ(s.viewers[i].since, 1001 + i);
        EXPECT_EQ(s.viewers[i].perms, (std::array<bool, 4>{true, false, true, false}));
        EXPECT_EQ(s.viewers[i].direct, i == 1);
    }
    EXPECT_FALSE(s.viewers[0].transfer);
    EXPECT_EQ(s.viewers[2].transfer, (app::BarTransfer{true, "big.iso", 10, 400}));
    EXPECT_TRUE(s.blocked);
    EXPECT_EQ(s.screen, 2u);
    EXPECT_EQ(s.screens, 2u);
    EXPECT_EQ(s.monitor, area);
    EXPECT_EQ(s.now, 5000u);

    // Without a single screen from the host the bar still says screen 1 of 1 and never 0.
    const app::BarState none = app::bar_state_of({}, false, {}, 0, std::nullopt, 0);
    EXPECT_TRUE(none.viewers.empty());
    EXPECT_EQ(none.screens, 1u);
    EXPECT_EQ(none.screen, 1u);
    EXPECT_FALSE(none.monitor);
}

TEST(BarCommandsInProcess, EachCommandCallsTheHostInOrder) {
    RecordingBarHost host;
    host.views = {session_view(4, host::AccessClass::Ordinary), session_view(9, host::AccessClass::Trusted)};
    RecordingMainWindow window;
    // Disconnect names a session that is not among the views and is passed on all the same.
    // DisconnectAll has no call of its own at the host: it becomes one disconnect for each listed
    // session, here 4 and 9. Screen carries the index that select_monitor takes, so it is not
    // shifted as the number shown in the bar is.
    const std::vector<BarCommand> commands = {bar::Disconnect{7},
                                              bar::Block{true},
                                              bar::Perms{4, {false, true, true, false}},
                                              bar::DisconnectAll{},
                                              bar::Screen{1},
                                              bar::Block{false},
                                              bar::Open{}};
    app::run_bar_commands(commands, host, window);
    EXPECT_EQ(host.calls, (std::vector<std::string>{"disconnect 7", "pause", "perms 4 0110", "disconnect 4",
                                                    "disconnect 9", "screen 1", "resume"}));
    // Open is the one command that goes to the window and not to the host: restored first, then
    // focused.
    EXPECT_EQ(window.commands, (std::vector<std::string>{"restore", "focus"}));
}

TEST(BarMonitorCache, ReadsTheScreensAtMostEveryTwoSeconds) {
    RecordingBarHost host;
    host.monitors = {{"Screen 1", 0, 0, 0, 800, 600, true}};
    app::BarMonitorCache cache;
    // An hour past the clock's zero, so that the time 30 s earlier is still a valid one above it.
    const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    EXPECT_EQ(cache.get(host, t0).monitors.size(), 1u);
    // The host's screens change after the first reading; until the cache reads again, the old
    // single screen must come back.
    host.monitors.push_back({"Screen 2", 1, 800, 0, 800, 600, false});
    host.captured = 1;
    // Exactly 2 s is not yet old enough. The reading at 2001 ms below is the first to go to the
    // host again.
    EXPECT_EQ(cache.get(host, t0 + std::chrono::seconds(2)).monitors.size(), 1u);
    EXPECT_EQ(cache.get(host, t0 - std::chrono::seconds(30)).monitors.size(), 1u);  // a clock gone back
    EXPECT_EQ(host.monitor_reads, 1);
    const auto later = cache.get(host, t0 + std::chrono::milliseconds(2001));
    EXPECT_EQ(later.monitors.size(), 2u);
    // The captured index is part of the cached reading and is renewed with the list.
    EXPECT_EQ(later.captured, 1u);
    EXPECT_EQ(host.monitor_reads, 2);
}

// Draws the bar in a window of 1120 by 720 with one session, id 5, on the recording host. Each
// frame runs the real drawing, so clicks and drags take the same path as in the app.
class InWindowBarFrame : public ::testing::Test {
protected:
    void SetUp() override {
        app::set_bar_mode(app::BarMode::Bar);
        // The bar's place is remembered outside the objects of the test, so it is cleared before
        // and after: a bar dragged in one test must not start there in the next.
        app::clear_bar_window_memory();
        host.views = {session_view(5, host::AccessClass::Ordinary)};
        ui.draw = [this](app::gui::UiContext& c) { app::session_bar_viewport(c, window, host, bar, screens); };
    }
    void TearDown() override { app::clear_bar_window_memory(); }

    // Looks the bar's frame up among the things drawn last; empty if the bar was not drawn.
    std::optional<app::gui::Rect> bar_rect() const {
        for (const auto& item : ui.drawn()) {
            if (item.kind == "frame" && item.label == "session bar") return item.rect;
        }
        return std::nullopt;
    }
    void click_in_bar(const std::string& label) {
        const auto frame = bar_rect();
        ASSERT_TRUE(frame);
        for (const auto& item : ui.drawn()) {
            // A button with the same text elsewhere in the window does not count: its top left
            // corner has to lie within the bar's frame.
            if (item.kind == "button" && item.label == label && frame->contains(item.rect.x0, item.rect.y0)) {
                ui.click_at((item.rect.x0 + item.rect.x1) / 2, (item.rect.y0 + item.rect.y1) / 2);
                // Leaves at once, so that the list is not walked any further after a click that
                // may have changed what is drawn.
                return;
            }
        }
        FAIL() << "no " << label << " in the bar";
    }

    RecordingBarHost host;
    RecordingMainWindow window;
    app::InWindowBar bar;
    app::BarMonitorCache screens;
    // Declared last and so destroyed first: its draw function refers to the host, the window and
    // the bar above.
    UiHarness ui{1120, 720};
};

TEST_F(InWindowBarFrame, SitsAtTheTopCentreAndItsControlsReachTheHost) {
    ui.frames(2);
    // The bar is 700 wide and 46 high: (1120 - 700) / 2 = 210 on the left, 210 + 700 = 910 on the
    // right, and 4 points below the top edge.
    EXPECT_EQ(bar_rect(), (app::gui::Rect{210, 4, 910, 50}));
    // The bar asks for its own repaints, so that it keeps up with the host without any input.
    EXPECT_NE(std::find(ui.redraws.begin(), ui.redraws.end(), app::kInWindowBarRepaint), ui.redraws.end());
    click_in_bar("Take back control");
    EXPECT_EQ(host.calls, std::vector<std::string>{"pause"});
    // The recording host only noted the pause. With the field set and new frames drawn, the bar
    // offers the opposite button.
    host.paused = true;
    ui.frames(2);
    click_in_bar("Give back control");
    click_in_bar("Disconnect");
    EXPECT_EQ(host.calls, (std::vector<std::string>{"pause", "resume", "disconnect 5"}));
}

TEST_F(InWindowBarFrame, ADraggedBarComesBackToTheTopCentreOnlyAfterItsPlaceIsForgotten) {
    ui.frames(2);
    const auto start = bar_rect();
    ASSERT_TRUE(start);
    // Dragged by its handle, 100 points to the left and 200 down.
    const auto* handle = ui.find("drag handle", "shape");
    ASSERT_NE(handle, nullptr);
    // Worked out before the next frame, while the handle found is still the one drawn. The drag
    // below is measured from this fixed point.
    const float hx = (handle->rect.x0 + handle->rect.x1) / 2, hy = (handle->rect.y0 + handle->rect.y1) / 2;
    ui.move_pointer(hx, hy);
    ui.frame();
    ui.button(app::gui::PointerButton::Primary, true);
    ui.frame();
    // Ten steps of 10 to the left and 20 down, each with a frame of its own so that the bar sees a
    // movement and not a jump.
    for (int step = 1; step <= 10; ++step) {
        ui.move_pointer(hx - 10.0f * step, hy + 20.0f * step);
        ui.frame();
    }
    ui.button(app::gui::PointerButton::Primary, false);
    ui.frames(2);
    const auto dragged = bar_rect();
    ASSERT_TRUE(dragged);
    // From its start at (210, 4) the bar should come to about (110, 204); 4 points of slack are
    // allowed for where the drag sets in.
    EXPECT_NEAR(dragged->x0, start->x0 - 100, 4);
    EXPECT_NEAR(dragged->y0, start->y0 + 200, 4);
    // Takes the pointer off the bar, so that the frames that follow show where it rests by itself.
    ui.move_pointer(10, 600);
    ui.frames(3);
    EXPECT_EQ(bar_rect(), dragged);  // the same screen: not placed again

    app::clear_bar_window_memory();
    ui.frames(2);
    // Exactly the first place again, without slack: the bar is placed anew, not moved back.
    EXPECT_EQ(bar_rect(), start);
}

}  // namespace
}  // namespace qv::testing
