// The viewer's JSON control messages: one handler per message type of common/control_messages, and
// the way every input event of a viewer reaches the input driver (permission and pause checks,
// pointer mapping, held keys). An unknown or unusable message is ignored; only a text that is not
// JSON and a bad file chunk are errors.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "common/base64.hpp"
#include "common/error.hpp"
#include "common/wire.hpp"
#include "host/core/host_session.hpp"
#include "host/input/input.hpp"

namespace qv::host {

inline constexpr std::size_t kMaxTextInputChars = 4'096;
inline constexpr std::size_t kUploadDirsKept = 16;

common::Expected<void> dispatch_viewer_message(HostSession& session, std::string_view text);

// Never fails towards its caller; a refused or failed event is dropped.
void apply_input(HostSession& session, common::InputEvent event);

// The key names "key" accepts besides single characters.
std::optional<common::KeyCode> browser_key_code(std::string_view name);

// When a viewer that is not the computer's own device last pressed a pointer button or scrolled, and
// last typed; the desktop app ignores its own window's input events for a moment after them.
common::Guarded<std::optional<std::chrono::steady_clock::time_point>>& remote_pointer_mark();
common::Guarded<std::optional<std::chrono::steady_clock::time_point>>& remote_key_mark();

}  // namespace qv::host
