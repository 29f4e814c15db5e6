// Identifiers and secrets: the 9-digit computer ID and its display form, the host secret kept
// beside it in the configuration folder, random hex secrets and the generated access code.
// (Access codes are compared in the form of normalize_password, in common/text.hpp.)
#pragma once

#include <string>
#include <string_view>

namespace qv::common {

// 9 ASCII digits, leading zeros kept.
std::string new_computer_id();
// "123 456 789" for a 9-byte text; any other text unchanged.
std::string format_id(std::string_view id);
// 64 lower-case hex digits from 32 random bytes.
std::string random_hex_secret();

// Read from host_id / host_secret in the configuration folder; a missing or malformed file is
// replaced by a new value (used for this run only when it cannot be stored). Never fail.
std::string load_or_create_host_id();
std::string load_or_create_host_secret();

// Ten characters of "abcdefghjkmnpqrstuvwxyz23456789" with a '-' after the fifth.
std::string make_access_code();

}  // namespace qv::common
