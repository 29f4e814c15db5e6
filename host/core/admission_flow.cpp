#include "host/core/admission_flow.hpp"

#include "common/blocking.hpp"
#include "host/approval/operator.hpp"
#include "host/auth/auth.hpp"

namespace qv::host {

namespace asio = boost::asio;
using common::Error;
using common::Expected;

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
    ApprovalDecision decision = ApprovalDecision::Deny;
    if (const auto* question = std::get_if<ApprovalQuestion>(&admission)) {
        // Automatic acceptance answers at once: the viewer is not told to wait.
        if (!auto_accept_enabled()) {
            if (auto w = co_await replies.send_waiting(); !w) co_return std::move(w).error();
        }
        auto ask = [op = host.questions, q = *question] { return op->ask_connection_approval(q); };
        auto answered = co_await common::run_blocking(*host.blocking, std::move(ask));
        if (answered) decision = *answered;
    } else {
        decision = std::get<ApprovalDecision>(admission);
    }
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
