/*
 * Builds the welcome message of one session as JSON, joining the host's quality settings and name
 * with the viewer's grant and the session's own permissions, pause state and monitors.
 */
#include "host/sessions/welcome.hpp"

#include "host/lib/computer.hpp"
#include "host/core/host_session.hpp"
#include "host/video/monitors.hpp"
#include "host/privacy/privacy.hpp"
#include "host/core/session_status.hpp"
#include "host/video/video_settings.hpp"

namespace qv::host {

// Each call issues a resume ticket, so build the message once per welcome. Without a grant, device
// is null and ask is false.
nlohmann::json make_welcome_message(bool jpeg, const std::optional<TrustGrant>& grant, const SessionHandle& session) {
    const QualityPreset preset = current_quality();
    nlohmann::json m = {
        {"t", "welcome"},
        {"v", kProtocolVersion},
        {"codec", jpeg ? "jpeg" : "h264"},
        {"jpeg", jpeg},
        {"name", computer_name()},
        {"os", "windows"},
        {"preset", quality_name(preset)},
        {"fps", video_settings(preset).fps},
        {"resume", issue_resume_ticket()},
        {"device", grant ? nlohmann::json(grant->token) : nlohmann::json(nullptr)},
        {"ask", grant && grant->ask},
        {"audio", true},
        {"cursor", false},
    };
    const std::uint32_t flags = permission_flags(session);
    m["perms"] = make_perm_message(flags, control_paused(session));
    // Only OwnDevice passes true here; Trusted is treated like Ordinary.
    m["monitors"] = monitors_message(session.access_class == AccessClass::OwnDevice);
    m["safe"] = !full_view();
    return m;
}

}  // namespace qv::host
