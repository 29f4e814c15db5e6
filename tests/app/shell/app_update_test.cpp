// The main window's frame over an in-memory host and a recording window: the welcome decision, the switch
// back, capture hiding, held-back closing, attention, the navigation's widths, badges and clicks, the
// local-network list's expiry and the raw-input filter.
#include <gtest/gtest.h>

#include "app/shell/app_main.hpp"
#include "app/shell/app_update.hpp"
#include "app/shell/connect.hpp"
#include "app/shell/navigation.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/fake_app_host.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/temp_home_fixture.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

class AppFrame : public TempHomeFixture {
protected:
    void SetUp() override {
        TempHomeFixture::SetUp();
        connects.attach(app);
        ui.draw = [this](app::gui::UiContext& c) { app::app_update(app, c, window, host, seams); };
    }

    FakeAppHost host;
    RecordingConnects connects;
    RecordingWindow window;
    app::FrameSeams seams;
    app::DesktopApp app;
    UiHarness ui{1120, 720};
};

TEST(AccessKey, ValidOnlyAsSixteenHexDigitsOrMore) {
    const std::pair<const char*, bool> cases[] = {
        {"0123456789abcdef", true},   {"  0123456789ABCDEF\t", true}, {"0123456789abcde", false},
        {"0123456789abcdeg", false},  {"", false},                    {"0123456789abcdef0123", true},
        {"0123 456789abcdef", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(app::has_access_key(text), valid) << text;
}

TEST(Welcome, ShownOnlyOnAFirstRunThatUsesTheRelayWithoutAKey) {
    struct Case {
        bool done;
        bool no_server;
        const char* key;
        bool shown;
    };
    const Case cases[] = {
        {false, false, "", true}, {false, false, "  ", true}, {true, false, "", false},
        {false, true, "", false}, {false, false, "k", false},
    };
    for (const Case& c : cases) {
        common::HostSettings settings;
        settings.welcome_done = c.done;
        common::RvConfig relay;
        relay.no_server = c.no_server;
        relay.register_key = c.key;
        EXPECT_EQ(app::welcome_shown(settings, relay), c.shown) << c.done << c.no_server << c.key;
    }
}

TEST(HostError, CarriesEveryCause) {
    const common::Error error("cannot bind 0.0.0.0:33200", common::Error("Address already in use"));
    EXPECT_EQ(app::host_error_text(error), "cannot bind 0.0.0.0:33200: Address already in use");
}

TEST(LanList, MergesByAddressAndPortAndExpiresAtEightSeconds) {
    using namespace std::chrono_literals;
    app::LanList list;
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    list.heard("10.0.0.5", "alpha", 33200, t0);
    list.heard("10.0.0.5", "renamed", 33200, t0 + 1s);
    list.heard("10.0.0.5", "second", 33300, t0);
    auto rows = list.copy();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].name, "renamed");
    EXPECT_EQ(rows[1].port, 33300);

    list.expire(t0 + 1s + 7900ms);  // the first heard 7.9 s ago stays, the second (8.9 s) goes
    rows = list.copy();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "renamed");
    list.expire(t0 + 1s + 8s);
    EXPECT_TRUE(list.copy().empty());

    list.heard("10.0.0.6", "later", 33200, t0 + 50s);
    list.expire(t0);  // heard after "now": stays
    EXPECT_EQ(list.copy().size(), 1u);
}

TEST_F(AppFrame, AFreshStartShowsTheWelcomeUntilSkipped) {
    int marked = 0;
    seams.mark_welcome_done = [&] { ++marked; };
    app.welcome.emplace();
    ui.frame();
    ASSERT_NE(ui.find("Welcome to Quorvane"), nullptr);
    EXPECT_EQ(ui.find("Home", "nav"), nullptr);
    ui.click("Skip for now");
    ui.frame();
    EXPECT_FALSE(app.welcome);
    EXPECT_EQ(marked, 1);
    EXPECT_NE(ui.find("Home", "nav"), nullptr);
}

TEST_F(AppFrame, ASwitchBackConnectsOnlyToAComputerId) {
    struct Case {
        const char* target;
        bool connects;
    };
    const Case cases[] = {{"123456789", true},       {"123 456 789", true}, {"10.0.0.5:33200", false},
                          {"123456789:33200", false}, {"123.456.789", false}, {"12345678", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        ::setenv("QV_RV_SERVER", "127.0.0.1:9", 1);
        connects.requests.clear();
        host.switch_backs.push_back({c.target, std::string(64, 'a'), "Ann's laptop"});
        ui.frame();
        ASSERT_EQ(connects.requests.size(), c.connects ? 1u : 0u);
        if (c.connects) {
            EXPECT_EQ(connects.requests[0].target, c.target);
            EXPECT_EQ(connects.requests[0].device_token, std::string(64, 'a'));
            EXPECT_EQ(app.toast, "Switched sides: you now control Ann's laptop");
            EXPECT_TRUE(app.viewer_open);
            app::end_viewer_session(app);
        }
        ::unsetenv("QV_RV_SERVER");
    }
}

TEST_F(AppFrame, CaptureHidingIsAskedOncePerChange) {
    RecordingCaptureHider hider;
    hider.fail = "not supported";  // a failure is not retried
    seams.capture_hider = &hider;
    ComponentLog privacy("quorvane::privacy");
    ui.frame();
    host.sessions = 1;
    ui.frames(3);
    host.full_view_on = true;
    ui.frames(2);
    host.full_view_on = false;
    ui.frame();
    host.sessions = 0;
    ui.frames(2);
    EXPECT_EQ(hider.calls, (std::vector<bool>{true, false, true, false}));
    EXPECT_FALSE(app.capture_hidden);
    EXPECT_EQ(privacy.count("debug cannot hide the window from capture: not supported"), 4u);
}

TEST_F(AppFrame, ClosingIsHeldBackWhileSomethingMatters) {
    struct Case {
        std::size_t sessions;
        bool online;
        bool confirmed;
        bool held;
    };
    const Case cases[] = {{0, false, false, false}, {1, false, false, true}, {0, true, false, true},
                          {1, true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sessions << c.online << c.confirmed);
        host.sessions = c.sessions;
        host.status_record.online = c.online;
        app.close_confirmed = c.confirmed;
        app.close_dialog_open = false;
        window.commands.clear();
        window.asked_to_close = true;
        ui.frame();
        window.asked_to_close = false;
        EXPECT_EQ(std::count(window.commands.begin(), window.commands.end(), "cancel close"), c.held ? 1 : 0);
        EXPECT_EQ(app.close_dialog_open, c.held);
    }
    // The dialog's answers (a new dialog is laid out in its first frame and shown from the next).
    app.close_confirmed = false;
    app.close_dialog_open = true;
    ui.frames(2);
    ASSERT_NE(ui.find("Close Quorvane?"), nullptr);
    ui.click("Minimize instead");
    EXPECT_FALSE(app.close_dialog_open);
    ASSERT_FALSE(window.commands.empty());
    EXPECT_EQ(window.commands.back(), "minimise");
    app.close_dialog_open = true;
    ui.frames(2);
    ui.click("Close");
    EXPECT_TRUE(app.close_confirmed);
    ASSERT_FALSE(window.commands.empty());
    EXPECT_EQ(window.commands.back(), "close");
}

TEST_F(AppFrame, OneAttentionRequestPerChangeOfTheQuestionCounter) {
    ui.frame();
    EXPECT_TRUE(window.commands.empty());
    host.counter = 2;  // two questions posted between two frames
    ui.frames(3);
    EXPECT_EQ(window.commands, (std::vector<std::string>{"restore", "focus", "attention"}));
    host.counter = 3;
    ui.frame();
    EXPECT_EQ(std::count(window.commands.begin(), window.commands.end(), "attention"), 2);
}

TEST_F(AppFrame, AQuestionIsAnsweredThroughTheHost) {
    host::ApprovalRequest approval;
    approval.question.label = "app 10.0.0.9";
    host.questions.push_back({approval, std::chrono::steady_clock::now() + std::chrono::seconds(30), 7});
    ui.frames(2);
    ASSERT_NE(ui.find("app 10.0.0.9 wants to see and control this computer."), nullptr);
    EXPECT_NE(std::find(ui.redraws.begin(), ui.redraws.end(), app::kQuestionRepaint), ui.redraws.end());
    ui.click("Allow");
    ASSERT_EQ(host.answers.size(), 1u);
    EXPECT_EQ(host.answers[0].first, 7u);
    EXPECT_EQ(host.answers[0].second, (host::PendingAnswer{host::AnswerKind::Approval, 2}));
}

// The navigation's width and the home page's columns by the window's width.
TEST(AppLayout, NarrowBelow860AndTwoColumnsFrom720) {
    struct Case {
        float width;
        float nav;
        bool both_cards;
    };
    // The page area is the window less the navigation and its margins of 20.
    const Case cases[] = {{859, 64, true}, {860, 212, false}, {212 + 40 + 719, 212, false},
                          {212 + 40 + 720, 212, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        FakeAppHost host;
        RecordingWindow window;
        app::DesktopApp app;
        UiHarness ui{c.width, 720};
        ui.draw = [&](app::gui::UiContext& ctx) { app::app_update(app, ctx, window, host); };
        ui.frame();
        const DrawnItem* nav = ui.find("navigation", "panel");
        ASSERT_NE(nav, nullptr);
        EXPECT_FLOAT_EQ(nav->rect.width(), c.nav);
        const bool both = ui.find("This computer") != nullptr && ui.find("Connect to a computer") != nullptr;
        EXPECT_EQ(both, c.both_cards);
        const DrawnItem* home = ui.find("Home", "nav");
        ASSERT_NE(home, nullptr);
        EXPECT_EQ(ui.find("Home", "label") != nullptr, c.nav == 212);
    }
}

TEST_F(AppFrame, NavigationBadgesAndClicks) {
    host.status_record.trusted = 3;
    app.access_key_text = "0123456789abcdef";
    app.notices->unseen = 1234;
    ui.frame();
    EXPECT_NE(ui.find("3", "label"), nullptr);
    EXPECT_NE(ui.find("1234", "label"), nullptr);
    ui.click("History", "nav");
    EXPECT_EQ(app.page, app::kHistoryPage);
    ui.frame();
    EXPECT_NE(ui.find("History", "label"), nullptr);
    // Without an access key there are four entries and Settings keeps index 4.
    app.access_key_text.clear();
    ui.frame();
    EXPECT_EQ(ui.find("Access keys", "nav"), nullptr);
    ui.click("Settings", "nav");
    EXPECT_EQ(app.page, app::kSettingsPage);
    host.status_record.trusted = 0;
    app.notices->unseen = 0;
    ui.frame();
    EXPECT_EQ(ui.find("0", "label"), nullptr);
}

TEST_F(AppFrame, InjectedInputIsKeptAwayFromTheWindow) {
    using namespace app::gui;
    const UiEvent click = ButtonEvent{{1, 1}, PointerButton::Primary, true, {}};
    const UiEvent wheel = WheelEvent{WheelUnit::Line, 0, 1};
    const UiEvent key = KeyEvent{Key::A, true, false, {}};
    const UiEvent text = TextEvent{"a"};
    const UiEvent paste = PasteEvent{"x"};
    const UiEvent move = PointerMovedEvent{{2, 2}};
    struct Case {
        std::size_t sessions;
        bool pointer;
        bool key;
        const char* viewing;  // session target while viewing; empty: not viewing
        std::vector<bool> kept;  // click, wheel, key, text, paste, move
    };
    host.status_record.id = "111222333";
    const Case cases[] = {
        {0, true, true, "", {true, true, true, true, true, true}},
        {1, false, false, "", {true, true, true, true, true, true}},
        {1, true, false, "", {false, false, true, true, true, true}},
        {1, false, true, "", {true, true, false, false, false, true}},
        {1, true, true, "10.0.0.5:33200", {false, false, false, false, false, true}},
        {1, true, true, "127.0.0.1:33200", {true, true, true, true, true, true}},
        {1, true, true, "localhost:33200", {true, true, true, true, true, true}},
        {1, true, true, "111 222 333", {true, true, true, true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.sessions << c.pointer << c.key << c.viewing);
        host.sessions = c.sessions;
        host.pointer_injected = c.pointer;
        host.key_injected = c.key;
        app.viewer_open = *c.viewing != '\0';
        app.session_target = c.viewing;
        std::vector<bool> kept;
        for (const UiEvent* e : {&click, &wheel, &key, &text, &paste, &move}) {
            kept.push_back(app::app_raw_input_hook(app, host, *e));
        }
        EXPECT_EQ(kept, c.kept);
    }
    app.viewer_open = false;
}

TEST_F(AppFrame, AFilteredClickNeverReachesTheToolkit) {
    app.page = app::kHomePage;
    ui.raw_input_filter = [&](const app::gui::UiEvent& e) { return app::app_raw_input_hook(app, host, e); };
    ui.frame();
    host.sessions = 1;
    host.pointer_injected = true;
    ui.click("History", "nav");
    EXPECT_EQ(app.page, app::kHomePage);
    host.pointer_injected = false;
    ui.click("History", "nav");
    EXPECT_EQ(app.page, app::kHistoryPage);
}

}  // namespace
}  // namespace qv::testing
