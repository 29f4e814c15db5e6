// The window's side of the host's questions: listing with the seconds left, expiry, answers and what the
// approval asker makes of them, and the desktop notification that a question waits.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/hosting/questions.hpp"
#include "host/approval/operator.hpp"
#include "host/lib/computer.hpp"
#include "host/status/status.hpp"
#include "tests/support/fake_platform.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/test_process.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The process's status board replaced by one that keeps the printed lines.
class PrintedLines {
public:
    // Swaps the process-wide board for one whose lines land in lines_ and keeps the board that
    // stood there before, so that the destructor can put it back.
    PrintedLines()
        : board_(std::make_shared<host::StatusBoard>([this](std::string_view line) {
              // Lines are printed from the asker's thread while the test reads them from its own.
              std::lock_guard lock(mutex_);
              lines_.emplace_back(line);
          })),
          replaced_(host::install_status_board(board_)) {}
    ~PrintedLines() { host::install_status_board(replaced_); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    // The order of the members matters: mutex_ and lines_ must exist before a board that writes to
    // them is installed, and replaced_ is filled by installing board_.
    std::shared_ptr<host::StatusBoard> board_;
    std::shared_ptr<host::StatusBoard> replaced_;
};

// Waits for the one question that an asker on another thread posts.
std::uint64_t posted_id(host::PendingQueue& queue) {
    std::vector<app::PendingRequestView> listed;
    // The lambda lists and tests in one go, so the list that ended the wait is the one read below.
    // After 30 s without a question the test is marked as failed and the caller goes on with id 0.
    EXPECT_TRUE(wait_until([&] { return !(listed = app::pending_requests(queue)).empty(); }, 30s));
    return listed.empty() ? 0 : listed.front().id;
}

TEST(HostingQuestions, ListShowsSecondsLeftAndDropsExpiredQuestions) {
    // A clock moved by hand: the lambda given to the queue refers to this variable, so it has to
    // outlive the queue, and the lock lets the asker's thread read it while the test sets it.
    Clock::time_point now = Clock::now();
    std::mutex clock_mutex;
    auto clock = [&] {
        std::lock_guard lock(clock_mutex);
        return now;
    };
    auto set_now = [&](Clock::time_point t) {
        std::lock_guard lock(clock_mutex);
        now = t;
    };
    const Clock::time_point start = now;
    host::PendingQueue queue(clock);
    EXPECT_TRUE(app::pending_requests(queue, start).empty());

    // ask() blocks until an answer or the expiry, so it needs a thread of its own. The future is
    // declared after the queue and so waits for the asker while the queue still exists.
    auto asked = std::async(std::launch::async, [&] {
        return queue.ask(host::SwitchSidesRequest{"Ann"}, host::kSwitchSidesQuestionSeconds);
    });
    ASSERT_TRUE(wait_until([&] { return !queue.list().empty(); }, 30s));
    // Seconds left are rounded down: after 500 ms, 59.5 s are left and 59 is shown; one nanosecond
    // before the end 0 is shown, yet the question is still listed.
    const std::pair<std::chrono::nanoseconds, std::uint64_t> steps[] = {
        {0s, 60}, {500ms, 59}, {59s, 1}, {59'999'999'999ns, 0}};
    for (const auto& [after, left] : steps) {
        // The queue's own clock and the time handed to the listing are moved together, so that
        // both judge the question at the same moment.
        set_now(start + after);
        const auto listed = app::pending_requests(queue, start + after);
        ASSERT_EQ(listed.size(), 1u);
        EXPECT_EQ(listed[0].seconds_left, left) << after.count();
        EXPECT_EQ(std::get<host::SwitchSidesRequest>(listed[0].question).label, "Ann");
    }
    // The id has to be read before the clock reaches 60 s, as the question can no longer be listed
    // from then on.
    const std::uint64_t id = app::pending_requests(queue, start)[0].id;
    // The end itself counts as expired: at exactly 60 s the question is gone, one nanosecond
    // earlier it was there.
    set_now(start + 60s);
    EXPECT_TRUE(app::pending_requests(queue, start + 60s).empty());
    EXPECT_EQ(asked.get(), std::nullopt) << "the asker of an expired question gets no answer";
    // asked.get() has returned by now, so this answer comes after the asker gave up and must be
    // refused.
    EXPECT_FALSE(app::answer_pending_request(queue, id, 2, 1));
}

TEST(HostingQuestions, SecondAnswerIsIgnored) {
    host::PendingQueue queue;
    auto asked = std::async(std::launch::async, [&] {
        return queue.ask(host::ShowScreenRequest{"Ann", "Left screen"}, host::kScreenQuestionSeconds);
    });
    const std::uint64_t id = posted_id(queue);
    EXPECT_TRUE(app::answer_pending_request(queue, id, 3, 1));
    // A different value from the first answer, so that an overwrite would show in what the asker
    // gets. It must be refused whether or not the asker has woken up yet.
    EXPECT_FALSE(app::answer_pending_request(queue, id, 3, 0));
    EXPECT_EQ(asked.get(), (host::PendingAnswer{host::AnswerKind::Screens, 1}));
    EXPECT_TRUE(app::pending_requests(queue).empty());
}

// One answer as the window sends it, as a bare kind and value, with the decision and the single
// event line it must lead to.
struct ApprovalCase {
    const char* name;
    bool known_device;
    bool can_block;
    std::uint8_t kind;
    std::uint8_t value;
    host::ApprovalDecision decision;
    const char* line;
};

TEST(HostingQuestions, ApprovalAnswersBecomeDecisionsAndEventLines) {
    using D = host::ApprovalDecision;
    // An answer that was not on offer falls back to the nearest weaker one: trusting a device
    // already known is a plain allow, blocking without can_block is a plain denial. A wrong kind
    // (4) or a value past the last decision (5) is a denial too, never an allow.
    const ApprovalCase cases[] = {
        {"allow", false, true, 0, 2, D::AllowOnce, "Ann: allowed"},
        {"always allow", false, true, 0, 3, D::Trust, "Ann: allowed and trusted (no password next time)"},
        {"always allow for a trusted device", true, true, 0, 3, D::AllowOnce, "Ann: allowed"},
        {"own device for a trusted device", true, true, 0, 4, D::AllowOnce, "Ann: allowed"},
        {"block", false, true, 0, 1, D::Block, "Ann: denied and blocked"},
        {"block where none is offered", false, false, 0, 1, D::Deny, "Ann: denied"},
        {"deny", false, true, 0, 0, D::Deny, "Ann: denied"},
        {"answer of another kind", false, true, 4, 1, D::Deny, "Ann: denied"},
        {"value above the decisions", false, true, 0, 5, D::Deny, "Ann: denied"},
    };
    ScopedEnv auto_accept("QUORVANE_AUTO_ACCEPT", nullptr);
    for (const ApprovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new board and queue for each case, so that no line or question carries over. Declared
        // first, the board is restored last, after the asker has finished.
        PrintedLines printed;
        auto queue = std::make_shared<host::PendingQueue>();
        auto op = host::make_window_operator(queue);
        auto decided = std::async(std::launch::async, [&] {
            return op->ask_connection_approval(host::ApprovalQuestion{"Ann", "", c.known_device, c.can_block});
        });
        const std::uint64_t id = posted_id(*queue);
        const auto listed = app::pending_requests(*queue);
        ASSERT_EQ(listed.size(), 1u);
        const auto& asked = std::get<host::ApprovalRequest>(listed[0].question).question;
        EXPECT_EQ(asked.known_device, c.known_device);
        EXPECT_EQ(asked.can_block, c.can_block);
        // The queue takes even the answers of the wrong kind or value; it is the asker that turns
        // them into a denial.
        EXPECT_TRUE(app::answer_pending_request(*queue, id, c.kind, c.value));
        EXPECT_EQ(decided.get(), c.decision);
        // Read only after decided.get(), when the asker has returned and its line is printed.
        // Comparing the whole list also rules out a second line.
        EXPECT_EQ(printed.lines(), std::vector<std::string>{c.line});
    }
}

TEST(HostingQuestions, WaitingQuestionIsAnnouncedThroughNotifySend) {
    ScopedEnv auto_accept("QUORVANE_AUTO_ACCEPT", nullptr);
    PrintedLines printed;
    RecordingPrograms programs;
    app::install_desktop_notifications(programs);
    auto queue = std::make_shared<host::PendingQueue>();
    auto op = host::make_window_operator(queue);
    auto decided = std::async(std::launch::async, [&] {
        // A name that starts like an option and holds a tag, quotes and an ampersand. The text
        // expected below has lost the quotes and has the other signs escaped, and known_device
        // adds the "(trusted)" after the name.
        return op->ask_connection_approval(host::ApprovalQuestion{"--icon=x <a href='y'>Ann</a> & co", "", true, false});
    });
    const std::uint64_t id = posted_id(*queue);
    EXPECT_TRUE(app::answer_pending_request(*queue, id, 0, 0));
    EXPECT_EQ(decided.get(), host::ApprovalDecision::Deny);
    // The notifier is process-wide and was set up with the local programs, so it is taken out
    // before that object goes.
    host::install_desktop_notifier({});

    // The host takes quotes out of the texts; the notifier keeps the name an argument and its markup text.
    const std::vector<std::vector<std::string>> expected = {
        {"notify-send", "--app-name=Quorvane", "--", "Quorvane",
         "--icon=x &lt;a href=y&gt;Ann&lt;/a&gt; &amp; co (trusted) wants to connect to this computer. Open Quorvane "
         "to answer."}};
    EXPECT_EQ(programs.starts(), expected);
    EXPECT_TRUE(programs.runs().empty()) << "nothing waits for the notification";

    // Without notify-send on the computer nothing is shown and the question is asked all the same.
    programs.missing = {"notify-send"};
    app::notify_desktop(programs, "Quorvane", "text");
    // The failed start is recorded as well: one from the question above and one from this call.
    EXPECT_EQ(programs.starts().size(), 2u);
}

}  // namespace
}  // namespace qv::testing
