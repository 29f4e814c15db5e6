// PBKDF2 with HMAC-SHA256 over OpenSSL's SHA-256.
//
// OpenSSL 3.0's own PBKDF2 copies its HMAC state through the allocator on every iteration. Here the keyed
// inner and outer SHA-256 states are computed once and copied on the stack: the same bytes (tests compare with
// OpenSSL's own derivation), faster, and no allocation per iteration, which under the sanitizers made each
// password login cost seconds. Only OpenSSL's plain SHA-256 context allows that copy; it is marked deprecated,
// so this file alone is built with the deprecated declarations (see common/CMakeLists.txt).
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdlib>

#include "common/crypto.hpp"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace qv::common {

namespace {

void sha_check(int ok) {
    if (ok != 1) std::abort();
}

}  // namespace

SecretBytes<32> pbkdf2_sha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                              std::uint32_t iterations) {
    constexpr std::size_t kBlock = 64;
    SecretBytes<kBlock> key;  // zero-padded
    if (secret.size() > kBlock) {
        SHA256(secret.data(), secret.size(), key.data());
    } else {
        std::copy(secret.begin(), secret.end(), key.data());
    }
    SecretBytes<kBlock> pad;
    SHA256_CTX inner;
    SHA256_CTX outer;
    for (std::size_t i = 0; i < kBlock; ++i) pad.data()[i] = key.data()[i] ^ 0x36;
    sha_check(SHA256_Init(&inner));
    sha_check(SHA256_Update(&inner, pad.data(), kBlock));
    for (std::size_t i = 0; i < kBlock; ++i) pad.data()[i] = key.data()[i] ^ 0x5c;
    sha_check(SHA256_Init(&outer));
    sha_check(SHA256_Update(&outer, pad.data(), kBlock));

    SHA256_CTX work;
    SecretBytes<32> digest;
    const auto hmac_finish = [&](SecretBytes<32>& out) {
        sha_check(SHA256_Final(digest.data(), &work));
        work = outer;
        sha_check(SHA256_Update(&work, digest.data(), digest.size()));
        sha_check(SHA256_Final(out.data(), &work));
    };
    // The first block only: one 32-byte key is all this protocol derives.
    static constexpr std::uint8_t kBlockIndex[4] = {0, 0, 0, 1};
    SecretBytes<32> u;
    work = inner;
    if (!salt.empty()) sha_check(SHA256_Update(&work, salt.data(), salt.size()));
    sha_check(SHA256_Update(&work, kBlockIndex, sizeof kBlockIndex));
    hmac_finish(u);
    SecretBytes<32> out;
    std::copy(u.data(), u.data() + u.size(), out.data());
    for (std::uint32_t i = 1; i < std::max<std::uint32_t>(iterations, 1); ++i) {
        work = inner;
        sha_check(SHA256_Update(&work, u.data(), u.size()));
        hmac_finish(u);
        for (std::size_t k = 0; k < out.size(); ++k) out.data()[k] ^= u.data()[k];
    }
    OPENSSL_cleanse(&inner, sizeof inner);
    OPENSSL_cleanse(&outer, sizeof outer);
    OPENSSL_cleanse(&work, sizeof work);
    return out;
}

}  // namespace qv::common
