#include "common/random.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <string>

namespace qv::common {

void random_fill(std::span<std::uint8_t> out) {
    if (out.empty()) return;
    // RAND_bytes only fails when the operating system gives no entropy at all; nothing
    // random may be produced then.
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    random_fill(out);
    return out;
}

std::uint32_t random_u32() {
    std::uint8_t b[4];
    random_fill(b);
    return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}

std::uint32_t random_below(std::uint32_t bound) {
    // Rejection sampling keeps every value equally likely.
    const std::uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    for (;;) {
        std::uint32_t v = random_u32();
        if (v < limit) return v % bound;
    }
}

void secure_wipe(std::span<std::uint8_t> secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

void secure_wipe(std::string& secret) {
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace qv::common
