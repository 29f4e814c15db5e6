// The operator's terminal questions answered through a pipe that stands in for standard input: the
// answers, the defaults on time-out and without input, auto-accept, and the desktop app's queue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <thread>

#include "tests/support/admit_fixture.hpp"
#include "host/approval/operator.hpp"
#include "tests/support/scripted_operator.hpp"
#include "tests/support/test_process.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

using namespace std::chrono_literals;

// Gives the host state a console that reads from the scripted operator and writes where the test
// can read it back.
class ConsolePromptTest : public AdmitFixture {
protected:
    void SetUp() override {
        // The operator starts before its console options are taken, and they are stored before the
        // base set-up, because the state takes its options when it is made; a later change needs
        // restart_state.
        operator_.start();
        state_options_.console = operator_.console_options();
        AdmitFixture::SetUp();
    }

    void TearDown() override {
        operator_.stop();
        AdmitFixture::TearDown();
    }

    void type(const std::string& line) { operator_.type(line); }
    void close_input() { operator_.close_input(); }
    void answer_with(std::vector<std::string> answers) { operator_.answer_with(std::move(answers)); }
    std::string console() { return operator_.console(); }

    ScriptedOperator operator_;
};

// Both flags differ between the two questions: the new viewer can be trusted or marked as the
// operator's own, while the known device has neither choice and so turns those answers into Deny.
const ApprovalQuestion kNewViewer{"Ann", "Quorvane app \u00B7 local network \u00B7 10.0.0.2", false, true};
const ApprovalQuestion kKnownDevice{"Bob", "", true, false};

TEST_F(ConsolePromptTest, ConnectionQuestionIsPrintedWithTheBellAndItsChoices) {
    // Blanks around the answer and its case do not matter: this line is read as "a".
    answer_with({"  A  \n"});
    EXPECT_EQ(ask_connection_approval(kNewViewer), ApprovalDecision::AllowOnce);
    EXPECT_EQ(console(),
              "\a*** Connection request: Ann (Quorvane app \u00B7 local network \u00B7 10.0.0.2)\n"
              "*** A = allow once / T = trust (no password next time, still asked) / M = my own device (never asked) "
              "/ N = deny / B = block  (30 s, default: deny)\n");
    EXPECT_EQ(lines().back(), "Ann (Quorvane app \u00B7 local network \u00B7 10.0.0.2): allowed");

    // Bob has an empty source, so the printed question ends after the name, without parentheses.
    answer_with({"y\n"});
    EXPECT_EQ(ask_connection_approval(kKnownDevice), ApprovalDecision::AllowOnce);
    EXPECT_NE(
        console().find("\a*** Trusted device: Bob\n*** A = allow / N = deny / B = block  (30 s, default: deny)\n"),
        std::string::npos);
}

TEST_F(ConsolePromptTest, AnswersMapToDecisions) {
    // A null outcome means that only the decision is checked, not the line that reports it.
    struct Case {
        const char* typed;
        const ApprovalQuestion* question;
        ApprovalDecision expected;
        const char* outcome;
    };
    // Whatever is not a known word for the question is a refusal, so "ok" and an empty line both
    // give Deny. The last row shows that a carriage return before the line feed is stripped as
    // well.
    const Case cases[] = {
        {"T\n", &kNewViewer, ApprovalDecision::Trust, "allowed and trusted (no password next time)"},
        {"trust\n", &kNewViewer, ApprovalDecision::Trust, nullptr},
        {"Mine\n", &kNewViewer, ApprovalDecision::Mine, "allowed as your own device"},
        {"m\n", &kNewViewer, ApprovalDecision::Mine, nullptr},
        {"b\n", &kNewViewer, ApprovalDecision::Block, "denied and blocked"},
        {"BLOCK\n", &kNewViewer, ApprovalDecision::Block, nullptr},
        {"BLOC\u212A\n", &kNewViewer, ApprovalDecision::Block, nullptr},  // KELVIN SIGN lower-cases to k
        {"yes\n", &kNewViewer, ApprovalDecision::AllowOnce, nullptr},
        {"allow\n", &kNewViewer, ApprovalDecision::AllowOnce, nullptr},
        {"n\n", &kNewViewer, ApprovalDecision::Deny, "denied"},
        {"\n", &kNewViewer, ApprovalDecision::Deny, nullptr},
        {"ok\n", &kNewViewer, ApprovalDecision::Deny, nullptr},
        {"T\n", &kKnownDevice, ApprovalDecision::Deny, nullptr},
        {"m\n", &kKnownDevice, ApprovalDecision::Deny, nullptr},
        {"b\n", &kKnownDevice, ApprovalDecision::Deny, nullptr},
        {"a\r\n", &kKnownDevice, ApprovalDecision::AllowOnce, nullptr},
    };
    for (const auto& c : cases) {
        // The answer is scripted before the call, because the question blocks this thread until it
        // is answered or times out.
        answer_with({c.typed});
        EXPECT_EQ(ask_connection_approval(*c.question), c.expected) << c.typed;
        // Rows with an outcome all use kNewViewer, so the expected line can be built from its
        // label and source.
        if (c.outcome) {
            EXPECT_EQ(lines().back(), kNewViewer.label + " (" + kNewViewer.source + "): " + c.outcome);
        }
    }
}

TEST_F(ConsolePromptTest, LineTypedBeforeTheQuestionIsIgnored) {
    // Once this question is finished none is open, so the next typed line belongs to no question.
    answer_with({"n\n"});
    EXPECT_EQ(ask_connection_approval(kNewViewer), ApprovalDecision::Deny);
    // An "a" would allow the viewer if it counted. The loop below waits until the console holds
    // the line; without it the line could arrive after the next question was printed and pass as a
    // proper answer.
    type("a\n");
    while (state_->console->lines_waiting() == 0) std::this_thread::sleep_for(1ms);
    // Deny shows that the older "a" was thrown away and that the fresh "n" was the one read.
    answer_with({"n\n"});
    EXPECT_EQ(ask_connection_approval(kNewViewer), ApprovalDecision::Deny);
}

TEST_F(ConsolePromptTest, TimeOutIsTreatedAsNo) {
    // The cap cuts the 30 s and 120 s waits to 20 ms. The state made in SetUp still has the old
    // options, hence the restart.
    state_options_.console.wait_cap = 20ms;
    restart_state();
    EXPECT_EQ(ask_connection_approval(kNewViewer), ApprovalDecision::Deny);
    EXPECT_NE(console().find("\n*** timed out: treated as NO\n"), std::string::npos);
    EXPECT_EQ(lines().back(), "Ann (Quorvane app \u00B7 local network \u00B7 10.0.0.2): denied");
    // The certificate question falls back to no in the same way, so an unanswered question never
    // leads to trust.
    EXPECT_FALSE(ask_trust_relay_certificate("relay.example:33202", "ab:cd"));
}

TEST_F(ConsolePromptTest, WithoutTerminalInputEveryQuestionGivesItsDefaultAtOnce) {
    // With the pipe closed no answer can come, so each question gives its default at once instead
    // of using up its 30 s or 120 s.
    close_input();
    const std::string no_input =
        "*** no terminal input: cannot ask (use the desktop app, trusted devices or QUORVANE_AUTO_ACCEPT=1)\n";
    EXPECT_EQ(ask_connection_approval(kNewViewer), ApprovalDecision::Deny);
    EXPECT_FALSE(ask_trust_relay_certificate("relay.example:33202", "ab:cd"));
    const std::string out = console();
    std::size_t count = 0;
    // The search resumes one character after each hit, so every printed notice is counted once.
    for (auto at = out.find(no_input); at != std::string::npos; at = out.find(no_input, at + 1)) ++count;
    EXPECT_EQ(count, 2u);  // once per question
}

TEST_F(ConsolePromptTest, QuestionsWaitForEachOther) {
    // Neither question gets its answer before the other has finished: the second is printed only after
    // the first was answered.
    answer_with({"a\n", "n\n"});
    // Two threads add to this, so it is atomic. Which of them gets the "a" is left open; only the
    // sum is fixed, one allowed and one denied.
    std::atomic<int> allowed{0};
    std::thread other([&] { allowed += ask_connection_approval(kNewViewer) == ApprovalDecision::AllowOnce; });
    allowed += ask_connection_approval(kNewViewer) == ApprovalDecision::AllowOnce;
    other.join();
    EXPECT_EQ(allowed.load(), 1);
    const std::string out = console();
    // Each printed question rings the bell once, so two bells mean that both were really asked.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\a'), 2);
}

// A question whose viewer left is withdrawn at once: never printed when it had not been yet, else ended with
// its line; the question waiting behind it is printed then and the next answer reaches it.
TEST_F(ConsolePromptTest, QuestionOfAViewerThatLeftIsWithdrawn) {
    // This viewer leaves before the question is put, so the call returns a refusal without
    // touching the terminal; only the log tells of it.
    Asker gone;
    gone.leave();
    EXPECT_FALSE(ask_file_access_console("Ann", nullptr, &gone));
    EXPECT_EQ(console(), "") << "never printed";
    EXPECT_EQ(lines().back(), "Ann: question withdrawn (the viewer has left)");

    answer_with({"", "a\n"});  // nothing for the first question; "a" once the second is printed
    Asker ann;
    // Both results start as the opposite of what is expected, true here and Deny below, so a
    // thread that never stored its result would fail the test.
    std::atomic<bool> files_allowed{true};
    std::thread files([&] { files_allowed = ask_file_access_console("Ann", nullptr, &ann); });
    // The first question must be on the terminal before its viewer leaves; otherwise it could be
    // withdrawn unprinted and there would be no withdrawal line to find.
    ASSERT_TRUE(wait_until([&] { return console().find("wants to use the folders") != std::string::npos; },
                           std::chrono::seconds(60)));
    std::atomic<ApprovalDecision> decision{ApprovalDecision::Deny};
    std::thread connection([&] { decision = ask_connection_approval(kNewViewer); });
    // It does not matter whether the connection question is already waiting at this point: it can
    // be printed only after the file question has ended.
    ann.leave();
    files.join();
    connection.join();
    EXPECT_FALSE(files_allowed.load());
    EXPECT_EQ(decision.load(), ApprovalDecision::AllowOnce) << console();
    const std::string out = console();
    const auto withdrawn = out.find("*** withdrawn: the viewer has left\n");
    ASSERT_NE(withdrawn, std::string::npos) << out;
    // Comparing positions proves the order: the first question is closed with its line before the
    // second appears.
    EXPECT_LT(withdrawn, out.find("*** Connection request")) << out;
    EXPECT_EQ(out.find("timed out"), std::string::npos) << out;
}

TEST_F(ConsolePromptTest, AutoAcceptNeedsExactlyOne) {
    setenv("QUORVANE_AUTO_ACCEPT", "1", 1);
    // Auto-accept decides before anything is asked, so no answer is scripted and the console stays
    // empty.
    EXPECT_EQ(ask_connection_approval(kNewViewer), ApprovalDecision::AllowOnce);
    EXPECT_EQ(
        lines().back(),
        "Ann (Quorvane app \u00B7 local network \u00B7 10.0.0.2): accepted automatically (QUORVANE_AUTO_ACCEPT=1)");
    EXPECT_EQ(console(), "");

    // The value is compared as it stands, without trimming: a leading space switches auto-accept
    // off and the typed "n" decides.
    setenv("QUORVANE_AUTO_ACCEPT", " 1", 1);
    answer_with({"n\n"});
    EXPECT_EQ(ask_connection_approval(kNewViewer), ApprovalDecision::Deny);
}

TEST_F(ConsolePromptTest, CertificateQuestion) {
    // Case is ignored here too, but only a yes gives trust; "ok" below is read as a no.
    answer_with({"YES\n"});
    EXPECT_TRUE(ask_trust_relay_certificate("relay.example:33202", "ab:cd"));
    EXPECT_EQ(console(),
              "\a*** First connection to server relay.example:33202\n*** Certificate fingerprint: ab:cd\n"
              "*** Does it match the fingerprint printed at the end of the VPS setup? Trust and remember it? "
              "(y/n, 120 s)\n");
    answer_with({"ok\n"});
    EXPECT_FALSE(ask_trust_relay_certificate("relay.example:33202", "ab:cd"));
    // Auto-accept does not cover certificates.
    setenv("QUORVANE_AUTO_ACCEPT", "1", 1);
    // If auto-accept applied here, the result would be true and this "n" would go unread.
    answer_with({"n\n"});
    EXPECT_FALSE(ask_trust_relay_certificate("relay.example:33202", "ab:cd"));
}

TEST_F(ConsolePromptTest, InvalidUtf8EndsTheInput) {
    // These two bytes cannot occur in UTF-8. The line is not taken as a wrong answer but as the
    // end of input, so the question reports that there is no terminal, as with a closed pipe.
    type("\xff\xfe\n");
    EXPECT_EQ(ask_connection_approval(kNewViewer), ApprovalDecision::Deny);
    EXPECT_NE(console().find("*** no terminal input"), std::string::npos);
}

// The desktop app answers in its window instead.
TEST_F(ConsolePromptTest, InTheDesktopAppTheQueueIsAsked) {
    // The window operator posts its questions to this shared queue, and the test plays the app by
    // listing and answering them there.
    auto queue = std::make_shared<PendingQueue>();
    auto window = make_window_operator(queue);
    auto pending_requests = [&] { return queue->list(); };
    auto answer_pending_request = [&](std::uint64_t id, PendingAnswer a) { return queue->answer(id, a); };
    struct Case {
        ApprovalQuestion question;
        PendingAnswer answer;
        ApprovalDecision expected;
    };
    // The same number can mean different things: 3 trusts a new viewer, whereas a known device
    // gets a plain AllowOnce even for 4. An unknown number such as 9, or an answer of another
    // kind, denies.
    const Case cases[] = {
        {kNewViewer, {AnswerKind::Approval, 3}, ApprovalDecision::Trust},
        {kKnownDevice, {AnswerKind::Approval, 4}, ApprovalDecision::AllowOnce},
        {kNewViewer, {AnswerKind::Approval, 1}, ApprovalDecision::Block},
        {kKnownDevice, {AnswerKind::Approval, 1}, ApprovalDecision::Deny},  // blocking was not offered
        {kNewViewer, {AnswerKind::SwitchSides, 1}, ApprovalDecision::Deny},
        {kNewViewer, {AnswerKind::Approval, 9}, ApprovalDecision::Deny},
    };
    for (const auto& c : cases) {
        // The question blocks its caller until it is answered, so the app's side needs a thread of
        // its own, which polls until the question has been posted.
        std::thread app([&] {
            for (;;) {
                auto pending = pending_requests();
                if (!pending.empty()) {
                    // Only one question is open in each round, so the first entry is the right
                    // one.
                    auto* req = std::get_if<ApprovalRequest>(&pending[0].request);
                    ASSERT_NE(req, nullptr);
                    EXPECT_EQ(req->question, c.question);
                    // True means that the queue took the answer, even where its kind or number
                    // will be read as Deny.
                    EXPECT_TRUE(answer_pending_request(pending[0].id, c.answer));
                    return;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
        EXPECT_EQ(window->ask_connection_approval(c.question), c.expected);
        app.join();
    }
    EXPECT_EQ(console(), "");
    EXPECT_TRUE(pending_requests().empty());
}

}  // namespace
}  // namespace qv::testing
