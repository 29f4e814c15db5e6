/*
 * Checks hashing, key derivation, secret storage and P-256 key agreement against fixed answers and
 * against OpenSSL's own PBKDF2. Hex literals are turned into bytes or scalars on the way in, and
 * results are turned back into hex, so a mismatch prints readably. Where the input is random, the
 * tests check relations instead, such as both sides of an exchange reaching the same secret. The
 * tests share only constants and helpers, so they can run in any order.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace qv::testing {

using namespace qv::common;
namespace {

Bytes hex(std::string_view h) { return from_hex(h).value(); }
// The parentheses matter: they ask for n copies of b, while braces would mean a list of elements.
Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, b); }

template <std::size_t N>
std::string hex_of(const SecretBytes<N>& s) {
    // The explicit span lets to_hex read the secret's bytes where they are, for whatever size N is
    // deduced.
    return to_hex(std::span<const std::uint8_t>(s));
}

// Expects 64 hex digits, most significant first, with leading zeros written out. The copy takes
// its length from the text and not from the scalar, so a longer text would write past the end.
SecretScalar scalar_from_hex(std::string_view h) {
    SecretScalar s;
    const Bytes b = hex(h);
    std::copy(b.begin(), b.end(), s.data());
    return s;
}

// Together with kGy this is the curve's base point G, which the tests expect as the public key of
// scalar 1.
constexpr std::string_view kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr std::string_view kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
// The group order n. Valid secret scalars run from 1 to n - 1, so n itself is the smallest value
// that is too large.
constexpr std::string_view kOrder = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
// The field prime p. Coordinates must be below it, and the negative of a point (x, y) is (x, p -
// y).
constexpr std::string_view kPrime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

TEST(Sha256, KnownAnswers) {
    EXPECT_EQ(to_hex(sha256(as_bytes("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Empty input is valid and has a digest of its own.
    EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(HmacSha256, Rfc4231) {
    struct Case {
        Bytes key;
        Bytes data;
        std::string mac;
    };
    // The keys have 20, 4 and 131 bytes, so they lie on both sides of SHA-256's 64-byte block.
    // Shorter keys are padded with zeros up to the block.
    const std::vector<Case> cases = {
        {repeat(0x0b, 20), Bytes(as_bytes("Hi There").begin(), as_bytes("Hi There").end()),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {Bytes{'J', 'e', 'f', 'e'}, hex("7768617420646f2079612077616e7420666f72206e6f7468696e673f"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        // A key longer than the block is hashed first.
        {repeat(0xaa, 131),
         hex("54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a"
             "65204b6579202d2048617368204b6579204669727374"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_hex(hmac_sha256(c.key, c.data)), c.mac);
}

// Extract condenses the input into a 32-byte key, and expand stretches that key to the length of
// the buffer it is given.
TEST(Hkdf, Rfc5869) {
    const Bytes ikm = repeat(0x0b, 22);
    {
        const SecretBytes<32> prk = hkdf_extract(hex("000102030405060708090a0b0c"), ikm);
        EXPECT_EQ(hex_of(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
        // 42 bytes take one full 32-byte block and 10 bytes of a second, so the chaining between
        // blocks and the cut at the end are both checked.
        Bytes okm(42);
        hkdf_expand(prk, hex("f0f1f2f3f4f5f6f7f8f9"), okm);
        EXPECT_EQ(to_hex(okm), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    }
    {  // test case 3: no salt, no info
        // With no salt, the RFC has extract use 32 zero bytes, which gives the same HMAC as an
        // empty key.
        const SecretBytes<32> prk = hkdf_extract({}, ikm);
        EXPECT_EQ(hex_of(prk), "19ef24a32c717b167f33a91d6f648bdf96596776afdb6377ac434c1c293ccb04");
        Bytes okm(42);
        hkdf_expand(prk, {}, okm);
        EXPECT_EQ(to_hex(okm), "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
    }
}

TEST(Pbkdf2Sha256, KnownAnswers) {
    struct Case {
        std::string password;
        std::string salt;
        std::uint32_t count;
        std::string key;
    };
    // A count of 1 returns the first HMAC alone. From 2 on, each HMAC is fed into the next and all
    // are XORed together, so these rows would catch an error in that loop.
    const std::vector<Case> cases = {
        {"passwd", "salt", 1, "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5"},  // RFC 7914
        {"password", "salt", 1, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
        {"password", "salt", 2, "ae47278a53b4057655595c429dcdabb20d3bd8ece4dcaa1d80193424c1e15c69"},
        {"password", "salt", 4096, "c5e99f135ad1f1ab1a7a8b1647f2e6c444cbc2788dc83cdd2b05aa5405d79f43"},
        // A count of 0 behaves as 1.
        {"password", "salt", 0, "1205e6fc161dddfb14f8287977a37bcd63783cab6d92f937beb974ae29ac28af"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hex_of(pbkdf2_sha256(as_bytes(c.password), as_bytes(c.salt), c.count)), c.key) << c.count;
}

// Keys longer than SHA-256's block are hashed first; salts and keys of every length around the block size.
TEST(Pbkdf2Sha256, SameBytesAsOpenSslsOwnDerivation) {
    // 63, 64 and 65 sit around the 64-byte block, where the secret changes from being padded to
    // being hashed first.
    for (const std::size_t secret_size : {0u, 1u, 9u, 63u, 64u, 65u, 200u}) {
        // The first HMAC covers the salt and a 4-byte block index, and SHA-256 adds at least 9
        // bytes of padding. A salt of 16 makes 29 and fits one 64-byte block, while 55 makes 68
        // and needs two.
        for (const std::size_t salt_size : {0u, 16u, 55u, 56u, 64u, 100u}) {
            for (const std::uint32_t count : {1u, 2u, 1000u}) {
                Bytes secret(secret_size);
                Bytes salt(salt_size);
                // The bytes wrap at 256 and are the same in every run. Secret and salt use
                // different patterns, so swapping the two would show.
                for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 7 + 1);
                for (std::size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<std::uint8_t>(i * 13 + 5);
                std::array<std::uint8_t, 32> expected{};
                // OpenSSL returns 1 on success. Without the assert, a failed call could leave the
                // expected key at its zeros and the comparison would mislead.
                ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(secret.data()),
                                            static_cast<int>(secret.size()), salt.data(), static_cast<int>(salt.size()),
                                            static_cast<int>(count), EVP_sha256(), 32, expected.data()),
                          1);
                EXPECT_EQ(hex_of(pbkdf2_sha256(secret, salt, count)), to_hex(expected))
                    << secret_size << " " << salt_size << " " << count;
            }
        }
    }
}

// Differing results show that the salt still counts when the secret is empty.
TEST(Pbkdf2Sha256, EmptySecretAndSaltAreAccepted) {
    const auto a = pbkdf2_sha256({}, {}, 1);
    const auto b = pbkdf2_sha256({}, as_bytes("s"), 1);
    EXPECT_NE(hex_of(a), hex_of(b));
}

// Differences in the last byte, the first byte and the length are each tried. This checks the
// answers only; it says nothing about timing.
TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
    const Bytes a{1, 2, 3};
    EXPECT_TRUE(constant_time_equal(a, Bytes{1, 2, 3}));
    EXPECT_FALSE(constant_time_equal(a, Bytes{1, 2, 4}));
    EXPECT_FALSE(constant_time_equal(a, Bytes{0, 2, 3}));
    EXPECT_FALSE(constant_time_equal(a, Bytes{1, 2}));
    EXPECT_TRUE(constant_time_equal(Bytes{}, Bytes{}));
}

// Reading a after the move is deliberate: moving must clear the source, so that the secret doesn't
// remain in two places.
TEST(SecretBytes, MovedFromAndWipedSecretsAreZero) {
    SecretBytes<4> a;
    a.data()[0] = 7;
    SecretBytes<4> b = std::move(a);
    EXPECT_TRUE(a.is_zero());
    EXPECT_EQ(b.data()[0], 7);
    b.wipe();
    EXPECT_TRUE(b.is_zero());
}

// A public key is 65 bytes: the marker 04, then X and Y with 32 bytes each.
TEST(P256, PublicKeyOfKnownScalars) {
    EXPECT_EQ(
        to_hex(
            public_key_of(scalar_from_hex("0000000000000000000000000000000000000000000000000000000000000001")).value()),
        "04" + std::string(kGx) + std::string(kGy));
    // n - 1 gives -G: the same X, Y = p - Gy.
    EXPECT_EQ(
        to_hex(
            public_key_of(scalar_from_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632550")).value()),
        "04" + std::string(kGx) + "b01cbd1c01e58065711814b583f061e9d431cca994cea1313449bf97c840ae0a");
}

// The values are 0, n and the largest 256-bit number. The helper that builds the scalar accepts
// them all, so the refusal has to come from public_key_of.
TEST(P256, ScalarsOutsideTheGroupAreRefused) {
    for (std::string_view s :
         {std::string_view("0000000000000000000000000000000000000000000000000000000000000000"), kOrder,
          std::string_view("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff")}) {
        auto key = public_key_of(scalar_from_hex(s));
        ASSERT_FALSE(key) << s;
        EXPECT_EQ(key.error().text(), "invalid secret key");
    }
}

TEST(P256, NewSecretsAreDistinctAndInRange) {
    const SecretScalar a = new_ephemeral_secret();
    const SecretScalar b = new_ephemeral_secret();
    EXPECT_NE(hex_of(a), hex_of(b));
    // public_key_of refuses scalars outside 1 to n - 1, so its success is the range check here.
    EXPECT_TRUE(public_key_of(a));
    EXPECT_TRUE(public_key_of(b));
}

// Each side multiplies the other's public point by its own secret, and a times bG equals b times
// aG. Agreement alone could hide an error common to both sides, so a fixed answer follows.
TEST(P256, EcdhAgreesBothWaysAndMatchesKnownAnswer) {
    const SecretScalar a = new_ephemeral_secret();
    const SecretScalar b = new_ephemeral_secret();
    const auto pa = public_key_of(a).value();
    const auto pb = public_key_of(b).value();
    const auto ab = ecdh_shared_secret(a, pb);
    const auto ba = ecdh_shared_secret(b, pa);
    ASSERT_TRUE(ab);
    ASSERT_TRUE(ba);
    EXPECT_EQ(hex_of(*ab), hex_of(*ba));

    // 2 * G has the X coordinate of the standard doubling.
    const auto two_g =
        ecdh_shared_secret(scalar_from_hex("0000000000000000000000000000000000000000000000000000000000000002"),
                           hex("04" + std::string(kGx) + std::string(kGy)));
    ASSERT_TRUE(two_g);
    // The shared secret is the X coordinate alone, 32 bytes without a marker or Y.
    EXPECT_EQ(hex_of(*two_g), "7cf27b188d034f7e8a52380304b51ac3c08969e277f21b35a60b48fc47669978");
}

TEST(P256, PointCheckRefusesEverythingButValidUncompressedPoints) {
    // 128 hex digits, so cutting g to 126 drops the last byte of Y. That byte is f5, and putting
    // f6 in its place moves the point off the curve.
    const std::string g = std::string(kGx) + std::string(kGy);
    // (0, y) is on the curve; (p, y) is the same point with X not reduced and must be refused.
    const std::string y0 = "66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4";
    struct Case {
        std::string key;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"04" + g, true},
        {"04" + std::string(64, '0') + y0, true},
        {"04" + std::string(kPrime) + y0, false},
        {"04" + std::string(kGx) + std::string(kPrime), false},
        {"02" + g, false},                        // compressed marker on a full-length key
        {"02" + std::string(kGx), false},         // compressed form
        {"04" + g.substr(0, 126) + "f6", false},  // Y off by one: not on the curve
        {"04" + std::string(128, '0'), false},    // (0, 0)
        {"04" + g + "00", false},                 // 66 bytes
        {"04" + g.substr(0, 126), false},         // 64 bytes
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_public_key(hex(c.key)), c.valid) << c.key;
        if (!c.valid) {
            // The exchange must refuse a bad key by itself, even if the caller never asked
            // is_valid_public_key. The secret is fresh and valid, so only the public key can be
            // the cause.
            auto shared = ecdh_shared_secret(new_ephemeral_secret(), hex(c.key));
            ASSERT_FALSE(shared);
            EXPECT_EQ(shared.error().text(), "invalid public key");
        }
    }
}

}  // namespace
}  // namespace qv::testing
