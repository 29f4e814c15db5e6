/*
 * Checks the cipher that seals messages into AES-256-GCM records and opens them again, with a
 * nonce taken from a running counter. Sender and receiver each hold their own cipher with the same
 * key, and a record opens only while both counters agree. Successful seals and failed opens alike
 * move the counter on, until it is exhausted. Expected bytes come from published vectors and from
 * a separate one-shot encryption with OpenSSL.
 */
#include "common/e2e_record.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <limits>
#include <string>

namespace qv::testing {

using namespace qv::common;
namespace {

// A short record, changed bytes, a wrong key and a wrong position all give this one text, so
// callers can't tell the causes apart.
constexpr std::string_view kTampered = "decryption failed (tampered or out of order)";
// The counter stops at this value, which is never used for a nonce.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

using Key = std::array<std::uint8_t, 32>;

// Two ciphers made with the same fill act as the two ends of one direction.
Key key_of(std::uint8_t fill) {
    Key k;
    k.fill(fill);
    return k;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Independent one-shot AES-256-GCM with an explicit nonce, to pin down the nonce rule.
Bytes reference_seal(const Key& key, const std::array<std::uint8_t, 12>& nonce, const Bytes& plaintext) {
    EvpCipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    // The nonce has 12 bytes, GCM's default length, so no call is needed to set it.
    EXPECT_EQ(EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr), 1);
    Bytes out(plaintext.size() + 16);
    int n = 0;
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())), 1);
    // GCM writes no more bytes here, but this call completes the tag and must come before the tag
    // is read.
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), out.data() + n, &n), 1);
    // The tag goes straight after the ciphertext, the same layout as a record.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 16, out.data() + plaintext.size()), 1);
    return out;
}

TEST(RecordCipher, NistGcmVectorsWithTheZeroNonce) {
    // The first record of a direction uses the all-zero nonce: GCM test cases 13 and 14.
    auto a = new_record_cipher(key_of(0));
    // An empty message gives a record of just the 16-byte tag.
    EXPECT_EQ(to_hex(e2e_seal(a, {}).value()), "530f8afbc74536b9a963b4f1c4cb738b");
    auto b = new_record_cipher(key_of(0));
    EXPECT_EQ(to_hex(e2e_seal(b, Bytes(16, 0)).value()),
              "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
}

TEST(RecordCipher, NonceIsTheCounterBigEndianAfterFourZeroBytes) {
    const Key key = key_of(0x42);
    const Bytes msg = text("frame");
    auto c = new_record_cipher(key);
    // The empty braces make an all-zero nonce, which is counter 0.
    EXPECT_EQ(e2e_seal(c, msg).value(), reference_seal(key, {}, msg));
    EXPECT_EQ(e2e_seal(c, msg).value(), reference_seal(key, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, msg));
    EXPECT_EQ(c.counter(), 2u);
    // Eight different bytes reveal the byte order, which small counters can't do in full.
    c.set_counter_for_testing(0x0102030405060708);
    EXPECT_EQ(e2e_seal(c, msg).value(), reference_seal(key, {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, msg));
}

TEST(RecordCipher, RoundTripsInOrder) {
    auto tx = new_record_cipher(key_of(1));
    auto rx = new_record_cipher(key_of(1));
    Bytes big(300'000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    // Both ciphers live through the whole loop, so the messages use counters 0, 1 and 2.
    for (const Bytes& msg : {Bytes{}, text("a"), big}) {
        const Bytes record = e2e_seal(tx, msg).value();
        EXPECT_EQ(record.size(), msg.size() + 16);
        EXPECT_EQ(e2e_open(rx, record).value(), msg);
    }
}

TEST(RecordCipher, ShortOrTamperedRecordsFailAndSpendTheirCounter) {
    auto tx = new_record_cipher(key_of(2));
    const Bytes good = e2e_seal(tx, text("hello")).value();
    // The first two are shorter than the 16-byte tag, so there is nothing to verify, yet they must
    // spend a counter value too.
    std::vector<Bytes> bad = {Bytes{}, Bytes(15, 0), good, good, good};
    bad[2][0] ^= 1;                   // ciphertext
    bad[3][good.size() - 1] ^= 0x80;  // tag
    bad[4].pop_back();                // truncated
    for (std::size_t i = 0; i < bad.size(); ++i) {
        // A new receiver for each case starts at 0, the value good was sealed with, so only the
        // damage can make the open fail.
        auto rx = new_record_cipher(key_of(2));
        auto r = e2e_open(rx, bad[i]);
        ASSERT_FALSE(r) << i;
        EXPECT_EQ(r.error().text(), kTampered);
        EXPECT_EQ(rx.counter(), 1u) << i;
        // The failed value is spent: the record sealed with it no longer opens.
        EXPECT_FALSE(e2e_open(rx, good));
    }
}

TEST(RecordCipher, WrongKeyFails) {
    auto tx = new_record_cipher(key_of(3));
    auto rx = new_record_cipher(key_of(4));
    auto r = e2e_open(rx, e2e_seal(tx, text("x")).value());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kTampered);
}

TEST(RecordCipher, RecordsOpenOnlyInSealingOrder) {
    auto tx = new_record_cipher(key_of(5));
    const Bytes first = e2e_seal(tx, text("one")).value();
    const Bytes second = e2e_seal(tx, text("two")).value();
    const Bytes third = e2e_seal(tx, text("three")).value();
    {
        auto rx = new_record_cipher(key_of(5));
        // second was sealed with 1 while the receiver is at 0. The failure moves the receiver to
        // 1, so first, sealed with 0, no longer opens either.
        EXPECT_FALSE(e2e_open(rx, second));
        EXPECT_FALSE(e2e_open(rx, first));
    }
    {
        auto rx = new_record_cipher(key_of(5));
        EXPECT_EQ(e2e_open(rx, first).value(), text("one"));
        EXPECT_EQ(e2e_open(rx, second).value(), text("two"));
        // The receiver is at 2 and the repeated record belongs to 1. Failing spends 2, the value
        // third needs.
        EXPECT_FALSE(e2e_open(rx, second));  // a repeat fails ...
        EXPECT_FALSE(e2e_open(rx, third));   // ... and leaves the direction out of step
    }
    {
        // A damaged record costs only its own value: the next one still opens.
        auto rx = new_record_cipher(key_of(5));
        Bytes damaged = first;
        damaged[0] ^= 0xff;
        EXPECT_FALSE(e2e_open(rx, damaged));
        EXPECT_EQ(e2e_open(rx, second).value(), text("two"));
    }
}

TEST(RecordCipher, ExhaustedCounterRefusesAndStays) {
    auto tx = new_record_cipher(key_of(6));
    auto rx = new_record_cipher(key_of(6));
    // Sealing and opening with kMax - 1 succeeds and brings both counters to kMax.
    tx.set_counter_for_testing(kMax - 1);
    rx.set_counter_for_testing(kMax - 1);
    // The last usable value still works.
    EXPECT_EQ(e2e_open(rx, e2e_seal(tx, text("last")).value()).value(), text("last"));
    // The second round shows that a refusal changes nothing. Wrapping to 0 would use old nonces
    // again under the same key, which breaks GCM.
    for (int i = 0; i < 2; ++i) {
        auto s = e2e_seal(tx, text("more"));
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().text(), "nonce counter exhausted");
        // 32 bytes are enough to hold a tag, so the length can't be the reason for the refusal.
        auto o = e2e_open(rx, Bytes(32, 0));
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().text(), "nonce counter exhausted");
        EXPECT_EQ(tx.counter(), kMax);
        EXPECT_EQ(rx.counter(), kMax);
    }
}

TEST(RecordCipher, SwitchingBetweenSealAndOpenKeepsTheKey) {
    // The context is keyed once; each call only sets the nonce and the direction.
    auto a = new_record_cipher(key_of(7));
    auto b = new_record_cipher(key_of(7));
    const Bytes r0 = e2e_seal(a, text("p0")).value();
    EXPECT_EQ(e2e_open(b, r0).value(), text("p0"));
    // A cipher has one counter for both operations: b has opened one record and a has sealed one,
    // so both stand at 1 and r1 opens.
    const Bytes r1 = e2e_seal(b, text("p1")).value();
    EXPECT_EQ(e2e_open(a, r1).value(), text("p1"));
}

}  // namespace
}  // namespace qv::testing
