// The window's frame pieces over the in-memory host: the navigation header's version, the reachability
// badge and toast, the footer, the update bar's texts and buttons with the automatic install, and the
// Settings page opened from the stored settings.
#include <gtest/gtest.h>

#include <chrono>

#include "app/gui/look.hpp"
#include "app/shell/app_actions.hpp"
#include "app/shell/app_update.hpp"
#include "app/shell/status_strip.hpp"
#include "app/viewer/session_slot.hpp"
#include "common/config.hpp"
#include "tests/support/fake_app_host.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/temp_home_fixture.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
namespace palette = app::gui::palette;

// Every test here draws the whole window through app_update in a harness and then looks up what
// was drawn by label and kind. A test changes the host's status record, the shared update or
// install state, or the app's own fields, and runs a frame to see the result. Clicks travel the
// other way and end in the recording seams, so no browser opens and no install runs. Times are
// moved into the past instead of being waited for. The reachability, install text and URL tests
// call their functions directly, without a window.
class StatusStrip : public TempHomeFixture {
protected:
    void SetUp() override {
        TempHomeFixture::SetUp();
        host.status_record.id = "123456789";
        host.status_record.relay_server = "relay.example:33202";
        // The seams keep the addresses of these fakes, so each test can read afterwards what the
        // frame asked for.
        seams.url_opener = &urls;
        seams.autostart = &autostart;
        // Only the offered version is noted and the install state stays as it was, so a test must
        // set each install stage itself with step().
        seams.start_update_install = [this](const app::UpdateInfo& offer) { installs.push_back(offer.version); };
        ui.draw = [this](app::gui::UiContext& c) { app::app_update(app, c, window, host, seams); };
    }
    // Puts an offer where a finished update check would leave it. The lock ends on return, so it
    // is not held while a frame is drawn.
    void offer(app::UpdateInfo info) {
        std::lock_guard lock(app.update_state->mutex);
        app.update_state->available = std::move(info);
    }
    void step(app::InstallStep s) {
        std::lock_guard lock(app.install_state->mutex);
        app.install_state->step = std::move(s);
    }
    // An offer with an installer can be installed from the window and may start the countdown;
    // without one the bar has only Download. The digest and size just fill the fields, as nothing
    // is fetched here.
    static app::UpdateInfo installable(std::string version) {
        app::UpdateInfo info;
        info.version = std::move(version);
        info.installer = app::UpdateInstaller{"quorvane-setup", std::string(64, 'a'), 10};
        return info;
    }

    // Order matters: members are destroyed from the bottom up, so the harness and the app go
    // before the seams and the fakes they point to.
    FakeAppHost host;
    RecordingWindow window;
    RecordingUrlOpener urls;
    RecordingAutostart autostart;
    std::vector<std::string> installs;
    app::FrameSeams seams;
    app::DesktopApp app;
    UiHarness ui{1120, 720};
};

TEST_F(StatusStrip, TheHeaderNamesTheBuildsVersionBesideTheLogo) {
    // The version is written out here and in the drawn label below, so a version change must
    // update these literals too.
    EXPECT_EQ(app::app_version(), "0.15.1");
    EXPECT_EQ(app::app_version(), app::kRunningVersion);  // the update check compares with the same
    EXPECT_TRUE(app::product_page_address().empty());
    ui.frames(2);
    EXPECT_NE(ui.find("version 0.15.1"), nullptr);
    EXPECT_EQ(ui.find("version 0.15.1")->colour, palette::dim);
    EXPECT_NE(ui.find("logo", "image"), nullptr);
    ASSERT_TRUE(app.logo_texture);
    EXPECT_EQ(ui.textures[app.logo_texture->id.value].name, "logo");
    // Counted after the logo is loaded; a texture made anew in each frame would raise the number
    // over the next three.
    const std::size_t textures = ui.textures.size();
    ui.frames(3);
    EXPECT_EQ(ui.textures.size(), textures);  // decoded once

    UiHarness narrow(800, 720);  // narrow: the logo only
    narrow.draw = [this](app::gui::UiContext& c) { app::app_update(app, c, window, host, seams); };
    // The logo's texture belongs to the first harness. Clearing it makes the next frame load the
    // logo again through the narrow one, which has its own textures.
    app.logo_texture.reset();
    narrow.frames(2);
    EXPECT_EQ(narrow.find("version 0.15.1"), nullptr);
    EXPECT_NE(narrow.find("logo", "image"), nullptr);
}

// The order of the checks decides: online wins over an old error, a missing server wins over any
// error, then a rejection with a reason, then any other error, and with no error it is still
// connecting.
TEST(Reachability, StatesInTheirOrder) {
    struct Case {
        bool online;
        std::optional<std::string> server;
        std::optional<std::string> error;
        const char* word;
        std::string detail;
        app::gui::Rgba colour;
    };
    // The prefix counts only with its colon and space. "registration rejected: key revoked" gives
    // the reason "key revoked", and an empty reason still means no access key. "registration
    // rejected" alone is an ordinary error, shown whole as Offline.
    const Case cases[] = {
        {true, "r:1", "registration rejected: x", "Online", "Reachable from anywhere", palette::green},
        {false, std::nullopt, "boom", "Local network", "Reachable on the local network only (Settings, Server)",
         palette::amber},
        {false, "r:1", "registration rejected: key revoked", "No access key",
         "The server says: key revoked. Other computers can still be reached from here.", palette::amber},
        {false, "r:1", "registration rejected: ", "No access key",
         "The server says: . Other computers can still be reached from here.", palette::amber},
        {false, "r:1", "registration rejected", "Offline", "Cannot reach the server: registration rejected",
         palette::red},
        {false, "r:1", "TCP connection timed out: r:1", "Offline", "Cannot reach the server: TCP connection timed out: r:1",
         palette::red},
        {false, "r:1", std::nullopt, "Connecting", "Connecting to the server", palette::amber},
    };
    for (const Case& c : cases) {
        // Two words occur in two rows each, so the error is added to tell which row failed.
        SCOPED_TRACE(c.word + std::string(" ") + c.error.value_or("-"));
        host::HostStatus status;
        status.online = c.online;
        status.relay_server = c.server;
        status.relay_error = c.error;
        const app::Reachability r = app::reachability_of(status);
        EXPECT_EQ(r.word, c.word);
        EXPECT_EQ(r.detail, c.detail);
        EXPECT_EQ(r.colour, c.colour);
    }
}

TEST_F(StatusStrip, TheBadgeOpensServerSettingsAndTheToastShowsOnlyWide) {
    host.status_record.relay_error = "registration rejected: key revoked";
    ui.frames(2);
    const DrawnItem* badge = ui.find("No access key", "badge");
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->fill, app::gui::tint(palette::amber, 0.16f));
    EXPECT_EQ(badge->tooltip, "The server says: key revoked. Other computers can still be reached from here.");
    // Starts on another tab, so the 0 below shows that the badge itself chose the server tab.
    app.settings_tab = 2;
    ui.click("No access key", "badge");
    EXPECT_EQ(app.page, app::kSettingsPage);
    EXPECT_EQ(app.settings_tab, 0);

    app::show_toast(app, "ID copied");
    ui.frame();
    EXPECT_NE(ui.find("ID copied"), nullptr);
    EXPECT_EQ(ui.find("ID copied")->colour, palette::green);
    // A toast is drawn for less than 4 s; setting its time back by exactly 4 s tests the limit
    // without a wait.
    app.toast_at = app::Clock::now() - 4s;
    ui.frame();
    EXPECT_EQ(ui.find("ID copied"), nullptr);
    EXPECT_TRUE(app.toast);  // kept, only not drawn

    // Both harnesses draw the same app, so the toast skipped in the narrow window is still there
    // for the wide one. The narrow badge is found as "reachability" instead of by its status word.
    UiHarness narrow(800, 720);
    narrow.draw = [this](app::gui::UiContext& c) { app::app_update(app, c, window, host, seams); };
    app::show_toast(app, "Password copied");
    narrow.frames(2);
    EXPECT_EQ(narrow.find("Password copied"), nullptr);
    EXPECT_NE(narrow.find("reachability", "badge"), nullptr);
    ui.frame();  // widened within 4 s
    EXPECT_NE(ui.find("Password copied"), nullptr);
}

TEST_F(StatusStrip, TheFooterRepeatsTheNewestEvent) {
    ui.frames(2);
    EXPECT_NE(ui.find("Keep Quorvane open to allow remote access."), nullptr);
    // The newest event is the last in the list. Its time and text are joined by two spaces, and
    // the hint about keeping the window open gives way to it.
    host.status_record.events = {{"09:01", "Started"}, {"09:15", "app Ann (via internet): connected"}};
    ui.frame();
    const DrawnItem* footer = ui.find("09:15  app Ann (via internet): connected");
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->colour, palette::dim);
    EXPECT_EQ(footer->font_size, 12);
    // The text must start within the bottom 40 units of the 720 high window.
    EXPECT_GT(footer->rect.y0, 720 - 40);
}

TEST(InstallProgress, EveryText) {
    // The same instant serves as now and as the base of each start time, so the seconds left are
    // exact however slowly the test runs.
    const auto t0 = app::Clock::now();
    app::UpdateInfo plain;
    plain.version = "0.16.0";
    app::UpdateInfo security = plain;
    security.security = true;
    struct Case {
        const app::UpdateInfo* offer;
        app::InstallStep step;
        std::optional<app::Clock::time_point> since;
        const char* text;
    };
    // Numbers are cut down, not rounded: 1.5 s into the 30 leaves 28.5, shown as 28, and 999 of
    // 1000 bytes is 99 %. A countdown past its end stays at 0, and an unknown total of 0 leaves
    // the percentage out. A running countdown replaces the security text.
    const Case cases[] = {
        {&plain, app::InstallIdle{}, std::nullopt, "Quorvane 0.16.0 is available."},
        {&security, app::InstallIdle{}, std::nullopt,
         "Security update: Quorvane 0.16.0 fixes a security problem in this version. Please install it soon."},
        {&security, app::InstallIdle{}, t0 - 1500ms, "Quorvane 0.16.0 is installed automatically in 28 s."},
        {&plain, app::InstallIdle{}, t0, "Quorvane 0.16.0 is installed automatically in 30 s."},
        {&plain, app::InstallIdle{}, t0 - 31s, "Quorvane 0.16.0 is installed automatically in 0 s."},
        {&plain, app::InstallDownloading{999, 1000}, std::nullopt, "Downloading Quorvane 0.16.0\u2026 99 %"},
        {&plain, app::InstallDownloading{5, 0}, std::nullopt, "Downloading Quorvane 0.16.0\u2026"},
        {&plain, app::InstallVerifying{}, std::nullopt, "Checking the download\u2026"},
        {&plain, app::InstallStarting{}, std::nullopt, "Installing\u2026 Quorvane restarts by itself."},
        {&plain, app::InstallFailed{"checksum mismatch"}, std::nullopt, "The update failed: checksum mismatch"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app::install_progress(*c.offer, c.step, c.since, t0), c.text);
    }
}

TEST_F(StatusStrip, TheBarOffersDownloadOrUpdateNowAndHidesASetAsideVersion) {
    ui.frames(2);
    EXPECT_EQ(ui.find("update bar", "panel"), nullptr);  // nothing found

    // No installer is set, so the bar can offer only a download, and a security offer colours it
    // red.
    app::UpdateInfo download_only;
    download_only.version = "0.16.0";
    download_only.security = true;
    offer(download_only);
    ui.frames(2);
    const DrawnItem* bar = ui.find("update bar", "panel");
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->fill, app::gui::tint(palette::red, 0.13f));
    EXPECT_EQ(bar->stroke, app::gui::tint(palette::red, 0.55f));
    EXPECT_NE(ui.find("Download", "button"), nullptr);
    EXPECT_EQ(ui.find("Update now", "button"), nullptr);
    EXPECT_FALSE(app.auto_install_since);  // no installer: never automatic
    ui.click("Download", "button");
    EXPECT_TRUE(urls.opened.empty());  // no product page in this build
    ui.click("Later", "button");
    // The version itself is stored, so setting one aside does not hide a later one.
    EXPECT_EQ(app.dismissed_update, "0.16.0");
    ui.frame();
    EXPECT_EQ(ui.find("update bar", "panel"), nullptr);

    // 50 of 200 bytes is 25 %. The version is still set aside here, which shows that a running
    // install overrides that.
    step(app::InstallDownloading{50, 200});  // an install under way shows it all the same
    ui.frames(2);
    EXPECT_NE(ui.find("Downloading Quorvane 0.16.0\u2026 25 %"), nullptr);
    EXPECT_EQ(ui.find("Later", "button"), nullptr);
    step(app::InstallVerifying{});
    ui.frame();
    EXPECT_NE(ui.find("spinner", "spinner"), nullptr);
    step(app::InstallFailed{"no space"});
    app.dismissed_update.reset();
    // This offer has an installer, yet after a failed install the bar falls back to Download. It
    // is no security offer, so the bar takes the accent colour.
    offer(installable("0.17.0"));
    ui.frame();
    EXPECT_NE(ui.find("Download", "button"), nullptr);  // after a failure
    EXPECT_EQ(ui.find("update bar", "panel")->fill, app::gui::tint(palette::accent, 0.13f));

    step(app::InstallIdle{});
    // One open session is enough to keep the countdown from starting, but the user can still start
    // the install by hand.
    host.sessions = 1;  // held back from the automatic install
    ui.frames(2);
    ui.click("Update now", "button");
    EXPECT_EQ(installs, std::vector<std::string>{"0.17.0"});
}

TEST_F(StatusStrip, TheAutomaticInstallWaits30SecondsOfNothingHoldingItBack) {
    offer(installable("0.16.0"));
    ui.frames(2);
    ASSERT_TRUE(app.auto_install_since);
    // find_all also matches part of a label, so the changing number of seconds can be left out.
    EXPECT_EQ(ui.find_all("Quorvane 0.16.0 is installed automatically in ").size(), 1u);
    EXPECT_NE(ui.find("Not now", "button"), nullptr);
    // The countdown asks for its own repaints; without them the seconds would stand still in a
    // window without input.
    EXPECT_NE(std::find(ui.redraws.begin(), ui.redraws.end(), app::kCountdownRepaint), ui.redraws.end());

    // Anything that holds the install back clears the start time. Once it is gone a new start is
    // set, so the time already waited is lost and the full 30 s run again.
    host.questions.push_back({host::SwitchSidesRequest{"Ann"}, app::Clock::now() + 60s, 1});  // a question waits
    ui.frame();
    EXPECT_FALSE(app.auto_install_since);
    host.questions.clear();
    ui.frame();
    ASSERT_TRUE(app.auto_install_since);
    app.auto_install_since = app::Clock::now() - 29s;
    ui.frame();
    EXPECT_TRUE(installs.empty());
    app.auto_install_since = app::Clock::now() - 30s;
    ui.frame();
    EXPECT_EQ(installs, std::vector<std::string>{"0.16.0"});
    // The start is cleared as the install begins, or the next frame would ask for it a second
    // time.
    EXPECT_FALSE(app.auto_install_since);

    installs.clear();
    // The install state is still idle, as the seam only records, so this frame begins a new
    // countdown and draws its "Not now" button.
    ui.frame();
    ui.click("Not now", "button");  // stops the countdown and hides the bar
    EXPECT_FALSE(app.auto_install_since);
    EXPECT_EQ(app.dismissed_update, "0.16.0");
    ui.frame();
    EXPECT_EQ(ui.find("update bar", "panel"), nullptr);
    EXPECT_TRUE(installs.empty());

    common::HostSettings settings = common::load_host_settings();
    settings.no_auto_update = true;
    ASSERT_TRUE(common::save_host_settings(settings));
    // A newer version is needed, as 0.16.0 is set aside and its bar would stay hidden whatever the
    // setting says.
    offer(installable("0.17.0"));
    ui.frames(2);
    EXPECT_FALSE(app.auto_install_since);
    EXPECT_NE(ui.find("Later", "button"), nullptr);
}

TEST_F(StatusStrip, SettingsOpenedAgainDropsEdits) {
    write_raw("rendezvous.json", R"({"server":"relay.example:33202","fp":"","web_url":"https://relay.example","register_key":"0123456789abcdef"})");
    autostart.on = true;
    app::open_settings_page(app, 1, &autostart);
    EXPECT_EQ(app.page, app::kSettingsPage);
    EXPECT_EQ(app.settings_tab, 1);
    EXPECT_EQ(app.server_text, "relay.example:33202");
    EXPECT_EQ(app.web_url_text, "https://relay.example");
    EXPECT_EQ(app.access_key_text, "0123456789abcdef");
    EXPECT_TRUE(app.reachable);
    EXPECT_TRUE(app.autostart);
    // Typed text lives only in the app's fields. Opening the page again reads the stored values
    // over it, and asks the autostart store afresh.
    app.server_text = "typed:1";
    app.web_url_text = "typed";
    autostart.on = false;
    app::open_settings_page(app, 0, &autostart);
    EXPECT_EQ(app.server_text, "relay.example:33202");
    EXPECT_EQ(app.web_url_text, "https://relay.example");
    EXPECT_FALSE(app.autostart);
    app::open_settings_page(app, 0, nullptr);  // without a store: off
    EXPECT_FALSE(app.autostart);
}

TEST(OpenUrl, OnlyWhatTheOpenerTakes) {
    RecordingUrlOpener urls;
    app::open_url(urls, "https://example.com/p");
    app::open_url(urls, "file:///etc/passwd");  // refused by the opener, ignored here
    EXPECT_EQ(urls.opened, std::vector<std::string>{"https://example.com/p"});
}

}  // namespace
}  // namespace qv::testing
