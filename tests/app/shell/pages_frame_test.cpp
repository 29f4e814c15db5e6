// The pages as the main window's frame shows them over an in-memory host: Devices (the three lists, their
// row actions and toasts, "Forget all my and trusted devices"), History ("Clear", the address button), the
// welcome's requests and what the frame does with their outcome, and the notices offered after an absence.
#include <gtest/gtest.h>

#include <thread>

#include "app/shell/app_update.hpp"
#include "app/shell/navigation.hpp"
#include "tests/support/fake_app_host.hpp"
#include "tests/support/scripted_relay_service.hpp"
#include "tests/support/temp_home_fixture.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

using common::Json;

// Draws whole frames with the host, the relay, the connects, the window and the seams replaced by
// recording objects. A test scripts the relay's replies or fills the host's lists, draws, clicks,
// and then reads what was recorded.
class PagesFrame : public TempHomeFixture {
protected:
    void SetUp() override {
        TempHomeFixture::SetUp();
        connects.attach(app);
        app.services = ScriptedRelayService::services(relay, recorded);
        // Counts calls instead of setting a flag, so a test can tell one call from two.
        seams.mark_welcome_done = [this] { ++welcome_done; };
        seams.use_access_key = [this](const std::string& key) { used_keys.push_back(key); };
        seams.notices_shown_upto = [this] { return shown_upto; };
        // Keeps the larger value, the same rule the stored mark follows, so a lower id cannot
        // bring old notices back.
        seams.raise_notices_shown_upto = [this](std::uint64_t id) { shown_upto = std::max(shown_upto, id); };
        ui.draw = [this](app::gui::UiContext& c) { app::app_update(app, c, window, host, seams); };
    }

    // The two times are fixed because no test here looks at them. The last argument decides
    // whether the row belongs to the user's own devices or to the trusted ones.
    app::TrustedDeviceRow trusted(const char* hash, const char* label, bool own) {
        return app::TrustedDeviceRow{hash, label, 100, 200, own};
    }

    // Draws frames until the welcome has no request under way or is closed. With 400 rounds and a
    // pause of 5 ms it gives up after at least 2 s of waiting, so a reply that does not come fails
    // the test's later checks instead of hanging it.
    void settle_welcome() {
        for (int i = 0; i < 400 && app.welcome && app.welcome->request; ++i) {
            ui.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // One more frame, so that the drawn items show the step that follows the outcome.
        ui.frame();
    }

    // Shared with the services handed to the app, while the test keeps its own pointer to script
    // replies and to read what was sent.
    std::shared_ptr<ScriptedRelayService> relay = std::make_shared<ScriptedRelayService>();
    std::shared_ptr<ScriptedRelayService::Recorded> recorded = std::make_shared<ScriptedRelayService::Recorded>();
    FakeAppHost host;
    RecordingConnects connects;
    RecordingWindow window;
    app::FrameSeams seams;
    app::DesktopApp app;
    UiHarness ui{1120, 900};
    int welcome_done = 0;
    std::vector<std::string> used_keys;
    std::uint64_t shown_upto = 0;
};

// The actions run in sequence on the same lists, so each step relies on what the steps before it
// did to the host.
TEST_F(PagesFrame, DevicesListsEachRowUnderItsKindAndCarriesOutItsActions) {
    host.trusted = {trusted("h1", "Phone", true), trusted("h2", "Laptop", false), trusted("h3", "Tablet", false)};
    host.blocked = {app::BlockedDeviceRow{"b1", "Stranger", 50}};
    app.page = app::kDevicesPage;
    ui.frame();
    EXPECT_NE(ui.find("\U0001F3E0  My devices", "label"), nullptr);
    EXPECT_EQ(ui.find_all("Ask me each time", "button").size(), 1u);  // only the own device
    EXPECT_EQ(ui.find_all("Make it my device", "button").size(), 2u);  // only the trusted ones
    EXPECT_EQ(ui.find_all("Unblock", "button").size(), 1u);

    struct Step {
        const char* button;
        std::size_t index;
        const char* call;
        const char* toast;
    };
    // The order matters. Phone (h1) first loses its place as an own device, is then blocked, and
    // stands first among the blocked rows for "Unblock". By then Laptop (h2) is the first row with
    // "Remove".
    const Step steps[] = {
        {"Ask me each time", 0, "own h1 0", "You will be asked when Phone connects"},
        {"Block", 0, "block h1", "Phone is blocked"},
        {"Unblock", 0, "unblock h1", "Phone may ask again"},
        {"Remove", 0, "forget h2", "Laptop needs the password again"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.button);
        // The last click changed the lists, so the buttons are looked up in a newly drawn frame
        // and not at their old places.
        ui.frame();
        const auto buttons = ui.find_all(s.button, "button");
        // Several rows share a label. The index picks one of them, and this check keeps it in
        // range.
        ASSERT_GT(buttons.size(), s.index);
        const auto r = buttons[s.index]->rect;
        ui.click_at((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
        ASSERT_FALSE(host.device_calls.empty());
        EXPECT_EQ(host.device_calls.back(), s.call);
        EXPECT_EQ(app.toast, std::optional<std::string>(s.toast));
    }
    // "Make it my device" only opens its question.
    app.toast.reset();
    ui.frame();
    ui.click("Make it my device", "button");
    // Tablet (h3) is the trusted row left over, since h1 was blocked and h2 removed in the steps
    // above.
    EXPECT_EQ(app.own_device_prompt, (std::optional<std::pair<std::string, std::string>>{{"h3", "Tablet"}}));
    EXPECT_FALSE(app.toast);
    // A device that is gone by the time of the click sets no toast.
    host.trusted.push_back(trusted("gone", "Ghost", true));
    ui.frame();
    // Taken away after drawing, so the last frame still shows a button for a row the host no
    // longer has.
    host.trusted.pop_back();
    const auto r = ui.find_all("Ask me each time", "button").back()->rect;
    ui.click_at((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
    EXPECT_FALSE(app.toast);
}

// A blocked row alone must not bring up the button. With one own and two trusted devices the toast
// has to count all 3.
TEST_F(PagesFrame, ForgetAllIsOfferedOnlyWithTrustedRowsAndCountsThem) {
    app.page = app::kDevicesPage;
    host.blocked = {app::BlockedDeviceRow{"b1", "Stranger", 50}};
    ui.frame();
    EXPECT_EQ(ui.find("Forget all my and trusted devices", "button"), nullptr);
    EXPECT_NE(ui.find("None yet. Choose \u201CAlways allow\u201D when a device asks to connect.", "label"), nullptr);
    host.trusted = {trusted("h1", "A", true), trusted("h2", "B", false), trusted("h3", "C", false)};
    ui.frame();
    ui.click("Forget all my and trusted devices", "button");
    // One call to the host covers all the rows, not one call per device.
    EXPECT_EQ(host.device_calls, std::vector<std::string>{"forget all"});
    EXPECT_EQ(app.toast, std::optional<std::string>("3 device(s) need the password again"));
    ui.frame();
    EXPECT_EQ(ui.find("Forget all my and trusted devices", "button"), nullptr);
}

// "Clear" needs at least one session to be offered, and the address button's label names what the
// next click will do, so it changes once the addresses are shown in full.
TEST_F(PagesFrame, HistoryClearsOnlyWithSessionsAndItsAddressButtonNamesItsAction) {
    app.page = app::kHistoryPage;
    ui.frame();
    EXPECT_NE(ui.find("No connections yet.", "label"), nullptr);
    EXPECT_EQ(ui.find("Clear", "button"), nullptr);
    host.recent = {host::RecentSession{"Ann's laptop", "app 10.1.2.3:5000 (via internet)", true, 1000, 3660, true}};
    ui.frame();
    EXPECT_NE(ui.find("internet \u00B7 10.1.\u2022\u2022\u2022.\u2022\u2022\u2022", "label"), nullptr);
    ui.click("Show the full network addresses", "button");
    EXPECT_TRUE(app.show_full_addresses);
    ui.frame();
    EXPECT_NE(ui.find("internet \u00B7 10.1.2.3:5000", "label"), nullptr);
    EXPECT_NE(ui.find("Shorten the network addresses", "button"), nullptr);
    ui.click("Clear", "button");
    EXPECT_EQ(host.recent_cleared, 1);
    ui.frame();
    EXPECT_NE(ui.find("No connections yet.", "label"), nullptr);
}

// Follows the sign-in from the email to the key. Each request is started by a click and settled
// before the next field is filled, because the second step depends on the first reply.
TEST_F(PagesFrame, TheWelcomeSendsTheCodeAndVerifyAndUsesTheKeyItGets) {
    host.status_record.id = "123456789";
    host.status_record.name = "office";
    app.welcome.emplace();
    // Both replies are scripted by command name before any click, so they are ready when the
    // requests arrive.
    relay->reply("code", R"({"ok":true})");
    relay->reply("verify", R"({"ok":true,"key":"0123456789abcdef"})");
    app.welcome->email = "ann@example.org";
    ui.frame();
    ui.click("Continue", "button");
    settle_welcome();
    app.welcome->code = "654321";
    ui.frame();
    ui.click("Confirm", "button");
    settle_welcome();
    const auto sent = relay->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], Json::parse(R"({"cmd":"code","email":"ann@example.org"})"));
    // The email is the one typed in the first step, while the id and name come from the host's
    // status set at the top.
    EXPECT_EQ(sent[1], Json::parse(R"({"cmd":"verify","email":"ann@example.org","code":"654321","id":"123456789","name":"office","reset":false})"));
    // The key goes to the seam once and also into the app's own text field.
    EXPECT_EQ(used_keys, std::vector<std::string>{"0123456789abcdef"});
    EXPECT_EQ(app.access_key_text, "0123456789abcdef");
    EXPECT_TRUE(app.reachable);
    EXPECT_EQ(welcome_done, 1);
    ASSERT_TRUE(app.welcome);  // the signed-in step stays until "Start"
    ui.click("Start", "button");
    ui.frame();
    EXPECT_FALSE(app.welcome);
    // The first call came with the key and the second with "Start".
    EXPECT_EQ(welcome_done, 2);
}

TEST_F(PagesFrame, AnAnswerAfterSkipForNowIsIgnored) {
    app.welcome.emplace();
    app.welcome->email = "ann@example.org";
    // Holds the reply back so that the request is still under way when the welcome is skipped.
    relay->hold(true);
    relay->reply("code", R"({"ok":true})");
    ui.frame();
    ui.click("Continue", "button");
    ui.frame();
    EXPECT_FALSE(ui.redraws.empty());
    // While waiting, the frame asks to be drawn again after kWelcomeRepaint, so the reply can be
    // picked up without any input from the user.
    EXPECT_NE(std::find(ui.redraws.begin(), ui.redraws.end(), app::kWelcomeRepaint), ui.redraws.end());
    ui.click("Skip for now", "button");
    EXPECT_FALSE(app.welcome);
    relay->hold(false);
    // Waits until the relay has really answered. Otherwise the frames below could pass just
    // because the reply was not there yet.
    ASSERT_TRUE(relay->wait_answered(1));
    ui.frames(3);
    EXPECT_FALSE(app.welcome);
    // The one call comes from skipping. The late answer adds none.
    EXPECT_EQ(welcome_done, 1);
    EXPECT_TRUE(used_keys.empty());
}

// Covers the three stages: nothing loaded yet, notices newer than the mark, and notices that
// arrive while their own page is open.
TEST_F(PagesFrame, NoticesFromAnAbsenceAreOfferedOnceAndRaiseTheMark) {
    shown_upto = 2;
    app.access_key_text = "0123456789abcdef";
    ui.frame();
    EXPECT_EQ(ui.find("While you were away", "label"), nullptr);  // nothing known yet
    {
        // The notices are guarded by their mutex, so the test takes it before filling them in as a
        // finished load would.
        std::lock_guard lock(app.notices->mutex);
        app.notices->loaded = true;
        // With the mark at 2, the event with id 2 counts as shown and 5 and 4 are new, which gives
        // the 2 in the dialog's text. They are out of order, so the new mark must come from the
        // highest id and not the last entry.
        app.notices->events = {Json{{"id", 2}, {"text", "old"}}, Json{{"id", 5}, {"text", "new one"}},
                               Json{{"id", 4}, {"text", "warned"}, {"kind", "warning"}}};
    }
    relay->reply("events_seen", R"({"ok":true})");
    ui.frame();
    ui.frame();
    EXPECT_NE(ui.find("While you were away", "label"), nullptr);
    EXPECT_NE(ui.find("Your server has 2 new notice(s).", "label"), nullptr);
    EXPECT_NE(ui.find("\u26A0 warned", "label"), nullptr);
    // The mark has already risen by the time the dialog is on screen, before "OK" is clicked.
    EXPECT_EQ(shown_upto, 5u);
    ui.click("OK", "button");
    ui.frame();
    EXPECT_TRUE(app.away_notices_done);
    EXPECT_EQ(ui.find("While you were away", "label"), nullptr);
    EXPECT_EQ(app.notices->copy().unseen, 0u);

    // Not offered when the Access keys page is open when they arrive.
    common::RvConfig relay_config;
    relay_config.register_key = "0123456789abcdef";
    ASSERT_TRUE(common::save_relay_config(relay_config));
    app::DesktopApp other;
    other.page = app::kAccessKeysPage;
    other.services = app.services;
    {
        std::lock_guard lock(other.notices->mutex);
        other.notices->loaded = true;
        other.notices->events = {Json{{"id", 9}}};
    }
    // From here the harness draws the second app. The lambda refers to a local object, so no frame
    // may be drawn after this test's body ends.
    ui.draw = [&](app::gui::UiContext& c) { app::app_update(other, c, window, host, seams); };
    ui.frame();
    // The offer counts as done although no dialog was needed, and the mark stays at 5 despite the
    // event with id 9.
    EXPECT_TRUE(other.away_notices_done);
    EXPECT_EQ(shown_upto, 5u);
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

// Calls the stored functions themselves, which the page tests above replace with seams.
class StoredWelcomeSeams : public TempHomeFixture {};

// Saving a key from the welcome must change the key and the no_server setting and leave the
// addresses alone. The second half checks the stored mark.
TEST_F(StoredWelcomeSeams, AWelcomeKeyKeepsTheServerAndTheNoticesMarkOnlyRises) {
    common::RvConfig relay;
    relay.server = "relay.example.net:21116";
    relay.web_url = "https://connect.example.net";
    // Starts as true so that the save has something to clear.
    relay.no_server = true;
    ASSERT_TRUE(common::save_relay_config(relay));
    app::save_welcome_access_key("0123456789abcdef");
    const common::RvConfig saved = common::load_relay_config();
    EXPECT_EQ(saved.register_key, "0123456789abcdef");
    EXPECT_FALSE(saved.no_server);
    EXPECT_EQ(saved.server, relay.server);
    EXPECT_EQ(saved.web_url, relay.web_url);

    // With nothing stored yet the mark reads as 0.
    EXPECT_EQ(app::stored_notices_shown_upto(), 0u);
    app::raise_stored_notices_shown_upto(7);
    // A lower value is ignored: after 7, storing 5 leaves 7.
    app::raise_stored_notices_shown_upto(5);
    EXPECT_EQ(app::stored_notices_shown_upto(), 7u);
}

}  // namespace
}  // namespace qv::testing
