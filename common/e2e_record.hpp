// Sealed records of the end-to-end layer: AES-256-GCM, one cipher state per direction, with a
// 64-bit counter as the nonce that both ends advance together, so the nonce never travels.
#pragma once

#include <cstdint>
#include <span>

#include "common/error.hpp"
#include "common/hex.hpp"
#include "common/openssl_ptr.hpp"

namespace qv::common {

// One direction of one connection: an AES-256-GCM context keyed once (the raw key is not kept)
// and the counter of the next record. Used by one task at a time.
class RecordCipher {
public:
    RecordCipher(RecordCipher&&) noexcept = default;
    RecordCipher& operator=(RecordCipher&&) noexcept = default;

    std::uint64_t counter() const { return counter_; }
    // Lets tests reach the last counter values without sealing 2^64 records.
    void set_counter_for_testing(std::uint64_t value) { counter_ = value; }

private:
    friend RecordCipher new_record_cipher(std::span<const std::uint8_t, 32> key);
    friend Expected<Bytes> e2e_seal(RecordCipher& cipher, std::span<const std::uint8_t> head,
                                    std::span<const std::uint8_t> body);
    friend Expected<Bytes> e2e_open(RecordCipher& cipher, std::span<const std::uint8_t> record);

    explicit RecordCipher(EvpCipherCtxPtr ctx) : ctx_(std::move(ctx)) {}

    EvpCipherCtxPtr ctx_;
    std::uint64_t counter_ = 0;
};

inline constexpr std::size_t kRecordTagSize = 16;

RecordCipher new_record_cipher(std::span<const std::uint8_t, 32> key);

// The record is the ciphertext followed by the 16-byte tag; no associated data. Both spend one
// counter value whatever the outcome, except when the counter is exhausted.
Expected<Bytes> e2e_seal(RecordCipher& cipher, std::span<const std::uint8_t> plaintext);
// Seals `head` followed by `body` as one plaintext straight into the record, without joining them first.
Expected<Bytes> e2e_seal(RecordCipher& cipher, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body);
Expected<Bytes> e2e_open(RecordCipher& cipher, std::span<const std::uint8_t> record);

// The ciphers of one session, each made by the handshake with its counter at 0: `send` and
// `receive` for the session's connection, the direct ones for the peer-to-peer path.
struct SessionKeys {
    RecordCipher send;
    RecordCipher receive;
    RecordCipher direct_send;
    RecordCipher direct_receive;
};

}  // namespace qv::common
