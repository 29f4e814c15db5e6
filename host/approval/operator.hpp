// The person at the computer, as the host asks them: every question the host puts (may a viewer come
// in, may it use all folders, is a relay's certificate to be trusted, may a viewer switch sides, see
// another screen or have more screens shared) goes through one Operator, chosen at start-up. The console
// host asks in its terminal; the desktop app puts the questions into its window's queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "host/approval/admission.hpp"
#include "host/approval/asker.hpp"
#include "host/approval/pending.hpp"

namespace qv::host {

class Operator {
public:
    virtual ~Operator() = default;

    // Blocking, like every question: each runs on the blocking pool. Automatic acceptance answers the
    // approval and the file-access question without asking; each question ends with its safe default
    // when nobody answers in time.
    virtual ApprovalDecision ask_connection_approval(const ApprovalQuestion& question) = 0;
    // True: the viewer may use every folder except system files; false: the shared folder only.
    virtual bool ask_file_access(std::string_view who) = 0;
    virtual bool ask_trust_relay_certificate(std::string_view server, std::string_view fingerprint) = 0;
    virtual bool ask_switch_sides(std::string_view who) = 0;
    virtual bool ask_show_screen(std::string_view who, std::string_view title) = 0;
    virtual bool ask_share_screens(std::string_view who, std::uint64_t listed, std::uint64_t listed_and_unshared) = 0;

    // The same questions for a session or connection, `asker`: once it has left, its question is withdrawn at
    // once (its default, as if unanswered), wherever it waits. An operator that keeps no track of askers
    // answers them like the questions above.
    virtual ApprovalDecision ask_connection_approval(const ApprovalQuestion& question, const Asker& asker) {
        return ask_connection_approval(question);
    }
    virtual bool ask_file_access(std::string_view who, const Asker& asker) { return ask_file_access(who); }
    virtual bool ask_switch_sides(std::string_view who, const Asker& asker) { return ask_switch_sides(who); }
    virtual bool ask_show_screen(std::string_view who, std::string_view title, const Asker& asker) {
        return ask_show_screen(who, title);
    }
    virtual bool ask_share_screens(std::string_view who, std::uint64_t listed, std::uint64_t listed_and_unshared,
                                   const Asker& asker) {
        return ask_share_screens(who, listed, listed_and_unshared);
    }

    // The host is stopping: open questions end with their defaults and later ones are not asked.
    virtual void close() = 0;
};

// The terminal's questions; the session questions that only a window can answer wait in `unanswered`
// (a queue of its own when none is given), which nobody answers in a console host, and so end as
// refusals at their deadlines.
std::shared_ptr<Operator> make_console_operator(std::shared_ptr<PendingQueue> unanswered = nullptr);

// Every question goes into `queue`, which the desktop app's window lists and answers.
std::shared_ptr<Operator> make_window_operator(std::shared_ptr<PendingQueue> queue);

}  // namespace qv::host
