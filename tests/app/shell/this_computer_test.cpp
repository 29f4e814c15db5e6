// The home page's this-computer card in the whole frame, over the in-memory host: row by row what it shows
// for the host's records, and what each control asks of the host, the window and the desktop.
#include <gtest/gtest.h>

#include <chrono>

#include "app/gui/look.hpp"
#include "app/pages/this_computer_card.hpp"
#include "app/shell/app_actions.hpp"
#include "app/shell/app_update.hpp"
#include "app/shell/this_computer.hpp"
#include "tests/support/fake_app_host.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/temp_home_fixture.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// Each test fills the in-memory host's records, draws the whole window through app_update and
// checks the labels, icons and pictures of the card. Clicks then run the other way: the host notes
// them as short texts in its calls, and the recording seams note what was asked of the desktop.
// The card follows the host's records from frame to frame, so a change needs another frame before
// it shows. Time limits are tested by setting the app's stored times back. The invite link and
// folder functions are also tested alone.
class ThisComputer : public TempHomeFixture {
protected:
    void SetUp() override {
        TempHomeFixture::SetUp();
        connects.attach(app);
        seams.folder_opener = &folders;
        seams.restarter = &restarter;
        seams.autostart = &autostart;
        // A fixed label keeps the rows independent of the machine's time zone, and a wrong start
        // time would show up as "?".
        seams.time_label = [](std::uint64_t t) { return t == 1700000000 ? std::string("14:05") : std::string("?"); };
        host.status_record.id = "123456789";
        host.status_record.password = "abcde-fghij";
        host.status_record.relay_server = "relay.example:33202";
        ui.draw = [this](app::gui::UiContext& c) { app::app_update(app, c, window, host, seams); };
    }

    // The icon button with this hover text.
    const DrawnItem* icon(const std::string& tooltip) const {
        // Icon buttons are told apart by their hover text. The result points into the drawn items,
        // so look it up again after another frame; it is null if no such button was drawn.
        for (const DrawnItem& item : ui.drawn()) {
            if (item.kind == "icon_button" && item.tooltip == tooltip) return &item;
        }
        return nullptr;
    }
    void click_icon(const std::string& tooltip) {
        const DrawnItem* item = icon(tooltip);
        // A failed ASSERT leaves only this helper: the test is marked as failed but goes on with
        // its next line.
        ASSERT_NE(item, nullptr) << tooltip;
        ui.click_at((item->rect.x0 + item->rect.x1) / 2, (item->rect.y0 + item->rect.y1) / 2);
    }
    bool shows(const std::string& label) const { return ui.find(label) != nullptr; }

    // The access class keeps its default, which the row shows as "allowed once", and no switch is
    // offered. Tests change only the fields they are about.
    static host::SessionView session(std::uint64_t id) {
        host::SessionView s;
        s.id = id;
        s.label = "app Ann (via internet)";
        s.started = 1700000000;
        s.app = true;
        s.direct = true;
        return s;
    }

    // The fakes come before the seams, the app and the harness, so they are destroyed last, after
    // everything that points to them.
    FakeAppHost host;
    RecordingConnects connects;
    RecordingWindow window;
    RecordingFolderOpener folders;
    RecordingRestarter restarter;
    RecordingAutostart autostart;
    app::FrameSeams seams;
    app::DesktopApp app;
    UiHarness ui{1120, 1400};
};

TEST_F(ThisComputer, AHostErrorShowsAloneAndOffersARestartOnlyForAHeldPort) {
    struct Case {
        const char* error;
        bool restart;
    };
    // The decision goes by the error's text: an address in use or another running host offers the
    // restart, while a file that cannot be read does not. Rewording these errors in the host would
    // take the button away.
    const Case cases[] = {{"cannot listen: address in use: 0.0.0.0:33200", true},
                          {"another host is already running", true},
                          {"cannot read the password file: permission denied", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        app.host_error->set(c.error);
        ui.frames(3);
        EXPECT_TRUE(shows("Sharing this computer is not available"));
        EXPECT_TRUE(shows(c.error));
        EXPECT_EQ(shows("Restart Quorvane"), c.restart);
        // The error takes the place of the card's other rows, so no ID is shown that nobody could
        // reach.
        EXPECT_FALSE(shows("YOUR ID"));
        EXPECT_FALSE(shows("VIEWERS SEE"));
    }
}

TEST_F(ThisComputer, RestartClosesInOrderOnlyOnceTheNewProcessStarted) {
    app.host_error->set("address in use: 33200");
    ui.frames(3);
    // The new process is asked for first. If that fails, the window gets no close command and
    // stays open, with the reason in a toast.
    restarter.fail = "no such file";
    ui.click("Restart Quorvane");
    EXPECT_EQ(restarter.restarts, 1);
    // Only the closes are counted, since the frame may send the window other commands too.
    EXPECT_EQ(std::count(window.commands.begin(), window.commands.end(), "close"), 0);
    EXPECT_FALSE(app.close_confirmed);
    EXPECT_EQ(app.toast, "Could not restart: no such file");

    restarter.fail.reset();
    ui.click("Restart Quorvane");
    EXPECT_EQ(restarter.restarts, 2);
    EXPECT_EQ(std::count(window.commands.begin(), window.commands.end(), "close"), 1);
    EXPECT_TRUE(app.close_confirmed);  // the close then passes the held-back close
}

TEST_F(ThisComputer, AnEmptyIdShowsOnlyTheTitleAndASpinner) {
    // Without an ID the card waits: it shows no ID row at all, not even an empty one.
    host.status_record.id.clear();
    ui.frames(2);
    EXPECT_TRUE(shows("This computer"));
    EXPECT_NE(ui.find("spinner", "spinner"), nullptr);
    EXPECT_FALSE(shows("YOUR ID"));
}

TEST_F(ThisComputer, IdAndPasswordRowsMaskAndUnmask) {
    ui.frames(2);
    // At first the ID is readable and the password masked. The nine digits are drawn in groups of
    // three.
    EXPECT_TRUE(shows("123 456 789"));
    // The mask hides the characters but keeps the separators: "abcde-fghij" becomes five dots, the
    // dash and five dots, and the hidden ID keeps its two spaces.
    EXPECT_TRUE(shows("\u2022\u2022\u2022\u2022\u2022-\u2022\u2022\u2022\u2022\u2022"));
    EXPECT_TRUE(shows("Changes when Quorvane starts. Trusted devices don't need it."));
    click_icon("Hide the ID");
    ui.frame();
    EXPECT_TRUE(shows("\u2022\u2022\u2022 \u2022\u2022\u2022 \u2022\u2022\u2022"));
    EXPECT_FALSE(shows("123 456 789"));
    click_icon("Show the password");
    ui.frame();
    EXPECT_TRUE(shows("abcde-fghij"));
    EXPECT_NE(icon("Hide the password"), nullptr);

    // The password was unmasked just above, so this also shows that one set by the environment is
    // never drawn, even with the eye open. The renew button goes as well.
    host.policy = host::PasswordPolicy::Never;
    host.status_record.password_from_env = true;
    ui.frames(2);
    EXPECT_TRUE(shows("set by QUORVANE_PASS"));
    EXPECT_FALSE(shows("abcde-fghij"));
    EXPECT_EQ(icon("New password now (the old one stops working)"), nullptr);
    // The hint was only the end of a longer label before, so this search by part of a label covers
    // both forms.
    EXPECT_TRUE(ui.find_all("Trusted devices don't need it.").empty());
}

TEST_F(ThisComputer, NewPasswordOnlyWhenTheHostMadeOne) {
    ui.frames(2);
    click_icon("New password now (the old one stops working)");  // a fixed password: nothing
    // The host is asked even when it has no new password to give; the card acts on the answer, so
    // nothing is unmasked and no toast appears.
    EXPECT_EQ(host.calls, std::vector<std::string>{"renew"});
    EXPECT_FALSE(app.show_password);
    EXPECT_FALSE(app.toast);

    // Now the host hands out a new password, and the card unmasks it so that the user can read it
    // out at once.
    host.next_code = "klmno-pqrst";
    click_icon("New password now (the old one stops working)");
    EXPECT_TRUE(app.show_password);
    EXPECT_EQ(app.toast, "New password created");
    ui.frame();
    EXPECT_TRUE(shows("klmno-pqrst"));
}

TEST_F(ThisComputer, CopyShowsCopiedFor1Point6Seconds) {
    ui.frames(2);
    click_icon("Copy the ID");
    // The clipboard gets the bare digits, without the spaces drawn between the groups.
    EXPECT_EQ(ui.clipboard, "123456789");
    EXPECT_EQ(app.toast, "ID copied");
    ui.frame();
    EXPECT_TRUE(shows("Copied"));
    EXPECT_EQ(icon("Copy the ID")->colour, app::gui::palette::green);
    // Without this repaint request the "Copied" label would stay until the next input.
    EXPECT_NE(std::find(ui.redraws.begin(), ui.redraws.end(), 200ms), ui.redraws.end());
    // At 1500 ms the label still shows and at 1600 ms it is gone. The time runs on while the test
    // does, so this frame must be drawn within 100 ms.
    app.copied_at = app::Clock::now() - 1500ms;
    ui.frame();
    EXPECT_TRUE(shows("Copied"));
    app.copied_at = app::Clock::now() - 1600ms;
    ui.frame();
    EXPECT_FALSE(shows("Copied"));
    EXPECT_NE(icon("Copy the ID")->colour, app::gui::palette::green);
}

TEST_F(ThisComputer, ReachabilityRowInItsOrder) {
    struct Case {
        bool online;
        std::optional<std::string> server;
        std::optional<std::string> error;
        const char* shown;
    };
    // This row reads errors more loosely than the badge: the text "registration rejected" is
    // enough, with no colon or reason. One letter less, 20 bytes, counts as connecting. Other
    // errors also show as connecting here, where the badge says Offline.
    const Case cases[] = {
        {true, "relay.example:33202", "registration rejected: key revoked", "Reachable from anywhere"},
        {false, std::nullopt, std::nullopt, "Local network only"},
        {false, "r:1", "registration rejected: key revoked", "Not reachable from anywhere yet"},
        {false, "r:1", "registration rejected", "Not reachable from anywhere yet"},  // 21 bytes
        {false, "r:1", "registration rejecte", "Connecting to the server\u2026"},
        {false, "r:1", "TCP connection failed: refused", "Connecting to the server\u2026"},
        {false, "r:1", std::nullopt, "Connecting to the server\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown + std::string(" / ") + c.error.value_or("-"));
        host.status_record.online = c.online;
        host.status_record.relay_server = c.server;
        host.status_record.relay_error = c.error;
        ui.frames(2);
        EXPECT_TRUE(shows(c.shown));
        // The sign-in button belongs to the rejected state alone, as signing in is the way to a
        // new key.
        EXPECT_EQ(shows("Sign in with email"), std::string(c.shown) == "Not reachable from anywhere yet");
    }
    // The last row left the host offline with a server set and no error, so adding the error is
    // enough to bring the button back.
    host.status_record.relay_error = "registration rejected: key revoked";
    ui.frames(2);
    ui.click("Sign in with email");
    ASSERT_TRUE(app.welcome);
    EXPECT_EQ(app.welcome->step, app::SignInStep::EnterEmail);
    ui.frame();
    EXPECT_TRUE(shows("Welcome to Quorvane"));
}

TEST_F(ThisComputer, LocalOnlyNoteOpensTheServerSettings) {
    host.status_record.relay_server.reset();
    // A different tab and a switched-on autostart show that the click goes through the full
    // opening of the page, which picks the tab and reads the autostart store.
    app.settings_tab = 3;
    autostart.on = true;
    ui.frames(2);
    ui.click("Settings\u2026");
    EXPECT_EQ(app.page, app::kSettingsPage);
    EXPECT_EQ(app.settings_tab, 0);
    EXPECT_TRUE(app.autostart);
}

TEST_F(ThisComputer, InviteLinkIsCopiedWholeAndShownWithoutThePassword) {
    host.status_record.online = true;
    host.status_record.web_url = "https://relay.example/";
    host.status_record.id = "987654321";
    host.status_record.password = "p w/\u00E9-9";
    ui.frames(2);
    EXPECT_TRUE(shows("relay.example/#id=987654321&pw=\u2022\u2022\u2022"));
    click_icon("Copy the invite link");
    EXPECT_EQ(ui.clipboard, "https://relay.example/#id=987654321&pw=p%20w%2F%C3%A9-9");
    EXPECT_EQ(app.toast, "Invite link copied");

    host.status_record.online = false;  // offline, or no web address: no block
    ui.frames(2);
    EXPECT_FALSE(shows("INVITE LINK"));
    host.status_record.online = true;
    host.status_record.web_url.reset();
    ui.frames(2);
    EXPECT_FALSE(shows("INVITE LINK"));
}

TEST(InviteLink, EncodesEveryByteButLettersDigitsAndDash) {
    // An unencoded & would end the pw value early, and a + may be read as a space. All slashes at
    // the end of the address are dropped before the one in front of the #.
    EXPECT_EQ(app::invite_link("https://r.example//", "111222333", "ab-12 /+&"),
              "https://r.example/#id=111222333&pw=ab-12%20%2F%2B%26");
    // A repeated scheme is taken off completely, not just once.
    EXPECT_EQ(app::invite_link_shown("https://https://r.example//", "111222333"), "r.example/#id=111222333&pw=\u2022\u2022\u2022");
}

TEST_F(ThisComputer, SessionRowsShowTheirDetailAndAskTheHost) {
    // The two sessions differ in each part of the detail line: app or browser, direct or via the
    // server, and how they were let in.
    host::SessionView plain = session(3);
    host::SessionView swap = session(4);
    swap.can_switch = true;
    swap.app = false;
    swap.direct = false;
    swap.access = host::AccessClass::OwnDevice;
    host.views = {plain, swap};
    host.sessions = 2;
    ui.frames(3);
    EXPECT_TRUE(shows("CONNECTED NOW (2)"));
    EXPECT_TRUE(shows("app \u00B7 since 14:05 \u00B7 direct \u00B7 allowed once"));
    EXPECT_TRUE(shows("browser \u00B7 since 14:05 \u00B7 via server \u00B7 your device"));
    EXPECT_EQ(ui.find_all("Switch sides", "button").size(), 1u);  // only the session that can

    ui.click("Switch sides", "button");
    // The host is given the session's id, 4, and not its place in the list.
    EXPECT_EQ(host.calls, std::vector<std::string>{"switch 4"});
    EXPECT_EQ(app.toast, "Asked the other side to switch");

    // The first session's "Sound" chip: one call with the four new flags.
    const auto chips = ui.find_all("Sound", "button");
    // Each session has its own chip, found in drawing order, so the first belongs to session 3.
    ASSERT_EQ(chips.size(), 2u);
    ui.click_at((chips[0]->rect.x0 + chips[0]->rect.x1) / 2, (chips[0]->rect.y0 + chips[0]->rect.y1) / 2);
    ASSERT_EQ(host.permission_calls.size(), 1u);
    EXPECT_EQ(host.permission_calls[0].first, 3u);
    // The whole set is compared: only the sound is off and the other flags keep their defaults, so
    // a click that changed a second permission would fail here.
    host::PermissionSet expected;
    expected.sound = false;
    EXPECT_EQ(host.permission_calls[0].second, expected);

    const auto disconnects = ui.find_all("Disconnect", "button");
    ASSERT_EQ(disconnects.size(), 2u);
    // The second button belongs to session 4, so a mix-up of the rows would send the wrong id.
    ui.click_at((disconnects[1]->rect.x0 + disconnects[1]->rect.x1) / 2, (disconnects[1]->rect.y0 + disconnects[1]->rect.y1) / 2);
    EXPECT_EQ(host.calls.back(), "disconnect 4");

    // This control is for the computer as a whole, so the call carries no id. The button changes
    // its text only with the next frame.
    ui.click("\u270B Take back control");
    EXPECT_EQ(host.calls.back(), "pause");
    ui.frame();
    ui.click("\u25B6 Give control back");
    EXPECT_EQ(host.calls.back(), "resume");
}

TEST_F(ThisComputer, ShowOpensTheParentFolderOfAnAbsolutePathOnly) {
    host::SessionView s = session(5);
    // The last field tells a received file from one the viewer took. The three files cover an
    // absolute path, a bare name and an outgoing file.
    s.files = {{"a.txt", "/home/ann/Received/a.txt", true}, {"b.txt", "b.txt", true}, {"c.txt", "/tmp/c.txt", false}};
    host.views = {s};
    host.sessions = 1;
    ui.frames(3);
    EXPECT_TRUE(shows("\u2B07 received a.txt"));
    EXPECT_TRUE(shows("\u2B06 took c.txt"));
    std::vector<app::gui::Rect> show;
    // The places are copied because each click draws new frames, after which the found items may
    // no longer be valid.
    for (const DrawnItem* item : ui.find_all("Show", "button")) show.push_back(item->rect);
    ASSERT_EQ(show.size(), 2u);  // incoming files only
    for (const app::gui::Rect& r : show) ui.click_at((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
    // Both buttons were clicked, but "b.txt" has no absolute path and so opens nothing.
    EXPECT_EQ(folders.opened, std::vector<std::filesystem::path>{"/home/ann/Received"});
}

TEST(ShowFileFolder, OnlyAnAbsolutePathsParentAsOneArgument) {
    struct Case {
        const char* path;
        std::vector<std::filesystem::path> opened;
    };
    // The parent of an absolute path starts with a slash, so it cannot be taken for an option:
    // "-rf" is refused, while "/home/a b/-x" is passed on as one path with its space. "/" opens
    // nothing, but "/file" opens "/".
    const Case cases[] = {{"/home/a b/-x/file.txt", {"/home/a b/-x"}},
                          {"/file", {"/"}},
                          {"/", {}},
                          {"relative/file.txt", {}},
                          {"", {}},
                          {"-rf", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RecordingFolderOpener folders;
        app::show_file_folder(folders, c.path);
        EXPECT_EQ(folders.opened, c.opened);
    }
}

TEST_F(ThisComputer, ScreensOnlyWithTwoMonitors) {
    host.monitors = {{"Screen 1", 0, 0, 0, 1920, 1080, true}};
    ui.frames(2);
    EXPECT_FALSE(shows("SCREENS"));

    host.monitors.push_back({"HDMI-1", 1, 1920, 0, 1280, 1024, false});
    // The list is read only every few seconds, so the second monitor would not appear yet;
    // clearing the time forces a read in the next frame.
    app.monitors_at.reset();
    host.closed_monitors = {1};
    ui.frames(3);
    EXPECT_TRUE(shows("SCREENS"));
    // The primary monitor is marked as such, while the other row carries its own name.
    EXPECT_TRUE(shows("1920\u00D71080 \u00B7 primary"));
    EXPECT_TRUE(shows("HDMI-1 \u00B7 1280\u00D71024"));
    EXPECT_TRUE(shows("will be shown"));  // no sessions
    ui.click("Show", "button");
    // The monitor's own number is passed on. Only the one not chosen has a Show button, so the
    // search by label is clear.
    EXPECT_EQ(host.calls.back(), "select screen 1");
    EXPECT_FALSE(app.monitors_at);  // read again next frame
    ui.frame();
    const auto off = ui.find("off", "switch");
    ASSERT_NE(off, nullptr);
    // Monitor 1 is closed to viewers, so its switch reads "off" and a click on it opens the
    // screen.
    ui.click_at((off->rect.x0 + off->rect.x1) / 2, (off->rect.y0 + off->rect.y1) / 2);
    EXPECT_EQ(host.calls.back(), "open screen 1");
}

TEST_F(ThisComputer, TheMonitorListIsReadAtMostEveryThreeSeconds) {
    host.monitors = {{"Screen 1", 0, 0, 0, 1920, 1080, true}, {"Screen 2", 1, 0, 0, 800, 600, false}};
    ui.frames(5);
    // Five frames share one read of the list; the next comes only once the stored time is more
    // than 3 s old.
    EXPECT_EQ(host.monitor_reads, 1);
    app.monitors_at = app::Clock::now() - 3100ms;
    ui.frame();
    EXPECT_EQ(host.monitor_reads, 2);
}

TEST_F(ThisComputer, PreviewIsRefreshedInPlaceAndReleasedWithoutSessions) {
    host.views = {session(1)};
    host.sessions = 1;
    // The pixels take four bytes each, so 4 by 2 needs 32 bytes.
    host.preview = app::ScreenPreview{4, 2, std::vector<std::uint8_t>(4 * 2 * 4, 200)};
    ui.frames(3);
    EXPECT_EQ(host.preview_requests, std::vector<std::uint32_t>{280});  // once within 0.9 s
    ASSERT_TRUE(app.preview_texture);
    const std::uint64_t first = app.preview_texture->id.value;
    EXPECT_EQ(ui.textures[first].name, "preview");
    EXPECT_TRUE(shows("WHAT VIEWERS SEE"));
    const DrawnItem* picture = ui.find("preview", "image");
    ASSERT_NE(picture, nullptr);
    // The picture keeps its shape: 4 by 2 is drawn half as high as it is wide, and never wider
    // than 300.
    EXPECT_FLOAT_EQ(picture->rect.height(), picture->rect.width() / 2);
    EXPECT_LE(picture->rect.width(), 300);

    // One second is past the 0.9 s between requests, so this frame asks for a new picture.
    app.preview_at = app::Clock::now() - 1s;  // same size: updated in place
    ui.frame();
    EXPECT_EQ(host.preview_requests.size(), 2u);
    EXPECT_EQ(app.preview_texture->id.value, first);
    EXPECT_EQ(ui.textures[first].updates, 1);

    // A texture is updated only at its own size. At 6 by 2 a new one is made and the old one must
    // be freed, or each change of size would leak one.
    host.preview = app::ScreenPreview{6, 2, std::vector<std::uint8_t>(6 * 2 * 4, 100)};  // a new size: a new texture
    app.preview_at = app::Clock::now() - 1s;
    ui.frame();
    ASSERT_TRUE(app.preview_texture);
    EXPECT_NE(app.preview_texture->id.value, first);
    EXPECT_TRUE(ui.textures[first].freed);

    host.preview.reset();  // nothing new keeps the old picture
    app.preview_at = app::Clock::now() - 1s;
    ui.frame();
    EXPECT_TRUE(app.preview_texture);

    // The id is noted now, as the app drops its texture once the last session has gone.
    const std::uint64_t second = app.preview_texture->id.value;
    host.views.clear();
    host.sessions = 0;
    ui.frames(2);
    EXPECT_FALSE(app.preview_texture);
    EXPECT_TRUE(ui.textures[second].freed);
    EXPECT_FALSE(shows("WHAT VIEWERS SEE"));
}

TEST_F(ThisComputer, ViewersSeeFollowsTheHostsFlag) {
    ui.frames(2);
    EXPECT_FALSE(shows("Nothing is hidden from viewers now: hidden apps (Settings, Privacy) only work in Safe view."));
    // The click only tells the host. The warning follows the state the host reports, so it appears
    // with the next frame.
    ui.click("\U0001F5A5 Everything");
    EXPECT_EQ(host.calls, std::vector<std::string>{"full view"});
    ui.frame();
    EXPECT_TRUE(shows("Nothing is hidden from viewers now: hidden apps (Settings, Privacy) only work in Safe view."));
    host.status_record.auto_accept = true;
    ui.frame();
    EXPECT_TRUE(shows("Approval is off (QUORVANE_AUTO_ACCEPT=1)"));
}

}  // namespace
}  // namespace qv::testing
