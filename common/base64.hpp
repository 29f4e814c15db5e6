// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding), as upload and download chunks
// carry their bytes inside JSON control messages.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/wire.hpp"

namespace qv::common {

std::string encode_base64(std::span<const std::uint8_t> bytes);

// Padding required and nothing else besides the alphabet; bits below the last whole byte must be
// zero. Error texts name the first fault.
Expected<Bytes> decode_base64_strict(std::string_view text);

}  // namespace qv::common
