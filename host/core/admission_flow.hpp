// Admission of a signed-in viewer, the same for every carrier: whether it may come in without a
// question, the operator's question when one is needed, what the answer stores, and the registration
// with the viewer's access class. The carrier says how the viewer is told to wait and how it is turned
// away; everything else happens here.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "common/error.hpp"
#include "host/approval/admission.hpp"
#include "host/approval/auth_message.hpp"
#include "host/core/host_context.hpp"
#include "host/sessions/sessions.hpp"

namespace qv::host {

// How a carrier speaks to the viewer while it is admitted.
class AdmissionReplies {
public:
    virtual ~AdmissionReplies() = default;
    // The operator is being asked.
    virtual boost::asio::awaitable<common::Expected<void>> send_waiting() = 0;
    // Denied or blocked; the text is the reason shown to the viewer.
    virtual boost::asio::awaitable<common::Expected<void>> send_rejected(std::string reason) = 0;
    // Completes with true once the viewer has closed its connection, without taking anything it sent;
    // false when cancelled. A carrier that cannot tell waits until it is cancelled.
    virtual boost::asio::awaitable<bool> wait_viewer_gone();
};

// Who asks to come in: the device it logged in with (none for a password login), its auth message,
// its label and origin, and whether it is the desktop app.
struct ViewerIdentity {
    std::optional<DeviceLogin> device;
    AuthMessage auth;
    std::string label;
    std::string peer_text;
    bool desktop_app = true;
};

struct Admitted {
    SessionHandle registration;
    std::optional<TrustGrant> grant;  // the device token handed out with the welcome
};

inline constexpr const char* kDeniedReason = "the remote computer denied the connection";

// The access class of an admitted viewer: a password login is trusted only when the operator said
// "trust"; a trusted device keeps its class (its own device when never asked); a device that comes
// back after switching sides is an ordinary viewer.
AccessClass access_class_for(ApprovalDecision decision, const std::optional<DeviceLogin>& device);

// Admits or turns away the viewer. A viewer that closes its connection while the operator is asked has its
// question withdrawn at once; the result is then "the viewer has left". Turned away: the viewer is told (`send_rejected`), the password
// use is noted and the result is "denied by operator". A failed reply is the result as it is.
// The operator of `host` is asked on its blocking pool.
boost::asio::awaitable<common::Expected<Admitted>> admit_viewer(const ViewerIdentity& viewer, AdmissionReplies& replies,
                                                                const HostContext& host);

}  // namespace qv::host
