// The shell and the session bar inside its window: the bar is drawn in every frame while the host has
// sessions, over the pages and answering clicks there, and its remembered size and place are forgotten in
// every frame without.
#include <gtest/gtest.h>

#include "app/hosting/bar_ui.hpp"
#include "app/hosting/session_bar_viewport.hpp"
#include "app/shell/app_update.hpp"
#include "tests/support/fake_app_host.hpp"
#include "tests/support/temp_home_fixture.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

class ShellAndBar : public TempHomeFixture {
protected:
    void SetUp() override {
        TempHomeFixture::SetUp();
        seams.session_bar = [this](app::gui::UiContext&) { ++bar_frames; };
        seams.forget_bar_place = [this] { ++forgotten; };
        ui.draw = [this](app::gui::UiContext& c) { app::app_update(app, c, window, host, seams); };
    }
    FakeAppHost host;
    RecordingWindow window;
    app::FrameSeams seams;
    app::DesktopApp app;
    UiHarness ui{1120, 720};
    int bar_frames = 0;
    int forgotten = 0;
};

TEST_F(ShellAndBar, TheBarShowsWithSessionsAndItsPlaceIsForgottenWithout) {
    ui.frames(2);
    EXPECT_EQ(bar_frames, 0);
    EXPECT_EQ(forgotten, 2);
    host.sessions = 1;
    ui.frames(3);
    EXPECT_EQ(bar_frames, 3);
    EXPECT_EQ(forgotten, 2);
    host.sessions = 0;
    ui.frame();
    EXPECT_EQ(bar_frames, 3);
    EXPECT_EQ(forgotten, 3);
}

// One viewer, paused or not, and the calls the bar made.

class OneViewerBarHost final : public app::BarHost {
public:
    bool paused = false;
    std::vector<std::string> calls;
    std::vector<host::SessionView> session_views() override {
        host::SessionView v;
        v.id = 3;
        v.label = "viewer";
        return {v};
    }
    bool control_paused() override { return paused; }
    std::vector<host::MonitorInfo> list_monitors() override { return {}; }
    std::uint64_t current_monitor_index() override { return 0; }
    void disconnect_session(std::uint64_t id) override { calls.push_back("disconnect " + std::to_string(id)); }
    void set_control_paused(bool p) override { calls.push_back(p ? "pause" : "resume"); }
    void set_session_permissions(std::uint64_t, host::PermissionSet) override { calls.push_back("perms"); }
    void select_monitor(std::uint64_t) override { calls.push_back("screen"); }
};

TEST_F(ShellAndBar, TheBarLiesOverThePagesAndTakesTheirClicks) {
    OneViewerBarHost bar_host;
    app::InWindowBar bar_window;
    app::BarMonitorCache screens;
    seams.session_bar = [&](app::gui::UiContext& c) {
        app::session_bar_viewport(c, window, bar_host, bar_window, screens);
    };
    app::clear_bar_window_memory();
    ui.frames(2);  // the pages' windows exist before the first session
    host.sessions = 1;
    ui.frames(3);
    ui.click("Take back control", "button");
    EXPECT_EQ(bar_host.calls, std::vector<std::string>{"pause"});
    // A click on the page under it does not push the bar behind the page.
    ui.click_at(600, 400);
    ui.frames(2);
    ui.click("Disconnect", "button");
    EXPECT_EQ(bar_host.calls, (std::vector<std::string>{"pause", "disconnect 3"}));
    app::clear_bar_window_memory();
}

TEST_F(ShellAndBar, TheBarAppearingLeavesTheKeysWithTheFieldBeingTypedIn) {
    OneViewerBarHost bar_host;
    app::InWindowBar bar_window;
    app::BarMonitorCache screens;
    seams.session_bar = [&](app::gui::UiContext& c) {
        app::session_bar_viewport(c, window, bar_host, bar_window, screens);
    };
    app::clear_bar_window_memory();
    ui.frames(2);
    ui.click("123 456 789 or an invite link", "text_field");
    ui.text("12");
    ui.frame();
    host.sessions = 1;  // a viewer came in while the person was typing
    ui.frames(3);
    ASSERT_NE(ui.find("Take back control", "button"), nullptr);
    ui.text("3");
    ui.frames(2);
    EXPECT_EQ(app.target_text, "123");
    app::clear_bar_window_memory();
}

}  // namespace
}  // namespace qv::testing
