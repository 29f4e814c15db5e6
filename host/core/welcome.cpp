/*
 * Collects the computer's details, picture settings and the session's permissions into one record
 * and returns it as JSON.
 */
#include "host/core/welcome.hpp"

#include "common/protocol.hpp"
#include "host/audio/sound_capture.hpp"
#include "host/lib/computer.hpp"
#include "host/core/host_session.hpp"
#include "host/video/monitors.hpp"
#include "host/privacy/privacy.hpp"
#include "host/core/session_status.hpp"
#include "host/video/video_settings.hpp"

namespace qv::host {

nlohmann::json make_welcome_message(bool jpeg, const std::optional<TrustGrant>& grant, const SessionHandle& session) {
    // Read once, so that the name and the frame rate below describe the same preset even if the
    // setting changes meanwhile.
    const QualityPreset preset = current_quality();
    common::WelcomeMsg m;
    m.v = common::kProtocolVersion;
    m.codec = jpeg ? "jpeg" : "h264";
    m.jpeg = jpeg;
    m.name = computer_name();
    m.os = std::string(operating_system());
    m.preset = quality_name(preset);
    m.fps = video_settings(preset).fps;
    m.resume = issue_resume_ticket();
    // Without a grant the device token stays unset and `ask` below is false, so both fields depend
    // on the grant alone.
    if (grant) m.device = grant->token;
    m.ask = grant && grant->ask;
    m.audio = sound_capture_available();
    m.cursor = false;
    m.perms = perm_message(permission_flags(session), control_paused(session));
    m.monitors = monitors_record(session.access_class == AccessClass::OwnDevice);
    m.safe = !full_view();
    return common::host_message_json(m);
}

}  // namespace qv::host
