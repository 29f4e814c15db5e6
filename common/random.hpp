// The process's cryptographically secure random source (OpenSSL's per-thread DRBG, seeded and
// reseeded from the operating system).
#pragma once

#include <cstdint>
#include <span>

#include "common/hex.hpp"

namespace qv::common {

void random_fill(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);
std::uint32_t random_u32();
// Uniform in [0, bound); bound must be non-zero.
std::uint32_t random_below(std::uint32_t bound);

// Overwrites secret material so that it does not linger in memory.
void secure_wipe(std::span<std::uint8_t> secret);
void secure_wipe(std::string& secret);

}  // namespace qv::common
