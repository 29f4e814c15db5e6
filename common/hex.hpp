#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::common {

using Bytes = std::vector<std::uint8_t>;

// Lower-case hexadecimal, high half first.
std::string to_hex(std::span<const std::uint8_t> bytes);
// Accepts upper and lower case; none for an odd length or a non-hex character.
std::optional<Bytes> from_hex(std::string_view text);

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qv::common
