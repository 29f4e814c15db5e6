// Reading the process environment: the one place that calls getenv. A variable that is set but not valid
// UTF-8 reads as unset everywhere, so no caller ever sees stray bytes.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace qv::common {

// The value when the variable is set and valid UTF-8 (an empty value counts as set).
std::optional<std::string> env_text(const char* name);
// The value with Unicode white space trimmed from both ends; none when that leaves nothing.
std::optional<std::string> env_trimmed(const char* name);
// Whether the variable is exactly "1".
bool env_flag(const char* name);

// An unsigned decimal number of at most `max`, with at most one leading '+' and nothing else: no white space,
// no sign '-', no base prefix. None for anything else.
std::optional<std::uint64_t> parse_unsigned(std::string_view text,
                                            std::uint64_t max = std::numeric_limits<std::uint64_t>::max());
// parse_unsigned of the variable's value, as it is (not trimmed).
std::optional<std::uint64_t> env_unsigned(const char* name,
                                          std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

// The parse of parse_unsigned limited to 16 bits.
std::optional<std::uint16_t> parse_u16(std::string_view text);
// env_unsigned limited to 16 bits; anything unusable gives `fallback`.
std::uint16_t env_u16(const char* name, std::uint16_t fallback);

}  // namespace qv::common
