// The viewer's opening "auth" message: who it is and what it brings (a device token, a resume
// ticket, a display name, an install id, whether it comes back after switching sides). Every text is
// cleaned of control characters and cut to length here, so later code may put it into prompts, log
// lines and files as it is.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/strict_json.hpp"

namespace qv::host {

struct AuthMessage {
    std::string device;  // a device token for this host, at most 64 characters
    std::string resume;  // a resume ticket, at most 64 characters
    std::string name;    // display name, at most 60 characters
    std::string vid;     // install id: 16 to 64 ASCII letters and digits, else empty
    bool switch_sides = false;  // "switch": comes back after the other side accepted switching sides
    friend bool operator==(const AuthMessage&, const AuthMessage&) = default;
};

// None unless the text is JSON and an object whose "t" is exactly "auth".
std::optional<AuthMessage> parse_auth_message(std::string_view text);

// The string at `key` without C0 controls, DEL and C1 controls, cut to `limit` characters; empty
// when `value` is not an object or the key is missing or not a string.
std::string clean_text_field(const common::Json& value, std::string_view key, std::size_t limit);

}  // namespace qv::host
