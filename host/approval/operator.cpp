/*
 * Provides the two ways of asking the person at the computer: by typed answers in the terminal, or
 * through a PendingQueue that a window answers. In both, the overloads without an asker pass a
 * fresh Asker to the full versions, which block until an answer, the deadline, a withdrawal or
 * close(). Connection and file-access questions also honour automatic acceptance and print status
 * lines; the others return only the result.
 */
#include "host/approval/operator.hpp"

#include <atomic>
#include <string>

#include "common/env.hpp"
#include "common/text.hpp"
#include "host/approval/console_prompt.hpp"
#include "host/files/files.hpp"
#include "host/lib/computer.hpp"
#include "host/status/status.hpp"

namespace qv::host {
namespace {

// Splits the questions by where they can be answered: connection, file access and certificate go
// to the current Console, the rest into a queue. Terminal questions get a pointer to `closed_`, so
// the operator must outlive any call still running.
class ConsoleOperator final : public Operator {
public:
    explicit ConsoleOperator(std::shared_ptr<PendingQueue> unanswered) : unanswered_(std::move(unanswered)) {}

    ApprovalDecision ask_connection_approval(const ApprovalQuestion& question) override {
        // A new Asker counts as present and nobody else holds a copy to mark it as left, so this
        // question cannot be withdrawn. The temporary lives until the call returns.
        return ask_connection_approval(question, Asker{});
    }
    bool ask_file_access(std::string_view who) override { return ask_file_access(who, Asker{}); }
    bool ask_trust_relay_certificate(std::string_view server, std::string_view fingerprint) override {
        // The `host::` prefix is needed: inside the class the plain name finds the member
        // functions and hides the free function.
        return host::ask_trust_relay_certificate(server, fingerprint, &closed_);
    }
    bool ask_switch_sides(std::string_view who) override { return ask_switch_sides(who, Asker{}); }
    bool ask_show_screen(std::string_view who, std::string_view title) override {
        return ask_show_screen(who, title, Asker{});
    }
    bool ask_share_screens(std::string_view who, std::uint64_t listed, std::uint64_t listed_and_unshared) override {
        return ask_share_screens(who, listed, listed_and_unshared, Asker{});
    }

    ApprovalDecision ask_connection_approval(const ApprovalQuestion& question, const Asker& asker) override {
        return host::ask_connection_approval(question, &closed_, &asker);
    }
    bool ask_file_access(std::string_view who, const Asker& asker) override {
        return ask_file_access_console(who, &closed_, &asker);
    }
    bool ask_switch_sides(std::string_view who, const Asker& asker) override {
        // Waits in the queue without a terminal prompt or notification. The name is copied into
        // the request, so the queue does not depend on the caller's view staying valid.
        return granted(unanswered_->ask(SwitchSidesRequest{std::string(who)}, kSwitchSidesQuestionSeconds, asker),
                       AnswerKind::SwitchSides);
    }
    bool ask_show_screen(std::string_view who, std::string_view title, const Asker& asker) override {
        return granted(
            unanswered_->ask(ShowScreenRequest{std::string(who), std::string(title)}, kScreenQuestionSeconds, asker),
            AnswerKind::Screens);
    }
    bool ask_share_screens(std::string_view who, std::uint64_t listed, std::uint64_t listed_and_unshared,
                           const Asker& asker) override {
        return granted(unanswered_->ask(ShareScreensRequest{std::string(who), listed, listed_and_unshared},
                                        kScreenQuestionSeconds, asker),
                       AnswerKind::Screens);
    }
    // The flag must be set before the wake-up, which makes the waiting question read it again. In
    // the other order the question could see false, go back to sleep and stay until its deadline.
    // The queue is closed separately because its waiters do not look at `closed_`.
    void close() override {
        closed_.store(true);
        wake_console_questions();
        unanswered_->close();
    }

private:
    // Not reset once set: a later terminal question sees it before printing anything and returns
    // without an answer.
    std::atomic<bool> closed_{false};
    // Only the desktop app's window answers these; in the console they end at their deadlines.
    std::shared_ptr<PendingQueue> unanswered_;
};

// Sends every question that needs an answer through one queue and blocks the calling thread there.
// It needs no closed flag of its own, as closing the queue covers all its questions.
class WindowOperator final : public Operator {
public:
    explicit WindowOperator(std::shared_ptr<PendingQueue> queue) : queue_(std::move(queue)) {}

    ApprovalDecision ask_connection_approval(const ApprovalQuestion& q) override {
        return ask_connection_approval(q, Asker{});
    }
    bool ask_file_access(std::string_view who) override { return ask_file_access(who, Asker{}); }
    bool ask_switch_sides(std::string_view who) override { return ask_switch_sides(who, Asker{}); }
    bool ask_show_screen(std::string_view who, std::string_view title) override {
        return ask_show_screen(who, title, Asker{});
    }
    bool ask_share_screens(std::string_view who, std::uint64_t listed, std::uint64_t listed_and_unshared) override {
        return ask_share_screens(who, listed, listed_and_unshared, Asker{});
    }

    // Produces the same status lines as the terminal version, so the two differ only in where the
    // answer comes from. The cleaned `who` is for status and notification text; the request
    // carries the question as it was given.
    ApprovalDecision ask_connection_approval(const ApprovalQuestion& q, const Asker& asker) override {
        std::string who = common::strip_control_chars(q.label);
        if (!q.source.empty()) who += " (" + common::strip_control_chars(q.source) + ")";
        // Tested before anything is queued, so an automatically accepted connection does not
        // appear in the window's list.
        if (auto_accept_enabled()) {
            print_status_line(who + ": accepted automatically (QUORVANE_AUTO_ACCEPT=1)");
            return ApprovalDecision::AllowOnce;
        }
        notify_desktop("Quorvane", who + (q.known_device ? " (trusted)" : "") +
                                       " wants to connect to this computer. Open Quorvane to answer.");
        const auto answer = queue_->ask(ApprovalRequest{q}, kApprovalQuestionSeconds, asker);
        // The answer alone does not tell a withdrawal from a time-out, so the asker is consulted
        // first. A viewer that has left gets Deny whatever was answered, and its own status line.
        if (asker.left()) {
            print_status_line(question_withdrawn_text(who));
            return ApprovalDecision::Deny;
        }
        // The device's status and `can_block` go along because the choices open to the operator
        // depend on them.
        const ApprovalDecision decision = approval_from_answer(answer, q.known_device, q.can_block);
        print_status_line(who + ": " + approval_outcome_text(decision));
        return decision;
    }

    bool ask_file_access(std::string_view label, const Asker& asker) override {
        const std::string who = common::strip_control_chars(label);
        if (auto_accept_enabled()) {
            print_status_line(who + ": file access allowed automatically (QUORVANE_AUTO_ACCEPT)");
            return true;
        }
        notify_desktop("Quorvane: file access", who + " wants to use the files on this computer");
        const std::string shared = display_path(received_files_dir());
        // The label and the folder's display path are copied into the request; `who`, without
        // control characters, stays with the status lines.
        const auto answer = queue_->ask(FileAccessRequest{std::string(label), shared}, kFileAccessQuestionSeconds, asker);
        if (asker.left()) {
            print_status_line(question_withdrawn_text(who));
            return false;
        }
        // Naming the kind of question lets the answer be judged as one to file access, not merely
        // as some answer.
        const bool allowed = granted(answer, AnswerKind::FileAccess);
        print_status_line(allowed ? who + " may use the folders on this computer (no system files)"
                                  : who + " may use only the shared folder");
        return allowed;
    }

    // No automatic acceptance and no asker here: the wait ends with an answer, the deadline or
    // close().
    bool ask_trust_relay_certificate(std::string_view server, std::string_view fingerprint) override {
        return granted(queue_->ask(RelayCertificateRequest{std::string(server), std::string(fingerprint)},
                                   kRelayCertificateQuestionSeconds),
                       AnswerKind::RelayCertificate);
    }
    // This and the two screen questions below print nothing, so the caller sees a refusal, a
    // time-out and a withdrawal alike as false.
    bool ask_switch_sides(std::string_view who, const Asker& asker) override {
        return granted(queue_->ask(SwitchSidesRequest{std::string(who)}, kSwitchSidesQuestionSeconds, asker),
                       AnswerKind::SwitchSides);
    }
    bool ask_show_screen(std::string_view who, std::string_view title, const Asker& asker) override {
        return granted(
            queue_->ask(ShowScreenRequest{std::string(who), std::string(title)}, kScreenQuestionSeconds, asker),
            AnswerKind::Screens);
    }
    bool ask_share_screens(std::string_view who, std::uint64_t listed, std::uint64_t listed_and_unshared,
                           const Asker& asker) override {
        return granted(queue_->ask(ShareScreensRequest{std::string(who), listed, listed_and_unshared},
                                   kScreenQuestionSeconds, asker),
                       AnswerKind::Screens);
    }
    // The queue is shared with whoever supplied it, so closing it here affects every other user of
    // the same queue.
    void close() override { queue_->close(); }

private:
    std::shared_ptr<PendingQueue> queue_;
};

}  // namespace

// A missing queue is replaced here, which is why the operator can use `unanswered_` without
// checking it.
std::shared_ptr<Operator> make_console_operator(std::shared_ptr<PendingQueue> unanswered) {
    if (!unanswered) unanswered = std::make_shared<PendingQueue>();
    return std::make_shared<ConsoleOperator>(std::move(unanswered));
}

// Unlike the console version this puts nothing in place of a null queue, and the operator uses it
// unchecked: the caller must pass a real one, the same that the window reads.
std::shared_ptr<Operator> make_window_operator(std::shared_ptr<PendingQueue> queue) {
    return std::make_shared<WindowOperator>(std::move(queue));
}

}  // namespace qv::host
