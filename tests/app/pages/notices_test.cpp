// The relay service's notices against a scripted service: the register-key test (rendezvous.json only), what
// a fetch keeps and replaces, a notice action's outcome and its fresh fetch before `busy` clears, "Mark all
// as read" without the server, and the pieces the rows and the "While you were away" dialog draw.
#include <gtest/gtest.h>

#include <imgui.h>

#include <thread>

#include "app/pages/notices.hpp"
#include "common/config.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/scripted_relay_service.hpp"
#include "tests/support/temp_home_fixture.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

using common::Json;

// Tests the shared notices state: what a fetch puts into it, what an action or marking as read
// changes, and what the drawing helpers make of the events. fetch() runs on the test's own thread,
// so its result can be read at once. Started actions, marking and the poller finish in the
// background, so those tests first wait for the relay's answer and then poll the state, which is
// stored a little later. The state is written under its mutex and read through copy().
constexpr const char* kKey = "0123456789abcdef";

class Notices : public TempHomeFixture {
protected:
    void SetUp() override {
        TempHomeFixture::SetUp();
        // Without a qualifying key a fetch sends nothing, so each test starts with one stored.
        store_key(kKey);
        services = ScriptedRelayService::services(relay, recorded);
    }

    // Saves a whole configuration each time, with the same server and fingerprint fields, so that
    // the cases differ in the key alone.
    static void store_key(const std::string& key) {
        common::RvConfig c;
        c.server = "127.0.0.1:1";
        c.fp = std::string(64, 'a');
        c.register_key = key;
        ASSERT_TRUE(common::save_relay_config(c));
    }

    void fetch() { app::fetch_notices(*state, services); }

    std::shared_ptr<ScriptedRelayService> relay = std::make_shared<ScriptedRelayService>();
    std::shared_ptr<ScriptedRelayService::Recorded> recorded = std::make_shared<ScriptedRelayService::Recorded>();
    app::PageServices services;
    std::shared_ptr<app::NoticesState> state = std::make_shared<app::NoticesState>();
};

TEST_F(Notices, OnlyAQualifyingStoredKeySendsAnythingAndOtherwiseTheStateIsCleared) {
    struct Case {
        const char* key;
        bool sends;
    };
    // The 16 digits may be in either case and have white space around them, and 20 digits pass as
    // well. 15 digits, or a "g" among 16, do not.
    const Case cases[] = {
        {"0123456789abcdef", true},       {"  0123456789ABCDEF  ", true}, {"0123456789abcde", false},
        {"0123456789abcdeg", false},      {"", false},                    {"0123456789abcdef0123", true},
    };
    relay->reply("events", R"({"ok":true,"events":[{"id":1}],"unseen":1})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        store_key(c.key);
        {
            // Leftovers from before, so that a replaced, a kept and a cleared field can be told
            // apart afterwards.
            std::lock_guard lock(state->mutex);
            state->events = {Json{{"id", 9}}};
            state->loaded = true;
            state->message = "earlier";
        }
        // The relay's record grows over the cases, so the count is compared with its value before
        // this fetch.
        const std::size_t before = relay->sent().size();
        fetch();
        const app::NoticesFields after = state->copy();
        EXPECT_EQ(relay->sent().size(), before + (c.sends ? 1 : 0));
        if (c.sends) {
            ASSERT_EQ(after.events.size(), 1u);
            EXPECT_EQ(after.events[0]["id"], 1);
            // A successful fetch leaves the message alone, so that an action's outcome outlives
            // the fetch that follows it.
            EXPECT_EQ(after.message, "earlier");
        } else {
            EXPECT_TRUE(after.events.empty());
            EXPECT_FALSE(after.loaded);
            EXPECT_FALSE(after.message);
        }
    }
    // The environment's key is not the account's: with only QV_REGISTER_KEY set nothing is sent.
    store_key("");
    ScopedEnv env("QV_REGISTER_KEY", kKey);
    const std::size_t before = relay->sent().size();
    fetch();
    EXPECT_EQ(relay->sent().size(), before);
}

TEST_F(Notices, AFetchReplacesTheListOnlyWhenTheServerSaysOk) {
    ComponentLog log("quorvane::notices");
    relay->reply("events", R"({"ok":true,"events":[{"id":3,"text":"a"},{"id":4}],"unseen":2,"mail":true,"signup":true})");
    fetch();
    app::NoticesFields first = state->copy();
    EXPECT_EQ(relay->sent().back(), Json::parse(R"({"cmd":"events"})"));
    EXPECT_EQ(first.events.size(), 2u);
    EXPECT_EQ(first.unseen, 2u);
    EXPECT_TRUE(first.mail && first.signup && first.loaded);

    // A refusal, a reply that is not an object and a failure keep what was there.
    relay->reply("events", R"({"ok":false,"error":"key unknown"})");
    fetch();
    relay->reply("events", R"([1,2])");
    fetch();
    relay->fail("events", "the server did not answer");
    fetch();
    // Still the two events of the first fetch, after three fetches that brought nothing usable.
    EXPECT_EQ(state->copy().events.size(), 2u);
    // A refusal's "error" is logged as JSON, hence the quotes. The array has no such member and
    // logs null, while a failed call logs its plain text.
    EXPECT_EQ(log.count("debug notices: \"key unknown\""), 1u);
    EXPECT_EQ(log.count("debug notices: null"), 1u);
    EXPECT_EQ(log.count("debug notices: the server did not answer"), 1u);

    // {"ok":true} alone: an empty list, nothing unseen, both flags off, loaded.
    relay->reply("events", R"({"ok":true})");
    fetch();
    const app::NoticesFields bare = state->copy();
    EXPECT_TRUE(bare.events.empty());
    EXPECT_EQ(bare.unseen, 0u);
    EXPECT_FALSE(bare.mail || bare.signup);
    EXPECT_TRUE(bare.loaded);

    // Mistyped members read as their defaults.
    relay->reply("events", R"({"ok":true,"events":{"id":1},"unseen":-3,"mail":"yes","signup":1})");
    fetch();
    const app::NoticesFields odd = state->copy();
    // An object is not taken for a list of one. Likewise -3 reads as 0, and "yes" and 1 do not
    // count as true.
    EXPECT_TRUE(odd.events.empty());
    EXPECT_EQ(odd.unseen, 0u);
    EXPECT_FALSE(odd.mail || odd.signup);
}

TEST_F(Notices, AnActionStoresItsOutcomeAndFetchesAgainBeforeBusyClears) {
    struct Case {
        const char* reply;
        std::optional<std::string> message;
    };
    const Case cases[] = {
        {R"({"ok":true})", std::nullopt},
        {R"({"ok":false})", "the server refused"},
        {R"({"ok":false,"error":"already blocked"})", "already blocked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        relay->reply("block", c.reply);
        relay->reply("events", R"({"ok":true,"events":[{"id":5,"done":"Blocked"}]})");
        const std::size_t before = relay->sent().size();
        // While the action's own command is held, the state is busy with no message.
        relay->hold(true);
        app::start_notice_command(Json{{"cmd", "block"}, {"event", 5}}, state, services);
        // The call returns while the relay still holds the command, so `busy` must have been set
        // before the background work began.
        EXPECT_TRUE(state->copy().busy);
        EXPECT_FALSE(state->copy().message);
        relay->hold(false);
        // One answer for the action and one for the fetch after it.
        ASSERT_TRUE(relay->wait_answered(before + 2));
        // `busy` clears only after the second answer has been stored, so this gives it up to about
        // 10 seconds.
        for (int i = 0; i < 2000 && state->copy().busy; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const app::NoticesFields after = state->copy();
        EXPECT_FALSE(after.busy);
        // Read after the second fetch, so the action's message has survived it.
        EXPECT_EQ(after.message, c.message);
        ASSERT_EQ(after.events.size(), 1u);
        EXPECT_EQ(after.events[0]["done"], "Blocked");
        const auto cmds = relay->sent_cmds();
        // The list is fetched again after a refused action too, and after the action, not before
        // it.
        EXPECT_EQ(std::vector<std::string>(cmds.end() - 2, cmds.end()), (std::vector<std::string>{"block", "events"}));
    }
    // A failure's text is the message; a later success clears it.
    relay->fail("more", "the server did not answer");
    // Called directly, this runs to its end on the test's thread, so the message can be read in
    // the next line without waiting.
    app::run_server_command(Json{{"cmd", "more"}, {"event", 1}}, state, services);
    EXPECT_EQ(state->copy().message, "the server did not answer");
    std::lock_guard lock(recorded->mutex);
    // At least one repaint for each of the four commands: three from the table and the failed one.
    EXPECT_GE(recorded->wakes, 4);
}

TEST_F(Notices, MarkAllAsReadWorksWithoutTheServerAndTellsItInTheBackground) {
    ComponentLog log("quorvane::notices");
    {
        std::lock_guard lock(state->mutex);
        // One event without "seen", one unread, one read, and a number that is no object and must
        // come through unchanged.
        state->events = {Json{{"id", 1}}, Json{{"id", 2}, {"seen", false}}, Json{{"id", 3}, {"seen", true}}, Json(7)};
        state->unseen = 3;
    }
    // The server's call is made to fail, to show that the local marking does not depend on it.
    relay->fail("events_seen", "connection refused");
    app::mark_notices_seen(state, services);
    const app::NoticesFields after = state->copy();
    EXPECT_EQ(after.unseen, 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(after.events[i]["seen"], true);
    EXPECT_EQ(after.events[3], Json(7));
    ASSERT_TRUE(relay->wait_answered(1));
    EXPECT_EQ(relay->sent().back(), Json::parse(R"({"cmd":"events_seen"})"));
    // The warning is written after the failed answer, on another thread, so the log may still be
    // empty here.
    for (int i = 0; i < 2000 && log.lines().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(log.count("warning could not mark the server's notices read: connection refused"), 1u);
}

TEST_F(Notices, ThePollerFetchesAtOnceAfterItsFirstWaitAndRepaints) {
    relay->reply("events", R"({"ok":true,"events":[{"id":1}]})");
    // No first wait and then an hour, so one fetch falls within the test. The thread is detached
    // because the poller would not end in time to be joined. std::thread copies its arguments, so
    // the poller keeps its own share of the state after the fixture is gone.
    std::thread(app::notices_poller_thread, state, services, std::chrono::milliseconds(0), std::chrono::hours(1)).detach();
    ASSERT_TRUE(relay->wait_answered(1));
    for (int i = 0; i < 2000 && !state->copy().loaded; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(state->copy().loaded);
}

TEST(NoticeView, MissingOrMistypedMembersReadAsEmptyZeroOrUnseen) {
    const app::NoticeView full = app::notice_view(Json::parse(
        R"({"id":12,"kind":"warning","text":"t","done":"d","time":"2026-01-02 03:04","seen":true,"action":"revoke","key":"k1"})"));
    EXPECT_EQ(full.id, 12u);
    EXPECT_TRUE(full.warning);
    EXPECT_FALSE(full.unseen);
    EXPECT_EQ(full.time_text, "2026-01-02 03:04 UTC");
    EXPECT_EQ(full.key, Json("k1"));
    // The id "12" is text, not a number, and reads as 0. "seen" counts only as the boolean true,
    // so "yes" leaves the notice unread.
    const app::NoticeView odd = app::notice_view(Json::parse(R"({"id":"12","kind":1,"text":5,"seen":"yes"})"));
    EXPECT_EQ(odd.id, 0u);
    EXPECT_FALSE(odd.warning);
    EXPECT_TRUE(odd.unseen);
    EXPECT_EQ(odd.text, "");
    EXPECT_TRUE(odd.key.is_null());
}

TEST(AwayNotices, TheChosenAreUnseenObjectsAboveTheShownMark) {
    const auto events = Json::parse(
        R"([{"id":3},{"id":5,"seen":true},{"id":6,"seen":false},7,{"id":-1},{"id":2.5},{"text":"no id"},{"id":9}])");
    // With the mark at 3, the id 3 itself is not above it and 5 is already seen. The bare 7, the
    // ids -1 and 2.5 and the entry without an id are passed over, which leaves 6 and 9 in their
    // order.
    const auto chosen = app::notices_after(std::vector<Json>(events.begin(), events.end()), 3);
    ASSERT_EQ(chosen.size(), 2u);
    EXPECT_EQ(chosen[0]["id"], 6);
    EXPECT_EQ(chosen[1]["id"], 9);
}

TEST(AwayNotices, TheDialogCountsAllSevenAndListsTheFirstFive) {
    std::vector<Json> chosen;
    for (int i = 1; i <= 7; ++i) {
        // The second one alone is a warning and should get the sign in front of its text.
        chosen.push_back(Json{{"id", i}, {"text", "notice " + std::to_string(i)}, {"kind", i == 2 ? "warning" : "info"}});
    }
    UiHarness ui;
    ui.draw = [&](app::gui::UiContext&) {
        ImGui::Begin("dialog");
        app::away_notices(chosen);
        ImGui::End();
    };
    ui.frame();
    EXPECT_NE(ui.find("While you were away", "label"), nullptr);
    // The count covers the two notices that the list leaves out.
    EXPECT_NE(ui.find("Your server has 7 new notice(s).", "label"), nullptr);
    EXPECT_NE(ui.find("notice 1", "label"), nullptr);
    EXPECT_NE(ui.find("\u26A0 notice 2", "label"), nullptr);
    EXPECT_NE(ui.find("notice 5", "label"), nullptr);
    EXPECT_EQ(ui.find("notice 6", "label"), nullptr);
    EXPECT_EQ(ui.find("notice 7", "label"), nullptr);
}

}  // namespace
}  // namespace qv::testing
