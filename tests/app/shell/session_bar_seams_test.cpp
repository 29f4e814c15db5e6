// The shell and the session bar inside its window: the bar is drawn in every frame while the host has
// sessions, and its remembered size and place are forgotten in every frame without.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qv::testing
