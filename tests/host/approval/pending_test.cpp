// The queue of questions to the desktop app: ids, listing order, answers by id, expired questions,
// and how each asker reads an answer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "tests/support/admit_fixture.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

using namespace std::chrono_literals;

// Each test has its own queue, on the real clock until fake_clock_ is set; from then on time moves
// only when now_ is changed.
class PendingTest : public AdmitFixture {
protected:
    // Askers run in other threads, so tests wait for the change count before they list or answer.
    // Withdrawals raise the count too, not just postings.
    void wait_for_postings(std::uint64_t n) {
        while (queue_->change_count() < n) std::this_thread::sleep_for(1ms);
    }
    std::optional<PendingAnswer> ask_app_user(PendingQuestion request, std::uint32_t seconds) {
        return queue_->ask(std::move(request), seconds);
    }
    std::vector<PendingView> pending_requests() { return queue_->list(); }
    bool answer_pending_request(std::uint64_t id, PendingAnswer answer) { return queue_->answer(id, answer); }

    // The queue may read the clock from an asker's thread while the test changes it, so both
    // values are atomic. They are declared before queue_, whose clock function uses them, and are
    // therefore made before it and destroyed after it.
    std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::now()};
    std::atomic<bool> fake_clock_{false};
    std::unique_ptr<PendingQueue> queue_ =
        std::make_unique<PendingQueue>([this] { return fake_clock_ ? now_.load() : std::chrono::steady_clock::now(); });
};

TEST_F(PendingTest, QuestionsAreListedInPostingOrderAndAnsweredById) {
    auto first = std::async(std::launch::async, [this] { return ask_app_user(SwitchSidesRequest{"Ann"}, 60); });
    // Without this wait the two threads could post in either order; with it Ann's question gets id
    // 1 and Bob's id 2.
    wait_for_postings(1);
    auto second = std::async(std::launch::async, [this] {
        return ask_app_user(ShowScreenRequest{"Bob", "Screen 2"}, 30);
    });
    wait_for_postings(2);

    auto listed = pending_requests();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, 1u);
    EXPECT_EQ(listed[1].id, 2u);
    EXPECT_EQ(std::get<SwitchSidesRequest>(listed[0].request).label, "Ann");
    EXPECT_EQ(std::get<ShowScreenRequest>(listed[1].request).title, "Screen 2");

    // The later question is answered first, and with the wrong kind. The queue hands over any
    // answer to an open id; judging its kind is left to the asker.
    EXPECT_TRUE(answer_pending_request(2, PendingAnswer{AnswerKind::SwitchSides, 1}));
    auto answer = second.get();
    ASSERT_TRUE(answer);
    // An answer of another kind refuses a screen question.
    EXPECT_FALSE(granted(answer, AnswerKind::Screens));
    // The first answer has already closed question 2, so even one of the right kind comes too
    // late.
    EXPECT_FALSE(answer_pending_request(2, PendingAnswer{AnswerKind::Screens, 1}));

    EXPECT_TRUE(answer_pending_request(1, PendingAnswer{AnswerKind::SwitchSides, 1}));
    EXPECT_TRUE(granted(first.get(), AnswerKind::SwitchSides));
    EXPECT_TRUE(pending_requests().empty());
}

TEST_F(PendingTest, ListingDropsExpiredQuestionsWhichEndsTheirWait) {
    // The fake clock is on before the question is posted, so its 60 s are counted from now_.
    fake_clock_ = true;
    auto asker = std::async(std::launch::async, [this] {
        return ask_app_user(FileAccessRequest{"Ann", "/srv/in"}, 60);
    });
    wait_for_postings(1);
    ASSERT_EQ(pending_requests().size(), 1u);
    // Exactly 60 s on is already expired: the limit itself no longer belongs to the allowed time.
    now_ = now_.load() + 60s;
    // Moving the fake clock wakes nobody. The listing removes the question, and that ends the
    // wait.
    EXPECT_TRUE(pending_requests().empty());
    EXPECT_EQ(asker.get(), std::nullopt);
}

TEST_F(PendingTest, AnAskerThatGaveUpLeavesNothingBehind) {
    // The cap shortens the real wait, so an asker with 60 s gives up after 10 ms.
    queue_->set_wait_cap(10ms);
    EXPECT_EQ(ask_app_user(SwitchSidesRequest{"Ann"}, 60), std::nullopt);
    EXPECT_TRUE(pending_requests().empty());
    // Id 1 was given out but is gone from the queue, so a late answer finds no question.
    EXPECT_FALSE(answer_pending_request(1, PendingAnswer{AnswerKind::SwitchSides, 1}));
}

TEST_F(PendingTest, QuestionOfAnAskerThatLeftIsWithdrawnAndItsAnswerReachesNobody) {
    Asker gone;
    gone.leave();
    EXPECT_EQ(queue_->ask(SwitchSidesRequest{"Ann"}, 60, gone), std::nullopt);
    EXPECT_EQ(queue_->change_count(), 0u) << "never posted";

    Asker ann;
    auto first = std::async(std::launch::async, [&] { return queue_->ask(FileAccessRequest{"Ann", "/srv/in"}, 60, ann); });
    wait_for_postings(1);
    auto second = std::async(std::launch::async, [this] { return ask_app_user(SwitchSidesRequest{"Bob"}, 60); });
    wait_for_postings(2);
    // The id is noted while the question is still listed, so that an answer to it can be tried
    // after the withdrawal.
    const std::uint64_t ann_id = pending_requests().at(0).id;
    ann.leave();
    EXPECT_EQ(first.get(), std::nullopt);
    // Two postings and one withdrawal make 3.
    EXPECT_EQ(queue_->change_count(), 3u) << "the withdrawal is the app's cue to look again";
    const auto listed = pending_requests();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(std::get<SwitchSidesRequest>(listed[0].request).label, "Bob");
    EXPECT_FALSE(answer_pending_request(ann_id, PendingAnswer{AnswerKind::FileAccess, 1}));
    EXPECT_TRUE(answer_pending_request(listed[0].id, PendingAnswer{AnswerKind::SwitchSides, 1}));
    EXPECT_TRUE(granted(second.get(), AnswerKind::SwitchSides));
}

TEST_F(PendingTest, ClosingEndsEveryWaitAndRefusesLaterQuestions) {
    auto asker = std::async(std::launch::async, [this] { return ask_app_user(SwitchSidesRequest{"Ann"}, 60); });
    wait_for_postings(1);
    queue_->close();
    EXPECT_EQ(asker.get(), std::nullopt);
    EXPECT_TRUE(pending_requests().empty());
    // No wait cap is set, so this call would last up to 60 s if the closed queue still accepted
    // questions.
    EXPECT_EQ(ask_app_user(SwitchSidesRequest{"Ann"}, 60), std::nullopt);
}

TEST(PendingAnswers, HowAskersReadThem) {
    // Only the value 1 with the expected kind grants; 0, 2 and a missing answer all refuse.
    EXPECT_TRUE(granted(PendingAnswer{AnswerKind::FileAccess, 1}, AnswerKind::FileAccess));
    EXPECT_FALSE(granted(PendingAnswer{AnswerKind::FileAccess, 0}, AnswerKind::FileAccess));
    EXPECT_FALSE(granted(PendingAnswer{AnswerKind::FileAccess, 2}, AnswerKind::FileAccess));
    EXPECT_FALSE(granted(std::nullopt, AnswerKind::FileAccess));

    // For a new viewer 4 means the operator's own device. With the first flag set there is nothing
    // left to trust, so 3 shrinks to AllowOnce.
    EXPECT_EQ(approval_from_answer(PendingAnswer{AnswerKind::Approval, 4}, false, true), ApprovalDecision::Mine);
    EXPECT_EQ(approval_from_answer(PendingAnswer{AnswerKind::Approval, 3}, true, true), ApprovalDecision::AllowOnce);
    EXPECT_EQ(approval_from_answer(PendingAnswer{AnswerKind::Approval, 1}, true, true), ApprovalDecision::Block);
    // With the right kind a 2 would allow; the kind is checked first.
    EXPECT_EQ(approval_from_answer(PendingAnswer{AnswerKind::Screens, 2}, false, true), ApprovalDecision::Deny);
    EXPECT_EQ(approval_from_answer(std::nullopt, false, true), ApprovalDecision::Deny);
}

TEST(PendingAnswers, BlockIsRefusedWhereTheQuestionOfferedNoBlocking) {
    // "b" when can_block is false: Deny.
    EXPECT_EQ(approval_from_answer(PendingAnswer{AnswerKind::Approval, 1}, false, false), ApprovalDecision::Deny);
    EXPECT_EQ(approval_from_answer(PendingAnswer{AnswerKind::Approval, 1}, true, false), ApprovalDecision::Deny);
    // The missing right to block affects only answer 1; allowing works as before.
    EXPECT_EQ(approval_from_answer(PendingAnswer{AnswerKind::Approval, 2}, false, false), ApprovalDecision::AllowOnce);
}

}  // namespace
}  // namespace qv::testing
