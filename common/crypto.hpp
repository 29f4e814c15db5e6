// Cryptographic primitives of the end-to-end layer: SHA-256, HMAC, HKDF, PBKDF2 and P-256 key
// agreement, all from OpenSSL's EVP interface. Pure functions; the only shared state is the random source.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "common/hex.hpp"
#include "common/random.hpp"

namespace qv::common {

// Fixed-size secret bytes that are overwritten with zeros when they go away or are moved from.
// Not copyable, so a secret is never duplicated by accident.
template <std::size_t N>
class SecretBytes {
public:
    SecretBytes() { bytes_.fill(0); }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    SecretBytes(SecretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            other.wipe();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::span<std::uint8_t, N> span() { return bytes_; }
    std::span<const std::uint8_t, N> span() const { return bytes_; }
    operator std::span<const std::uint8_t, N>() const { return bytes_; }
    operator std::span<const std::uint8_t>() const { return bytes_; }

    // A part of the secret, e.g. one key out of derived key material.
    template <std::size_t Offset, std::size_t Count>
    std::span<const std::uint8_t, Count> sub() const {
        static_assert(Offset + Count <= N);
        return std::span<const std::uint8_t, N>(bytes_).template subspan<Offset, Count>();
    }

    void wipe() { secure_wipe(bytes_); }
    bool is_zero() const {
        std::uint8_t acc = 0;
        for (std::uint8_t b : bytes_) acc |= b;
        return acc == 0;
    }

private:
    std::array<std::uint8_t, N> bytes_;
};

using Sha256Digest = std::array<std::uint8_t, 32>;

// The library's own failures (memory exhausted, default provider missing) cannot be caused by any
// input and leave nothing sensible to do; the functions below that return plain values abort then.

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

// HKDF (RFC 5869) with SHA-256. hkdf_expand fills all of `out`, which must be at most 255 * 32 bytes.
SecretBytes<32> hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm);
void hkdf_expand(std::span<const std::uint8_t, 32> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out);

// PBKDF2 (PKCS #5) with HMAC-SHA256, one 32-byte block. A count of 0 behaves as 1.
SecretBytes<32> pbkdf2_sha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                              std::uint32_t iterations);

// Compares every byte whatever the contents; different lengths are unequal.
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// P-256. A secret scalar is 32 bytes big-endian in 1 .. n-1; a public key is the uncompressed SEC 1
// point: 0x04, X, Y (65 bytes).
using SecretScalar = SecretBytes<32>;
using P256PublicKey = std::array<std::uint8_t, 65>;

SecretScalar new_ephemeral_secret();
// Fails with "invalid secret key" when the scalar is 0 or not below the group order (for example
// one that has already been wiped).
Expected<P256PublicKey> public_key_of(const SecretScalar& secret);
// The full SEC 1 check of a peer's point: 65 bytes, first byte 0x04, both coordinates below the
// field prime, and the point on the curve.
bool is_valid_public_key(std::span<const std::uint8_t> key);
// The X coordinate of secret * peer. Fails with "invalid public key" when the peer's point does not
// pass is_valid_public_key, and with "invalid secret key" as public_key_of does.
Expected<SecretBytes<32>> ecdh_shared_secret(const SecretScalar& secret, std::span<const std::uint8_t> peer);

}  // namespace qv::common
