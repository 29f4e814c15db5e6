// The e-mail sign-in: the validity rules, every transition of its answer reducer, the requests it builds,
// and the card and welcome in the harness against a scripted relay service.
#include <gtest/gtest.h>

#include <imgui.h>

#include <thread>

#include "app/pages/sign_in.hpp"
#include "app/gui/look.hpp"
#include "app/pages/welcome_page.hpp"
#include "tests/support/scripted_relay_service.hpp"
#include "tests/support/ui_harness.hpp"

namespace qv::testing {
namespace {

using app::SignInStep;
using common::Json;

// The first three tests set fields of a SignInState by hand and check the validity predicates, the
// request JSON and the reducer, with no relay and nothing drawn. The fixture tests run the same
// state through drawn frames: each frame first polls for an answer, then draws the page, and
// whatever either reports is gathered in outcomes. A click starts a request held in the state, and
// settle() draws until it is gone. Replies are scripted before the click that needs them, and held
// back where the pending look is checked.
TEST(SignIn, Validity) {
    app::SignInState s;
    // Outer blanks do not count, and the check is loose: "a@bc" lacks the dot and "ab.c" lacks the
    // @, while ".@" has both, in whatever order, and passes.
    const std::pair<const char*, bool> addresses[] = {
        {"a@b.c", true}, {"  a@b.c  ", true}, {"a@bc", false}, {"ab.c", false}, {".@", true}, {"", false}};
    for (const auto& [text, ok] : addresses) {
        s.email = text;
        EXPECT_EQ(app::address_valid(s, false), ok) << text;
        // With the second argument true even a well-formed address is refused; this is what
        // disables the button while a request runs.
        EXPECT_FALSE(app::address_valid(s, true)) << text;
    }
    // Six digits are wanted once blanks and dashes are skipped: " 12-34-56 " counts as 123456,
    // while five or seven digits fail. The e-mail is empty by now, so a valid code does not depend
    // on it.
    const std::pair<const char*, bool> codes[] = {
        {"123456", true}, {"123 456", true}, {" 12-34-56 ", true}, {"12345", false}, {"1234567", false}, {"", false}};
    for (const auto& [text, ok] : codes) {
        s.code = text;
        EXPECT_EQ(app::code_valid(s, false), ok) << text;
        EXPECT_FALSE(app::code_valid(s, true)) << text;
    }
    // The length is taken after trimming and must reach 16: fifteen digits with a blank on either
    // side are 17 characters but still fail. Dashes count, so "QV-ABCDE-FGHIJ-K" has exactly 16.
    const std::pair<const char*, bool> keys[] = {
        {"123456789012345", false}, {" 123456789012345 ", false}, {"1234567890123456", true}, {"QV-ABCDE-FGHIJ-K", true}};
    for (const auto& [text, ok] : keys) {
        s.key = text;
        EXPECT_EQ(app::key_valid(s), ok) << text;
    }
}

TEST(SignIn, TheRequestsCarryTrimmedTextsAndThisComputer) {
    app::SignInState s;
    s.email = "  ann@example.org ";
    s.code = " 123 456 ";
    EXPECT_EQ(app::code_request(s), Json::parse(R"({"cmd":"code","email":"ann@example.org"})"));
    // Only the outer blanks go: " 123 456 " is sent as "123 456", inner space included, although
    // code_valid skips that space. The last argument becomes the "reset" member.
    EXPECT_EQ(app::verify_request(s, {"123456789", "office"}, true),
              Json::parse(R"({"cmd":"verify","email":"ann@example.org","code":"123 456","id":"123456789","name":"office","reset":true})"));
}

TEST(SignIn, EveryAnswerTransition) {
    struct Case {
        const char* what;
        SignInStep step;
        // Says which request the answer belongs to: {"ok":true} to a code request leads to
        // EnterCode, while an accepted verify must also bring a key.
        bool verifying;
        app::RelayAnswer answer;
        SignInStep after;
        std::optional<std::string> error;
        std::optional<std::string> use_key;
        // Stays 0 unless the key is full. Then a reported 4 is taken as it is, while a missing
        // count or -1 becomes 2.
        std::uint64_t computers;
        bool code_emptied;
    };
    // Wraps a parsed reply; the "failure" row puts a common::Error in the same type, for a request
    // that got no reply to read.
    auto j = [](const char* t) { return app::RelayAnswer(Json::parse(t)); };
    const Case cases[] = {
        {"code accepted", SignInStep::EnterEmail, false, j(R"({"ok":true})"), SignInStep::EnterCode, {}, {}, 0, true},
        {"code refused", SignInStep::EnterEmail, false, j(R"({"ok":false,"error":"slow down"})"), SignInStep::EnterEmail,
         "slow down", {}, 0, false},
        {"code refused bare", SignInStep::EnterCode, false, j(R"({"ok":false})"), SignInStep::EnterCode,
         "the server refused", {}, 0, false},
        {"failure", SignInStep::EnterCode, true, common::Error("this server does not offer free keys yet"),
         SignInStep::EnterCode, "this server does not offer free keys yet", {}, 0, false},
        {"verified", SignInStep::EnterCode, true, j(R"({"ok":true,"key":"K1"})"), SignInStep::SignedIn, {}, "K1", 0, false},
        {"verified without key", SignInStep::EnterCode, true, j(R"({"ok":true,"key":5})"), SignInStep::EnterCode, {}, {}, 0,
         false},
        {"full", SignInStep::EnterCode, true, j(R"({"ok":false,"full":true,"computers":4})"), SignInStep::KeyFull, {}, {},
         4, false},
        {"full from the address", SignInStep::EnterEmail, false, j(R"({"ok":false,"full":true})"), SignInStep::KeyFull, {},
         {}, 2, false},
        {"full with a bad count", SignInStep::EnterCode, true, j(R"({"ok":false,"full":true,"computers":-1})"),
         SignInStep::KeyFull, {}, {}, 2, false},
        {"reset verified", SignInStep::KeyFull, true, j(R"({"ok":true,"key":"K2"})"), SignInStep::SignedIn, {}, "K2", 0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh state and result for each row, so no error, count or outcome carries over from
        // the row before.
        app::SignInState s;
        s.step = c.step;
        s.verifying = c.verifying;
        // Filled in before each answer, so that an emptied code can be told from one that was
        // never there. Only the accepted code request empties it; a refusal keeps what the user
        // typed.
        s.code = "123456";
        app::WelcomeResult result;
        app::apply_sign_in_answer(s, c.answer, result);
        EXPECT_EQ(s.step, c.after);
        EXPECT_EQ(s.error, c.error);
        // Compared both ways, so a row without a key also fails if the reducer reports one, as for
        // "key":5, which is not a text.
        EXPECT_EQ(result.outcome == app::WelcomeOutcome::UseKey, c.use_key.has_value());
        if (c.use_key) EXPECT_EQ(result.key, *c.use_key);
        EXPECT_EQ(s.computers, c.computers);
        EXPECT_EQ(s.code.empty(), c.code_emptied);
        EXPECT_FALSE(s.request);
    }
}

class SignInCard : public ::testing::Test {
protected:
    // Connects the scripted relay to the page and sets what every frame draws. The lambda works on
    // the fixture's own members, so a test can change state between frames as if the user had
    // typed.
    void SetUp() override {
        services = ScriptedRelayService::services(relay, recorded);
        ui.draw = [this](app::gui::UiContext& c) {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(460, 800));
            ImGui::Begin("welcome");
            // Cleared in each frame; otherwise an outcome reported once would be added to outcomes
            // again by every later frame.
            result = {};
            // Polled before drawing, so an answer that has arrived shows in the same frame and the
            // buttons get the current pending flag.
            const bool pending = app::poll_sign_in(state, result);
            app::welcome_page(c, std::nullopt, state, pending, result, {"123456789", "office"}, services);
            if (result.outcome != app::WelcomeOutcome::Nothing) outcomes.push_back(result);
            ImGui::End();
        };
    }

    // Draws until the running request is answered, with up to 400 pauses of 5 ms, so about two
    // seconds plus the drawing time. A failed ASSERT here leaves only this helper, not the calling
    // test.
    void settle() {
        for (int i = 0; i < 400 && state.request; ++i) {
            ui.frame();
            if (state.request) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(state.request);
        // One more frame shows the settled state, and draws once even if no request was running at
        // the call.
        ui.frame();
    }

    // Shared with the services made in SetUp, so replies scripted here reach the page's requests.
    std::shared_ptr<ScriptedRelayService> relay = std::make_shared<ScriptedRelayService>();
    std::shared_ptr<ScriptedRelayService::Recorded> recorded = std::make_shared<ScriptedRelayService::Recorded>();
    app::PageServices services;
    app::SignInState state;
    app::WelcomeResult result;
    std::vector<app::WelcomeResult> outcomes;
    // Declared last and so destroyed first, before the members its draw function uses.
    UiHarness ui{460, 800};
};

TEST_F(SignInCard, FromAddressToCodeToKeyWithTheButtonsDisabledWhilePending) {
    state.email = "ann@example.org";
    ui.frame();
    // Holding the answer back keeps the request pending for sure while the disabled button is
    // checked; without it the reply could arrive before the next frame.
    relay->hold(true);
    relay->reply("code", R"({"ok":true})");
    ui.click("Continue", "button");
    ui.frame();
    EXPECT_FALSE(ui.find("Continue", "button")->enabled);
    relay->hold(false);
    settle();
    EXPECT_EQ(state.step, SignInStep::EnterCode);
    EXPECT_NE(ui.find("Enter the code we sent to ann@example.org", "label"), nullptr);
    // Disabled because the accepted request emptied the code, not because anything is pending.
    EXPECT_FALSE(ui.find("Confirm", "button")->enabled);
    // A valid code is put in first, so that Confirm can be disabled below only by the pending
    // request.
    state.code = "123 456";
    relay->hold(true);
    // No new reply is scripted: the one set for "code" above answers this request too.
    ui.click("Send a new code", "button");
    ui.frame();
    EXPECT_FALSE(ui.find("Send a new code", "button")->enabled);
    EXPECT_FALSE(ui.find("Confirm", "button")->enabled);
    relay->hold(false);
    settle();
    EXPECT_TRUE(state.code.empty());  // a new code empties the field
    state.code = "123 456";
    relay->reply("verify", R"({"ok":false,"full":true})");
    ui.click("Confirm", "button");
    settle();
    EXPECT_EQ(state.step, SignInStep::KeyFull);
    // The reply gave no count, so the card shows the fallback of 2.
    EXPECT_NE(ui.find("Your key is already used on 2 computers.", "label"), nullptr);
    EXPECT_EQ(ui.find("Skip for now", "button"), nullptr);
    relay->reply("verify", R"({"ok":true,"key":"K-NEW"})");
    ui.click("Use it on this computer", "button");
    settle();
    const auto sent = relay->sent();
    // Two code requests, then two verify requests, so indexes 2 and 3 are the plain verify and the
    // one that resets.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2]["reset"], false);
    EXPECT_EQ(sent[3]["reset"], true);
    EXPECT_EQ(sent[3]["name"], "office");
    // The full answer and the code requests reported nothing; only the key did.
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].key, "K-NEW");
    EXPECT_NE(ui.find("This computer can be reached from anywhere now.", "label"), nullptr);
    ui.click("Start", "button");
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[1].outcome, app::WelcomeOutcome::Finish);
}

TEST_F(SignInCard, TheWaysOutAndTheKeyEntry) {
    ui.frame();
    ui.click("I have an access key", "button");
    EXPECT_EQ(state.step, SignInStep::EnterKey);
    ui.frame();
    EXPECT_EQ(ui.find("I have an access key", "button"), nullptr);
    EXPECT_NE(ui.find("Skip for now", "button"), nullptr);
    state.key = " 123456789012345 ";
    ui.frame();
    // Fifteen characters once trimmed, one short of the least length.
    EXPECT_FALSE(ui.find("Save", "button")->enabled);
    state.key = " 1234567890123456 ";
    ui.click("Save", "button");
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].outcome, app::WelcomeOutcome::UseKey);
    // The key is handed over trimmed, although the field held blanks around it.
    EXPECT_EQ(outcomes[0].key, "1234567890123456");
    EXPECT_EQ(state.step, SignInStep::SignedIn);
    ui.frame();
    EXPECT_EQ(ui.find("Skip for now", "button"), nullptr);
    // Typing a key goes straight to SignedIn without asking the relay.
    EXPECT_TRUE(relay->sent().empty());

    // "Use another address" keeps both texts; "Back to email sign-in" returns to the address.
    state.step = SignInStep::EnterCode;
    state.email = "a@b.c";
    state.code = "12";
    // An old error is set so that leaving the step can be seen to clear it.
    state.error = "old";
    ui.frame();
    ui.click("Use another address", "button");
    EXPECT_EQ(state.step, SignInStep::EnterEmail);
    EXPECT_EQ(state.email, "a@b.c");
    EXPECT_EQ(state.code, "12");
    EXPECT_FALSE(state.error);
    state.step = SignInStep::EnterKey;
    ui.frame();
    ui.click("Back to email sign-in", "button");
    EXPECT_EQ(state.step, SignInStep::EnterEmail);
    ui.frame();
    ui.click("Skip for now", "button");
    // Only the last outcome is looked at, since the list still holds the UseKey from Save.
    EXPECT_EQ(outcomes.back().outcome, app::WelcomeOutcome::Finish);
}

TEST_F(SignInCard, AFailureShowsInRedAndTheStepStays) {
    state.email = "ann@example.org";
    relay->fail("code", "no server is set (Settings \u2192 Server)");
    ui.frame();
    ui.click("Continue", "button");
    // Here the request itself fails instead of being answered with "ok":false, yet its text
    // reaches the card in the same way.
    settle();
    EXPECT_EQ(state.step, SignInStep::EnterEmail);
    const auto* error = ui.find("no server is set (Settings \u2192 Server)", "label");
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->colour, app::gui::palette::red);
}

}  // namespace
}  // namespace qv::testing
