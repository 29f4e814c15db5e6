// Questions from the host to the desktop app's user: a queue of pending questions, each with its
// deadline and a private answer channel. The asking thread blocks until the answer or the deadline; the
// app lists the queue every frame and answers a question by its id. In the console host nobody answers,
// so every question ends at its deadline as a refusal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "host/approval/admission.hpp"
#include "host/approval/asker.hpp"

namespace qv::host {

struct ApprovalRequest {
    ApprovalQuestion question;
};
struct RelayCertificateRequest {
    std::string server;
    std::string fingerprint;
};
struct SwitchSidesRequest {
    std::string label;
};
struct ShowScreenRequest {
    std::string label;
    std::string title;
};
struct ShareScreensRequest {
    std::string label;
    std::uint64_t listed = 0;
    std::uint64_t listed_and_unshared = 0;
};
struct FileAccessRequest {
    std::string label;
    std::string shared_folder;
};

// The kinds in tag order 0 to 5.
using PendingQuestion = std::variant<ApprovalRequest, RelayCertificateRequest, SwitchSidesRequest, ShowScreenRequest,
                                     ShareScreensRequest, FileAccessRequest>;

enum class AnswerKind : std::uint8_t {
    Approval = 0,
    RelayCertificate = 1,
    SwitchSides = 2,
    Screens = 3,
    FileAccess = 4
};

struct PendingAnswer {
    AnswerKind kind = AnswerKind::Approval;
    std::uint8_t value = 0;
    friend bool operator==(const PendingAnswer&, const PendingAnswer&) = default;
};

// A pending question as the app sees it: a copy without its answer channel.
struct PendingView {
    PendingQuestion request;
    std::chrono::steady_clock::time_point deadline;
    std::uint64_t id = 0;
};

inline constexpr std::uint32_t kApprovalQuestionSeconds = 30;
inline constexpr std::uint32_t kRelayCertificateQuestionSeconds = 300;
inline constexpr std::uint32_t kSwitchSidesQuestionSeconds = 60;
inline constexpr std::uint32_t kScreenQuestionSeconds = 30;
inline constexpr std::uint32_t kFileAccessQuestionSeconds = 60;

// One queue of questions and the answers to them. The window-queue operator posts into it and the
// desktop app's window lists and answers it; a console host keeps one that nobody answers.
class PendingQueue {
public:
    using Clock = std::chrono::steady_clock;

    // `clock` gives the monotonic time of deadlines and listings (empty: the steady clock); `wait_cap`
    // cuts how long an asker actually waits (empty: the full time limit).
    explicit PendingQueue(std::function<Clock::time_point()> clock = {},
                          std::optional<std::chrono::milliseconds> wait_cap = std::nullopt);
    ~PendingQueue();
    PendingQueue(const PendingQueue&) = delete;
    PendingQueue& operator=(const PendingQueue&) = delete;

    // Posts the question and blocks until it is answered (the answer), its deadline passes, the app
    // drops it or the queue is closed (none). The question is out of the queue when this returns.
    std::optional<PendingAnswer> ask(PendingQuestion request, std::uint32_t seconds);
    // The same for `asker`: once it has left, the question is withdrawn from the queue at once (none), and is
    // not posted at all when it already has. An answer by the withdrawn question's id then reaches nobody.
    std::optional<PendingAnswer> ask(PendingQuestion request, std::uint32_t seconds, const Asker& asker);

    // The app's side. Listing first drops every question whose deadline has passed.
    std::vector<PendingView> list();
    // Removes the question and sends the answer; false when it is no longer pending.
    bool answer(std::uint64_t id, PendingAnswer answer);
    // Grows after every posting and every withdrawal: the app's cue to look again.
    std::uint64_t change_count() const;

    // Cuts how long askers that post from now on actually wait (empty: the full time limits).
    void set_wait_cap(std::optional<std::chrono::milliseconds> cap);

    // The host is stopping: every waiting asker gets no answer now, and later questions none at once.
    void close();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// How the askers read an answer.
bool granted(const std::optional<PendingAnswer>& answer, AnswerKind kind);
// Answer kind 0 carries the decision; anything else is Deny. A known device answered Trust or Mine is
// let in once; Block where the question offered no blocking is Deny.
ApprovalDecision approval_from_answer(const std::optional<PendingAnswer>& answer, bool known_device, bool can_block);

}  // namespace qv::host
