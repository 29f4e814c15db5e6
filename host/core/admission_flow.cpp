/*
 * Decides whether a signed-in viewer gets a session. admit_device yields either a finished
 * decision or a question; a question runs on the blocking pool, raced against a watcher that marks
 * the shared asker as left. The decision is then applied, which may yield a grant, and only an
 * admitting one goes on to register the session with its access class.
 */
#include "host/core/admission_flow.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/async_waits.hpp"
#include "common/blocking.hpp"
#include "host/approval/operator.hpp"
#include "host/auth/auth.hpp"

namespace qv::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Error;
using common::Expected;

namespace {

asio::awaitable<void> wait_until_cancelled() {
    // A timer set to the largest time point does not expire in practice, so only cancellation ends
    // the wait. as_tuple delivers that as an error code instead of an exception, which lets the
    // caller carry on and return a value.
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

// Withdraws the viewer's question when it closes its connection; ends only when cancelled, so that the
// question's own end (answered or withdrawn) is what the caller sees.
asio::awaitable<void> withdraw_when_gone(AdmissionReplies& replies, Asker asker) {
    const bool gone = co_await replies.wait_viewer_gone();
    if (!gone) co_return;
    // Leaving comes before the wait: the question has to end by itself, and returning here would
    // let the watcher win the race.
    asker.leave();
    co_await wait_until_cancelled();
}

}  // namespace

asio::awaitable<bool> AdmissionReplies::wait_viewer_gone() {
    co_await wait_until_cancelled();
    co_return false;
}

// For a device login the decision plays no part. The switched flag is tested first, so a device
// with both switched and no_ask set is still Ordinary.
AccessClass access_class_for(ApprovalDecision decision, const std::optional<DeviceLogin>& device) {
    if (!device) return decision == ApprovalDecision::Trust ? AccessClass::Trusted : AccessClass::Ordinary;
    if (device->switched) return AccessClass::Ordinary;
    return device->no_ask ? AccessClass::OwnDevice : AccessClass::Trusted;
}

asio::awaitable<Expected<Admitted>> admit_viewer(const ViewerIdentity& viewer, AdmissionReplies& replies,
                                                 const HostContext& host) {
    const bool password_login = !viewer.device;
    const Admission admission =
        admit_device(viewer.device, viewer.auth, viewer.label, viewer.peer_text, viewer.desktop_app);
    // Deny is the starting value, so a question that ends without an answer turns the viewer away.
    ApprovalDecision decision = ApprovalDecision::Deny;
    if (const auto* question = std::get_if<ApprovalQuestion>(&admission)) {
        // Automatic acceptance answers at once: the viewer is not told to wait.
        if (!auto_accept_enabled()) {
            if (auto w = co_await replies.send_waiting(); !w) co_return std::move(w).error();
        }
        const Asker asker;
        // The task holds its own copies of the question and the asker, as it runs on another
        // thread.
        auto ask = [op = host.questions, q = *question, asker] { return op->ask_connection_approval(q, asker); };
        auto asking = common::run_blocking(*host.blocking, std::move(ask));
        auto watching = withdraw_when_gone(replies, asker);
        auto outcome = co_await (std::move(asking) || std::move(watching));
        // Tested before the answer is used, so nothing is applied or registered for a viewer that
        // has gone, even if the operator said yes.
        if (asker.left()) co_return Error("the viewer has left");
        if (outcome.index() == 0 && std::get<0>(outcome)) decision = *std::get<0>(outcome);
    } else {
        decision = std::get<ApprovalDecision>(admission);
    }
    // Runs for refusals too, ahead of the admits check.
    std::optional<TrustGrant> grant = apply_approval_decision(decision, viewer.device, viewer.auth, viewer.label);
    if (!admits(decision)) {
        if (auto w = co_await replies.send_rejected(kDeniedReason); !w) co_return std::move(w).error();
        note_password_use(password_login, false, registered_session_count);
        co_return Error("denied by operator");
    }
    SessionHandle registration = register_session(viewer.label, viewer.peer_text, viewer.desktop_app,
                                                  access_class_for(decision, viewer.device), password_login);
    co_return Admitted{std::move(registration), std::move(grant)};
}

}  // namespace qv::host
