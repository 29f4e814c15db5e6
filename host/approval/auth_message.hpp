// The viewer's opening "auth" message (its type and cleaning rules live with the other control
// messages): who it is and what it brings.
#pragma once

#include <optional>
#include <string_view>

#include "common/control_messages.hpp"

namespace qv::host {

using common::AuthMessage;
using common::clean_text_field;

// None unless the text is JSON and an object whose "t" is exactly "auth".
std::optional<AuthMessage> parse_auth_message(std::string_view text);

}  // namespace qv::host
