// The welcome message: the first control message an admitted viewer receives (protocol version, codec,
// computer name, quality, permissions, screens, a fresh resume ticket and any new device token).
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "host/approval/admission.hpp"
#include "host/sessions/sessions.hpp"

namespace qv::host {

// Issues one resume ticket per call.
nlohmann::json make_welcome_message(bool jpeg, const std::optional<TrustGrant>& grant, const SessionHandle& session);

}  // namespace qv::host
