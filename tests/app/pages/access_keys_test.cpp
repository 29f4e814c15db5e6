// The Access keys page: its reply reducer, the new-key form's rules (e-mail shapes and lengths, numbers),
// the mailto link byte for byte, and the page in the harness against a scripted relay service: one armed
// deletion, a row command while busy dropped, notices that need two clicks, and a created key's mail,
// issued_keys.json and card.
#include <gtest/gtest.h>

#include <imgui.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "app/pages/access_keys.hpp"
#include "app/gui/build_info.hpp"
#include "app/pages/lists.hpp"
#include "app/recents/issued_keys.hpp"
#include "common/config.hpp"
#include "tests/support/scripted_relay_service.hpp"
#include "tests/support/temp_home_fixture.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

using common::Json;

// Tests the Access keys page on three levels: the reducer that applies a relay reply to the page's
// state, the form and link functions, which need no page, and the page itself drawn in a UI
// harness. In the harness a click starts a command, the scripted relay gives the reply set for
// that command's name, and settle() draws frames until the page has taken the answer in. Notices
// live in a state of their own behind a mutex and do not pass through `pending`, so their test
// waits for the relay's answers and for `busy` instead.
app::RelayAnswer reply(const char* json) { return Json::parse(json); }

TEST(KeysReply, OkRepliesReplaceTheListAndOthersOnlyTheMessage) {
    app::KeysPageState s;
    // An old entry and an old message, so that the two keys counted below prove a replacement and
    // not an addition.
    s.keys = {Json{{"id", "old"}}};
    s.message = "earlier";
    (void)app::apply_keys_answer(s, reply(R"({"ok":true,"keys":[{"id":"a"},{"id":"b"}]})"));
    EXPECT_EQ(s.keys.size(), 2u);
    EXPECT_TRUE(s.loaded);
    EXPECT_FALSE(s.message);

    struct Case {
        app::RelayAnswer answer;
        const char* message;
    };
    // Success needs "ok" to be the boolean true: the text "true" and a bare array are refusals.
    // The server's "error" is shown when it is a string; the number 5 gives the fixed text
    // instead.
    const Case failures[] = {
        {common::Error("no server is set (Settings -> Server)"), "no server is set (Settings -> Server)"},
        {reply(R"({"ok":false,"error":"no such key"})"), "no such key"},
        {reply(R"({"ok":false,"error":5})"), "the server refused"},
        {reply(R"({"ok":"true"})"), "the server refused"},
        {reply(R"([true])"), "the server refused"},
    };
    for (const Case& c : failures) {
        (void)app::apply_keys_answer(s, c.answer);
        EXPECT_EQ(s.message, std::optional<std::string>(c.message));
        // Still the two keys of the successful reply above: a failure changes the message and
        // leaves the list alone.
        EXPECT_EQ(s.keys.size(), 2u);
    }
    // A reply to "revoke", "restore" or "delete" without "keys" empties the list.
    (void)app::apply_keys_answer(s, reply(R"({"ok":true})"));
    EXPECT_TRUE(s.keys.empty());
    EXPECT_FALSE(s.message);
    EXPECT_FALSE(s.shown_key);
}

TEST(KeysReply, AnAddReplyRemembersTheKeyShowsItOnceAndClearsTheForm) {
    // Once with an address that needs trimming and once with none, which must give no mail link.
    for (const char* email : {"  ann@example.org ", ""}) {
        SCOPED_TRACE(email);
        app::KeysPageState s;
        s.name = " Ann ";
        s.email = email;
        s.computers = "3";
        s.days = "30";
        const app::KeysReplyEffects effects =
            app::apply_keys_answer(s, reply(R"({"ok":true,"key":"QV-KEY-1","id":"k1","keys":[{"id":"k1"}]})"));
        // The reducer reports the saving and the mail as effects for its caller. The page test
        // further down sees them carried out, as the file and the opened link.
        EXPECT_TRUE(effects.save_issued);
        const std::string trimmed = std::string(email).empty() ? "" : "ann@example.org";
        // Remembered under the reply's "id", with the form's texts trimmed: " Ann " is stored as
        // "Ann".
        EXPECT_EQ(s.issued.at("k1"), (app::IssuedKey{trimmed, "QV-KEY-1", "Ann"}));
        ASSERT_TRUE(s.shown_key);
        EXPECT_EQ(s.shown_key->email, trimmed);
        EXPECT_EQ(effects.mail_link.has_value(), !trimmed.empty());
        if (effects.mail_link) EXPECT_EQ(*effects.mail_link, app::mail_access_key("Ann", trimmed, "QV-KEY-1"));
        EXPECT_TRUE(s.name.empty() && s.email.empty() && s.computers.empty() && s.days.empty());
    }
}

TEST(KeysForm, NumbersAreEmptyOrSignedWholeNumbers) {
    using R = std::variant<std::monostate, std::int64_t, app::InvalidNumber>;
    // Blank text means no number and is not an error. The limits are those of std::int64_t:
    // 9223372036854775807 is accepted, while one more is invalid and does not wrap round.
    const std::pair<const char*, R> cases[] = {
        {"", std::monostate{}},      {"   ", std::monostate{}},        {" 7 ", std::int64_t{7}},
        {"+7", std::int64_t{7}},     {"-7", std::int64_t{-7}},         {"0", std::int64_t{0}},
        {"+", app::InvalidNumber{}}, {"-", app::InvalidNumber{}},      {"7x", app::InvalidNumber{}},
        {"1.5", app::InvalidNumber{}}, {"+-1", app::InvalidNumber{}},  {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", app::InvalidNumber{}},                 {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", app::InvalidNumber{}},                {"1 2", app::InvalidNumber{}},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        const R got = app::parse_optional_number(text);
        // Must stop the test on a mismatch, because std::get<1> below throws when the variant
        // holds another alternative. Index 1 is the number.
        ASSERT_EQ(got.index(), want.index());
        if (want.index() == 1) EXPECT_EQ(std::get<1>(got), std::get<1>(want));
    }
}

TEST(KeysForm, EmailShapesAndLengths) {
    // 254 less the 4 characters of "@b.c" leaves 250, so local + "@b.c" is exactly 254 long and
    // passes. One more "a" makes 255 and is refused.
    const std::string local(254 - std::string("@b.c").size(), 'a');
    // An empty address passes because the e-mail is optional. A dot before the @ does not count,
    // as "a.b@c" shows. "&" and "?" are refused; in a mailto link they separate the header fields.
    const std::pair<std::string, bool> cases[] = {
        {"a@b.c", true},          {"", true},
        {local + "@b.c", true},   {local + "a@b.c", false},
        {"@b.c", false},          {"a@bc", false},
        {"a.b@c", false},         {"a @b.c", false},
        {"a&x@b.c", false},       {"a@b.c?cc=x", false},
        {"a@b.c\x01", false},     {"a\t@b.c", false},
        {"a\u00A0@b.c", false},   {"a@@b.c", true},
    };
    for (const auto& [email, ok] : cases) EXPECT_EQ(app::key_email_acceptable(email), ok) << email;

    app::KeysPageState s;
    s.name = "Ann";
    s.email = " bad ";
    s.computers = "x";
    // Both the address and the number are bad here, and the address is reported first. Once it is
    // emptied, the number's message appears.
    EXPECT_EQ(std::get<std::string>(app::new_key_command(s)), "That does not look like an email address.");
    s.email = "";
    EXPECT_EQ(std::get<std::string>(app::new_key_command(s)), "Computers and days must be whole numbers (or empty).");
    s.computers = " 7 ";
    s.name = "  Office ";
    // The number is sent trimmed and as a JSON number, and the empty days field is sent as null.
    EXPECT_EQ(std::get<Json>(app::new_key_command(s)), Json::parse(R"({"cmd":"add","computers":7,"days":null,"name":"Office"})"));
}

TEST(KeysMail, TheMailtoLinkByteForByte) {
    // Letters and "-._~" stay as they are. Other text is encoded byte by byte, so the two UTF-8
    // bytes of one accented letter become two escapes.
    EXPECT_EQ(app::percent_encode("a b\nc-._~/@%\xC3\xA9"), "a%20b%0Ac-._~%2F%40%25%C3%A9");
    const std::string link = app::mail_access_key("Ann", " ann+x@example.org ", "QV-AB");
    const std::string body =
        "Hi Ann,\n\nhere is your Quorvane access key:\n\n    QV-AB\n\n1. Download Quorvane: " +
        std::string(app::product_page_address()) +
        "\n2. Open it, go to Settings > Server > Access key, paste the key and click \"Save and reconnect\".\n\nThe key "
        "is personal, please keep it to yourself.\n";
    // The address is trimmed and its "+" becomes %2B, yet its "@" stays plain, although
    // percent_encode alone would turn it into %40.
    EXPECT_EQ(link, "mailto:ann%2Bx@example.org?subject=Your%20Quorvane%20access%20key&body=" + app::percent_encode(body));
    // rfind with position 0 can match at the start alone, so this is a prefix test. Without an
    // address the link still opens a mail, with the recipient left blank.
    EXPECT_EQ(app::mail_access_key("Ann", "", "QV-AB").rfind("mailto:?subject=", 0), 0u);
}

// The page in the harness, with its notices record and a scripted relay service.
class KeysPage : public TempHomeFixture {
protected:
    void SetUp() override {
        // The base class goes first, so that the temporary home exists before the page's services
        // are made.
        TempHomeFixture::SetUp();
        services = ScriptedRelayService::services(relay, recorded);
        // Called for each frame. The window fills the harness's 1000 by 2000 area from its corner,
        // so that the rows fit and fixed click positions stay inside it.
        ui.draw = [this](app::gui::UiContext& c) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(1000, 2000));
            ImGui::Begin("page");
            app::access_keys_page(c, state, notices, services);
            ImGui::End();
        };
    }

    // Frames until the page is idle again (its command answered and taken).
    void settle() {
        // Frames have to be drawn while waiting, because the page takes the answer in as it draws.
        // The 400 rounds of 5 ms give the relay about 2 seconds. The extra frame at the end shows
        // the widgets for the new state.
        for (int i = 0; i < 400 && state.pending; ++i) {
            ui.frame();
            if (state.pending) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // An ASSERT in a helper leaves just the helper: the calling test goes on after the failure
        // is recorded.
        ASSERT_FALSE(state.pending);
        ui.frame();
    }

    void open_menu(int row) {
        const auto menus = ui.find_all("\u22EF", "button");
        // The rows' menu buttons share one label, so a row is chosen by its place in the list and
        // clicked by position. Row 0 needs at least one button, hence "greater than".
        ASSERT_GT(menus.size(), static_cast<std::size_t>(row));
        const auto r = menus[static_cast<std::size_t>(row)]->rect;
        ui.click_at((r.x0 + r.x1) / 2, (r.y0 + r.y1) / 2);
    }

    std::shared_ptr<ScriptedRelayService> relay = std::make_shared<ScriptedRelayService>();
    std::shared_ptr<ScriptedRelayService::Recorded> recorded = std::make_shared<ScriptedRelayService::Recorded>();
    app::PageServices services;
    app::KeysPageState state;
    std::shared_ptr<app::NoticesState> notices = std::make_shared<app::NoticesState>();
    // Declared last and so destroyed first, before the state, notices and services that its draw
    // function uses.
    UiHarness ui{1000, 2000};
};

TEST_F(KeysPage, OpeningListsTheKeysAndOnlyOneDeletionIsArmed) {
    relay->reply("list", R"({"ok":true,"keys":[{"id":"A","name":"Ann","status":"active","computers":1,"max_computers":3},
                                                {"id":"B","name":"Bob","status":"revoked"}]})");
    app::reload_issued_keys(state, services);
    settle();
    EXPECT_EQ(relay->sent_cmds(), std::vector<std::string>{"list"});
    ASSERT_NE(ui.find("Ann", "label"), nullptr);
    EXPECT_NE(ui.find("1 of 3 computers \u00B7 no expiry", "label"), nullptr);
    // Bob's entry has neither "computers" nor "max_computers": the count reads as 0 and no "of"
    // part is written.
    EXPECT_NE(ui.find("0 computer(s) \u00B7 no expiry", "label"), nullptr);

    open_menu(0);
    ui.click("Delete\u2026", "menu_item");
    // The first click just stores the key's id and relabels the item.
    EXPECT_EQ(state.delete_armed, std::optional<std::string>("A"));
    ui.frame();
    EXPECT_NE(ui.find("Delete for good", "menu_item"), nullptr);  // the menu stays open
    // The far corner of the window, well away from the menu.
    ui.click_at(995, 1995);  // closes the menu
    ui.frame();
    open_menu(1);
    EXPECT_NE(ui.find("Restore", "menu_item"), nullptr);
    EXPECT_EQ(ui.find("Revoke", "menu_item"), nullptr);
    ui.click("Delete\u2026", "menu_item");
    // The state holds a single armed id, so arming B takes A's place, and A would need its first
    // click again.
    EXPECT_EQ(state.delete_armed, std::optional<std::string>("B"));
    ui.frame();
    ui.click("Delete for good", "menu_item");
    EXPECT_FALSE(state.delete_armed);
    relay->reply("delete", R"({"ok":true,"keys":[]})");
    settle();
    EXPECT_EQ(relay->sent().back(), Json::parse(R"({"cmd":"delete","id":"B"})"));
    EXPECT_NE(ui.find("No keys yet.", "label"), nullptr);
}

TEST_F(KeysPage, ARowCommandWhileAnotherRunsIsDropped) {
    relay->reply("list", R"({"ok":true,"keys":[{"id":"A","name":"Ann","status":"active"}]})");
    app::reload_issued_keys(state, services);
    settle();
    // Holds the reply back, so that the page is still busy when the row's menu is used.
    relay->hold(true);
    ASSERT_TRUE(app::start_keys_command(state, services, Json{{"cmd", "list"}}));
    ui.frame();
    EXPECT_EQ(ui.find("Refresh", "button"), nullptr);  // busy: no Refresh
    open_menu(0);
    ui.click("Revoke", "menu_item");
    relay->hold(false);
    settle();
    // A queued "revoke" would have been sent by now. The two entries are the reload and the held
    // command.
    EXPECT_EQ(relay->sent_cmds(), (std::vector<std::string>{"list", "list"}));
    ui.click("Refresh", "button");
    settle();
    // The page takes commands again once it is idle, so the drop above came from the busy state.
    EXPECT_EQ(relay->sent_cmds().size(), 3u);
}

TEST_F(KeysPage, ACreatedKeyWithAnEmailOpensOneMailWritesTheFileAndShowsTheCard) {
    relay->reply("add", R"({"ok":true,"key":"QV-SECRET-KEY","id":"k7","keys":[{"id":"k7","name":"Ann","status":"active"}]})");
    state.name = "Ann";
    state.email = "ann@example.org";
    state.days = " 30 ";
    // Draws the form with the new texts before the click, since the button is disabled while the
    // name is blank.
    ui.frame();
    ui.click("Create key", "button");
    settle();
    // The address is not part of the command: it is used for the mail and for issued_keys.json.
    // The blank computers field goes out as null, and " 30 " as the number 30.
    EXPECT_EQ(relay->sent().back(), Json::parse(R"({"cmd":"add","computers":null,"days":30,"name":"Ann"})"));
    {
        // The block frees the recorder's mutex before the page is used again, as opening another
        // link would need it.
        std::lock_guard lock(recorded->mutex);
        EXPECT_EQ(recorded->opened, std::vector<std::string>{app::mail_access_key("Ann", "ann@example.org", "QV-SECRET-KEY")});
    }
    EXPECT_NE(ui.find("Key for Ann", "label"), nullptr);
    EXPECT_NE(ui.find("An email to ann@example.org was opened in your email program; check it and press Send.", "label"),
              nullptr);
    const std::optional<std::string> file = read_raw("issued_keys.json");
    ASSERT_TRUE(file);
    // The key's text must not be readable in the file, yet load_issued_keys gives it back.
    EXPECT_EQ(file->find("QV-SECRET-KEY"), std::string::npos);
    EXPECT_EQ(app::load_issued_keys().at("k7"), (app::IssuedKey{"ann@example.org", "QV-SECRET-KEY", "Ann"}));
    // The remembered key row offers Copy; the card's Copy and Done.
    ui.click("Done", "button");
    EXPECT_FALSE(state.shown_key);
    // Redraws without the card, so that the Copy found next is the row's button and not the
    // card's.
    ui.frame();
    ui.click("Copy", "button");
    EXPECT_EQ(ui.clipboard, std::optional<std::string>("QV-SECRET-KEY"));

    // Without an e-mail, no mail and no e-mail line.
    relay->reply("add", R"({"ok":true,"key":"QV-TWO","id":"k8"})");
    state.name = "Bob";
    ui.frame();
    ui.click("Create key", "button");
    settle();
    std::lock_guard lock(recorded->mutex);
    // Still Ann's mail from above; Bob's key added none.
    EXPECT_EQ(recorded->opened.size(), 1u);
    EXPECT_TRUE(ui.find_all("An email to", "label").empty());
}

TEST_F(KeysPage, AFormErrorSendsNothingAndKeepsTheTexts) {
    state.name = "Ann";
    state.email = "ann@example";
    ui.frame();
    ui.click("Create key", "button");
    // Draws the message that the click has put into the state.
    ui.frame();
    EXPECT_TRUE(relay->sent().empty());
    EXPECT_NE(ui.find("That does not look like an email address.", "label"), nullptr);
    // The form is cleared by a successful reply alone, so the user can correct the address in
    // place.
    EXPECT_EQ(state.email, "ann@example");
    // White space counts as no name, which disables the button.
    state.name = "  ";
    ui.frame();
    EXPECT_FALSE(ui.find("Create key", "button")->enabled);
}

TEST_F(KeysPage, BlockAndRevokeNoticesNeedTwoClicksAndMoreOne) {
    common::RvConfig config;
    // Notices are fetched only with a qualifying key stored, and the "events" command expected
    // after an action depends on that.
    config.register_key = "0123456789abcdef";
    ASSERT_TRUE(common::save_relay_config(config));
    {
        std::lock_guard lock(notices->mutex);
        notices->loaded = true;
        notices->signup = true;
        notices->unseen = 1;
        notices->events = {Json::parse(R"({"id":1,"text":"ann got a key","action":"more"})"),
                           Json::parse(R"({"id":2,"text":"odd address","kind":"warning","action":"block"})"),
                           Json::parse(R"({"id":3,"text":"busy key","action":"revoke","key":"K3"})"),
                           Json::parse(R"({"id":4,"text":"done one","action":"block","done":"Blocked","seen":true})")};
    }
    relay->reply("events", R"({"ok":true,"events":[]})");
    relay->reply("block", R"({"ok":true})");
    relay->reply("revoke", R"({"ok":true})");
    relay->reply("more", R"({"ok":true})");
    ui.frame();
    EXPECT_NE(ui.find("Blocked", "label"), nullptr);
    EXPECT_NE(ui.find("People can get a free key by email in the app (2 computers, 1 year). Email notices are off on the "
                      "server (QV_OWNER_EMAIL).", "label"),
              nullptr);
    // Notice 4 has the action "block" too, but its "done" text is shown in place of a button, so
    // notice 2 has the single one.
    EXPECT_EQ(ui.find_all("Block this address for 30 days", "button").size(), 1u);
    EXPECT_NE(ui.find("warning", "chip"), nullptr);

    ui.click("Block this address for 30 days", "button");
    // The first click stores the notice's id and sends nothing.
    EXPECT_EQ(state.armed_notice, std::optional<std::uint64_t>(2));
    EXPECT_TRUE(relay->sent().empty());
    ui.frame();
    // The confirming button and Cancel take the first button's place while the notice is armed.
    EXPECT_EQ(ui.find("Block this address for 30 days", "button"), nullptr);
    ui.click("Cancel", "button");
    EXPECT_FALSE(state.armed_notice);
    ui.frame();
    EXPECT_NE(ui.find("Block this address for 30 days", "button"), nullptr);
    ui.frame();
    ui.click("Revoke this key", "button");
    ui.frame();
    ui.click("Click again to confirm", "button");
    // Two answers: the revoke itself and the fetch of the list that follows it.
    ASSERT_TRUE(relay->wait_answered(2));
    // "id" comes from the notice's "key" member and "event" from its own id, 3.
    EXPECT_EQ(relay->sent()[0], Json::parse(R"({"cmd":"revoke","id":"K3","event":3})"));
    EXPECT_EQ(relay->sent()[1], Json::parse(R"({"cmd":"events"})"));
    // The relay can have answered before the fetch is stored. Waiting for `busy` to clear keeps
    // the late result from replacing the events set below.
    for (int i = 0; i < 2000 && notices->copy().busy; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        std::lock_guard lock(notices->mutex);
        notices->events = {Json::parse(R"({"id":1,"text":"ann got a key","action":"more"})")};
    }
    ui.frame();
    // This one is sent by its first click, without arming.
    ui.click("Allow 25 more today", "button");
    ASSERT_TRUE(relay->wait_answered(3));
    EXPECT_EQ(relay->sent()[2], Json::parse(R"({"cmd":"more","event":1})"));
}

TEST_F(KeysPage, OnlyTheFirstTwentyNoticesAreShownAndMarkAllMarksThemAll) {
    {
        std::lock_guard lock(notices->mutex);
        notices->loaded = true;
        notices->unseen = 25;
        // None of the events has "seen", so they count as unread.
        for (int i = 1; i <= 25; ++i) notices->events.push_back(Json{{"id", i}, {"text", "n" + std::to_string(i)}});
    }
    relay->reply("events_seen", R"({"ok":true})");
    ui.frame();
    EXPECT_NE(ui.find("n20", "label"), nullptr);
    EXPECT_EQ(ui.find("n21", "label"), nullptr);
    ui.click("Mark all as read", "button");
    const app::NoticesFields after = notices->copy();
    EXPECT_EQ(after.unseen, 0u);
    // Checked straight after the click, without waiting for the relay: the marking is local, and
    // it reaches the five notices that were not drawn as well.
    EXPECT_TRUE(std::all_of(after.events.begin(), after.events.end(), [](const Json& e) { return e["seen"] == true; }));
    ui.frame();
    EXPECT_EQ(ui.find("Mark all as read", "button"), nullptr);
}

}  // namespace
}  // namespace qv::testing
