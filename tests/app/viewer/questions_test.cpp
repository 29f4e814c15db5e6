// The two questions of the viewer window (relay certificate, switching sides) and the switch request.
#include "tests/support/viewer_frame_fixture.hpp"

#include <regex>

#include "app/net/host_seams.hpp"
#include "app/viewer/questions.hpp"

namespace qv::testing {
namespace {

using Strings = std::vector<std::string>;

// Adds nothing to ViewerFrame; the name groups the tests. Most of them set fields in state() as
// the session would, draw frames through h, click by visible text, then compare app, state() and
// sent(). Reading sent() also empties it, so each comparison covers just what was sent since the
// previous one.
class Questions : public ViewerFrame {};

TEST_F(Questions, TrustQuestionShowsTheServerAndTheLastAnswerWins) {
    state()->trust_question = app::TrustQuestion{"relay.example.net:33202", "AB:CD:EF:01"};
    h.frames(2);
    ASSERT_NE(h.find("First connection to this server"), nullptr);
    EXPECT_NE(h.find("Server: relay.example.net:33202"), nullptr);
    EXPECT_NE(h.find("AB:CD:EF:01"), nullptr);
    EXPECT_NE(h.find("\U0001F512", "badge"), nullptr);
    EXPECT_EQ(state()->trust_answer, app::TrustAnswer::None);

    // Neither Escape nor a click beside the question answers or closes it.
    h.key(app::gui::Key::Escape, true);
    h.frame();
    h.key(app::gui::Key::Escape, false);
    // A point near the lower left corner of the window, well away from the question, stands for a
    // click beside it.
    h.click_at(3, 790);
    h.frame();
    ASSERT_NE(h.find("First connection to this server"), nullptr);
    EXPECT_EQ(state()->trust_answer, app::TrustAnswer::None);

    h.click("Cancel");
    EXPECT_EQ(state()->trust_answer, app::TrustAnswer::Cancel) << "cancel is an answer, not none";
    h.click("Trust and connect");
    EXPECT_EQ(state()->trust_answer, app::TrustAnswer::Trust);
    // Going from Trust back to Cancel shows that a later click overwrites the answer. The first
    // answer is not final while the question is still on screen.
    h.click("Cancel");
    EXPECT_EQ(state()->trust_answer, app::TrustAnswer::Cancel);
    EXPECT_TRUE(sent().empty());
    // It stays until the relay connection takes the answer and removes the question.
    state()->trust_question.reset();
    h.frames(2);
    EXPECT_EQ(h.find("First connection to this server"), nullptr);
}

TEST_F(Questions, SwitchSidesNoAnswersAndCloses) {
    // The name appears twice in the sentence checked below, once for who asks and once for whose
    // view closes.
    app.session_lan_name = "Office PC";
    state()->switch_requested = true;
    h.frames(2);
    ASSERT_TRUE(app.switch_question_open);
    EXPECT_NE(h.find("Switch sides?"), nullptr);
    EXPECT_NE(h.find("Office PC asks to control this computer instead. Your view of Office PC closes."), nullptr);
    h.click("No");
    EXPECT_FALSE(app.switch_question_open);
    EXPECT_EQ(sent(), Strings{R"(json {"t":"switch_no"})"});
    // This flag marks a request made from this side. Refusing the other side's request must leave
    // it unset.
    EXPECT_FALSE(app.switch_requested);
    h.frame();
    EXPECT_EQ(h.find("Switch sides?"), nullptr);
}

TEST_F(Questions, AllowWhileThisComputerIsOfflineOnlyShowsTheToast) {
    state()->switch_requested = true;
    h.frames(2);
    h.click("Allow");
    // Allow closes the question even though the switch can't go ahead; the toast is what tells the
    // user why nothing followed.
    EXPECT_FALSE(app.switch_question_open);
    EXPECT_EQ(app.toast, "This computer is not online, so the other side can't connect to it");
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(app.switch_requested);
}

TEST_F(Questions, SwitchRequestSendsTheIdAOneTimeTokenAndTheName) {
    struct Case {
        app::HostStatusView status;
        bool sent;
    };
    // A request needs both an ID and the online flag: the first case lacks the ID, the second is
    // offline, and the third has both and is sent.
    const Case cases[] = {
        {{"desk", "", true}, false},
        {{"desk", "123456789", false}, false},
        {{"desk", "123456789", true}, true},
    };
    for (const Case& c : cases) {
        // The cases share one app, so the flag and toast of a refused case would otherwise still
        // be there when the third case expects no toast.
        app.switch_requested = false;
        app.toast.reset();
        std::vector<std::string> labels;
        // The callback records each label before it issues a token. An empty list therefore proves
        // that a refused request never got as far as creating a token.
        app::request_switch_sides(app, true, c.status, [&](std::string_view label) {
            labels.emplace_back(label);
            return app::issue_switch_token(label);
        });
        const Strings out = sent();
        EXPECT_EQ(app.switch_requested, c.sent) << c.status.computer_id;
        if (!c.sent) {
            EXPECT_TRUE(out.empty());
            EXPECT_TRUE(labels.empty());
            EXPECT_EQ(app.toast, "This computer is not online, so the other side can't connect to it");
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        // The pattern must match the whole message, with its keys in alphabetical order. The token
        // is random, so just its form is checked: 64 lowercase hex digits.
        EXPECT_TRUE(std::regex_match(out[0], std::regex(R"(json \{"id":"123456789","name":"desk","reply":true,)"
                                                        R"("t":"switch","token":"[0-9a-f]{64}"\})")))
            << out[0];
        // The token is labelled with the address of the current session plus a note on its origin,
        // and it is issued exactly once.
        EXPECT_EQ(labels, Strings{"10.0.0.5:33200 (switched sides)"});
        EXPECT_FALSE(app.toast);
    }
}

}  // namespace
}  // namespace qv::testing
