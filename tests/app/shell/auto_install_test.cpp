// The automatic installation of a found update: when it may start, the 30 s wait, and the frame starting it.
#include <gtest/gtest.h>

#include "app/shell/app_update.hpp"
#include "app/shell/auto_install.hpp"
#include "tests/support/fake_app_host.hpp"
#include "tests/support/temp_home_fixture.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

app::UpdateInfo found_update(bool installer = true) {
    app::UpdateInfo info;
    info.version = "0.16.0";
    if (installer) info.installer = app::UpdateInstaller{"Quorvane-Setup.exe", std::string(64, 'a'), 10};
    return info;
}

TEST(AutoInstall, AllowedOnlyWhenEverythingHolds) {
    const app::InstallStep idle = app::InstallIdle{};
    struct Case {
        std::optional<app::UpdateInfo> found;
        bool enabled;
        app::InstallStep step;
        std::size_t sessions, questions;
        bool allowed;
    };
    const Case cases[] = {
        {found_update(), true, idle, 0, 0, true},
        {std::nullopt, true, idle, 0, 0, false},
        {found_update(false), true, idle, 0, 0, false},
        {found_update(), false, idle, 0, 0, false},
        {found_update(), true, app::InstallDownloading{1, 10}, 0, 0, false},
        {found_update(), true, app::InstallFailed{"x"}, 0, 0, false},
        {found_update(), true, idle, 1, 0, false},
        {found_update(), true, idle, 0, 1, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(app::auto_install_allowed(c.found, c.enabled, c.step, c.sessions, c.questions), c.allowed) << i;
    }
}

TEST(AutoInstall, DueAfterThirtySecondsAndAnyInterruptionStartsOver) {
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    std::optional<std::chrono::steady_clock::time_point> since;
    EXPECT_FALSE(app::auto_install_due(true, since, t0));
    EXPECT_EQ(since, t0);
    EXPECT_FALSE(app::auto_install_due(true, since, t0 + 29s));
    EXPECT_FALSE(app::auto_install_due(false, since, t0 + 29s));
    EXPECT_FALSE(since);
    EXPECT_FALSE(app::auto_install_due(true, since, t0 + 30s));
    EXPECT_FALSE(app::auto_install_due(true, since, t0 + 59s));
    EXPECT_TRUE(app::auto_install_due(true, since, t0 + 60s));
    EXPECT_FALSE(since);
}

class AutoInstallFrame : public TempHomeFixture {
protected:
    void SetUp() override {
        TempHomeFixture::SetUp();
        seams.start_update_install = [this](const app::UpdateInfo& info) { started.push_back(info.version); };
        ui.draw = [this](app::gui::UiContext& c) { app::app_update(app, c, window, host, seams); };
        std::lock_guard lock(app.update_state->mutex);
        app.update_state->available = found_update();
    }
    FakeAppHost host;
    RecordingWindow window;
    app::FrameSeams seams;
    app::DesktopApp app;
    UiHarness ui{1120, 720};
    std::vector<std::string> started;
};

TEST_F(AutoInstallFrame, StartsOnceTheWaitIsOverUnlessSetAsideOrSomeoneIsConnected) {
    ui.frame();
    ASSERT_TRUE(app.auto_install_since);
    host.sessions = 1;
    ui.frame();
    EXPECT_FALSE(app.auto_install_since) << "a viewer connected: the wait starts over";
    host.sessions = 0;
    app.dismissed_update = "0.16.0";
    ui.frame();
    EXPECT_FALSE(app.auto_install_since) << "set aside";
    app.dismissed_update.reset();
    ui.frame();
    app.auto_install_since = std::chrono::steady_clock::now() - 31s;
    ui.frame();
    EXPECT_EQ(started, std::vector<std::string>{"0.16.0"});
    EXPECT_FALSE(app.auto_install_since);

    common::HostSettings settings;
    settings.no_auto_update = true;
    ASSERT_TRUE(common::save_host_settings(settings));
    ui.frame();
    EXPECT_FALSE(app.auto_install_since) << "switched off in the settings";
}

}  // namespace
}  // namespace qv::testing
