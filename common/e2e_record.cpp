/*
 * Turns plaintext into authenticated records and back, using an OpenSSL context that is keyed once
 * and given a fresh nonce for each record. Sealing and opening both take the nonce from the
 * cipher's counter and advance it before the size checks and the cipher calls. The two ends
 * therefore stay matched only while records are opened in the order they were sealed, with none
 * skipped. Failures come back as error values, and OpenSSL's error queue is cleared so that later
 * calls do not see stale entries.
 */
#include "common/e2e_record.hpp"

#include <openssl/err.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <limits>

#include "common/random.hpp"

namespace qv::common {

namespace {

// Not used as a nonce itself: stepping past it would wrap the counter to 0 and repeat nonces under
// one key, which breaks GCM.
constexpr std::uint64_t kExhausted = std::numeric_limits<std::uint64_t>::max();
// The AES-GCM limit on one message's plaintext: 2^32 - 2 blocks of 16 bytes, rounded down.
constexpr std::uint64_t kMaxPlaintext = std::uint64_t{1} << 36;
// OpenSSL counts bytes in int, so long messages go through in pieces.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

// Four zero bytes, then the counter big-endian: 258 gives a nonce ending in 1, 2.
std::array<std::uint8_t, 12> nonce_of(std::uint64_t value) {
    std::array<std::uint8_t, 12> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
    return nonce;
}

Error encryption_failed() { return Error("encryption failed"); }
Error decryption_failed() { return Error("decryption failed (tampered or out of order)"); }

}  // namespace

// Keyed for encryption, yet fit for both directions: GCM runs AES forward either way, so e2e_open
// only switches the direction flag.
RecordCipher new_record_cipher(std::span<const std::uint8_t, 32> key) {
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // Only memory exhaustion or a missing default provider can fail here.
    if (!ctx || EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nullptr, 1, nullptr) != 1) std::abort();
    return RecordCipher(std::move(ctx));
}

Expected<Bytes> e2e_seal(RecordCipher& cipher, std::span<const std::uint8_t> plaintext) {
    return e2e_seal(cipher, {}, plaintext);
}

Expected<Bytes> e2e_seal(RecordCipher& cipher, std::span<const std::uint8_t> head, std::span<const std::uint8_t> body) {
    if (cipher.counter_ == kExhausted) return Error("nonce counter exhausted");
    const auto nonce = nonce_of(cipher.counter_++);
    const std::uint64_t length = std::uint64_t{head.size()} + body.size();
    if (length > kMaxPlaintext || !cipher.ctx_) return encryption_failed();

    EVP_CIPHER_CTX* ctx = cipher.ctx_.get();
    // Only the nonce changes per record; the key schedule stays.
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) != 1) {
        ERR_clear_error();
        return encryption_failed();
    }
    Bytes out(length + kRecordTagSize);
    std::size_t done = 0;
    // Successive updates continue one message, so the result equals sealing the joined bytes; an
    // empty piece adds nothing.
    for (const std::span<const std::uint8_t> piece : {head, body}) {
        std::size_t taken = 0;
        while (taken < piece.size()) {
            const std::size_t n = std::min(piece.size() - taken, kMaxChunk);
            int written = 0;
            if (EVP_EncryptUpdate(ctx, out.data() + done, &written, piece.data() + taken, static_cast<int>(n)) != 1 ||
                static_cast<std::size_t>(written) != n) {
                ERR_clear_error();
                return encryption_failed();
            }
            taken += n;
            done += n;
        }
    }
    int tail = 0;
    // GCM has no padding to flush, so the final step writes no bytes; it completes the tag, which
    // can be read only afterwards.
    if (EVP_EncryptFinal_ex(ctx, out.data() + done, &tail) != 1 || tail != 0 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kRecordTagSize, out.data() + done) != 1) {
        ERR_clear_error();
        return encryption_failed();
    }
    return out;
}

Expected<Bytes> e2e_open(RecordCipher& cipher, std::span<const std::uint8_t> record) {
    if (cipher.counter_ == kExhausted) return Error("nonce counter exhausted");
    const auto nonce = nonce_of(cipher.counter_++);
    // A record shorter than its tag must stop here, or the subtraction for `length` would wrap.
    if (record.size() < kRecordTagSize || record.size() > kMaxPlaintext + 32 || !cipher.ctx_)
        return decryption_failed();

    EVP_CIPHER_CTX* ctx = cipher.ctx_.get();
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) != 1) {
        ERR_clear_error();
        return decryption_failed();
    }
    const std::size_t length = record.size() - kRecordTagSize;
    Bytes out(record.begin(), record.end());
    std::uint8_t* tag = out.data() + length;
    // Bytes decrypted so far are not yet authenticated, so they are wiped before the error is
    // returned.
    auto fail = [&] {
        ERR_clear_error();
        secure_wipe(out);
        return decryption_failed();
    };
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kRecordTagSize, tag) != 1) return fail();
    std::size_t done = 0;
    while (done < length) {
        const std::size_t n = std::min(length - done, kMaxChunk);
        int written = 0;
        if (EVP_DecryptUpdate(ctx, out.data() + done, &written, out.data() + done, static_cast<int>(n)) != 1 ||
            static_cast<std::size_t>(written) != n)
            return fail();
        done += n;
    }
    int tail = 0;
    // The tag is compared here, after all the ciphertext has passed through.
    if (EVP_DecryptFinal_ex(ctx, out.data() + done, &tail) != 1) return fail();
    out.resize(length);
    return out;
}

}  // namespace qv::common
