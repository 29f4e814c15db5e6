/*
 * Wraps OpenSSL hashing, key derivation and P-256 key agreement so that callers deal in spans and
 * fixed-size arrays. Failures split in two: a fault of the library itself aborts the process,
 * while a bad scalar or a bad peer point comes back as an Error, null or false. HKDF extract and
 * expand share hkdf(), and a peer point must pass checked_peer_key() before it meets a secret. A
 * refused point also has OpenSSL's per-thread error queue emptied.
 */
#include "common/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdlib>

#include "common/openssl_ptr.hpp"

namespace qv::common {

namespace {

[[noreturn]] void library_failure() { std::abort(); }

void check(int ok) {
    if (ok != 1) library_failure();
}

// OpenSSL takes byte pointers that must not be null even for empty inputs.
const unsigned char* ptr_of(std::span<const std::uint8_t> s) {
    static const unsigned char none = 0;
    return s.empty() ? &none : s.data();
}

// OSSL_PARAM constructors take a non-const pointer even for inputs. The cast holds only for
// parameters OpenSSL reads, so do not use this for an output buffer.
void* param_ptr(std::span<const std::uint8_t> s) { return const_cast<unsigned char*>(ptr_of(s)); }

// Big-endian order of P-256's group order n and field prime p.
constexpr std::array<std::uint8_t, 32> kOrder = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                                 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
constexpr std::array<std::uint8_t, 32> kPrime = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
                                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
                                                 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// a < b for 32-byte big-endian numbers, without branching on the contents.
bool less_than(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
    // The first differing byte settles the result. For a = 00 05 .. and b = 00 07 .., byte 0
    // leaves 0, byte 1 gives 0 - 1 = -1, and undecided is 0 from then on. All 32 rounds run
    // wherever the numbers differ.
    int result = 0;  // -1 a < b, 1 a > b, 0 equal so far
    for (std::size_t i = 0; i < 32; ++i) {
        const int lt = a[i] < b[i];
        const int gt = a[i] > b[i];
        const int undecided = result == 0;
        result += undecided * (gt - lt);
    }
    return result < 0;
}

// Accepts 1 to n - 1. A wiped scalar is all zeros and fails here, which is how a used-up secret is
// caught.
bool scalar_in_range(const SecretScalar& s) { return !s.is_zero() && less_than(s.span(), kOrder); }

const Error& invalid_secret_key() {
    static const Error e("invalid secret key");
    return e;
}

// The EVP key of a secret scalar; the scalar must be in range.
EvpPkeyPtr private_key_of(const SecretScalar& secret) {
    // The builder keeps a pointer to d until OSSL_PARAM_BLD_to_param copies the value, so d must
    // stay alive up to that call.
    SecretBignumPtr d(BN_secure_new());
    if (!d || BN_bin2bn(secret.data(), 32, d.get()) == nullptr) library_failure();
    OsslParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld) library_failure();
    check(OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0));
    check(OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()));
    OsslParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    if (!params) library_failure();
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx) library_failure();
    check(EVP_PKEY_fromdata_init(ctx.get()));
    EVP_PKEY* key = nullptr;
    check(EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()));
    return EvpPkeyPtr(key);
}

// The EVP key of a peer's point after the full SEC 1 check, or null when the point fails it.
EvpPkeyPtr checked_peer_key(std::span<const std::uint8_t> point) {
    // The size test must come first: point[0] needs a non-empty span, and the fixed subspans below
    // take X from bytes 1 to 32 and Y from 33 to 64.
    if (point.size() != 65 || point[0] != 0x04) return nullptr;
    // Rejects a coordinate of p or more, which would otherwise be a second encoding of its value
    // modulo p.
    if (!less_than(point.subspan<1, 32>(), kPrime) || !less_than(point.subspan<33, 32>(), kPrime)) return nullptr;
    // Importing the point checks the curve equation; the public check repeats it together with the
    // range and order checks.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(SN_X9_62_prime256v1), 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, param_ptr(point), point.size()),
        OSSL_PARAM_construct_end(),
    };
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx) library_failure();
    check(EVP_PKEY_fromdata_init(ctx.get()));
    EVP_PKEY* raw = nullptr;
    // A failure here is put down to the point, not the library, so it returns null instead of
    // going through check().
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        // A refused point leaves reasons in this thread's error queue, where a later TLS call
        // on the same thread would find them.
        ERR_clear_error();
        return nullptr;
    }
    EvpPkeyPtr key(raw);
    EvpPkeyCtxPtr check_ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check_ctx) library_failure();
    if (EVP_PKEY_public_check(check_ctx.get()) != 1) {
        ERR_clear_error();
        return nullptr;
    }
    return key;
}

}  // namespace

Sha256Digest sha256(std::span<const std::uint8_t> data) {
    Sha256Digest out;
    unsigned int n = 0;
    check(EVP_Digest(ptr_of(data), data.size(), out.data(), &n, EVP_sha256(), nullptr));
    return out;
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    Sha256Digest out;
    std::size_t n = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, ptr_of(key), key.size(), ptr_of(message), message.size(),
                  out.data(), out.size(), &n) == nullptr ||
        n != out.size())
        library_failure();
    return out;
}

namespace {

// Runs the one HKDF step that mode selects. For extract, key is the input keying material; for
// expand, it is the PRK and salt is empty.
void hkdf(int mode, std::span<const std::uint8_t> key, std::span<const std::uint8_t> salt,
          std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
    EvpKdfPtr kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
    if (!kdf) library_failure();
    EvpKdfCtxPtr ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) library_failure();
    // Six slots fit the fullest case: mode, digest, key, salt, info and the end marker. The
    // entries point at the caller's buffers and at mode itself, so these must live until
    // EVP_KDF_derive returns.
    OSSL_PARAM params[6];
    std::size_t i = 0;
    params[i++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
    params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, param_ptr(key), key.size());
    if (!salt.empty())
        params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, param_ptr(salt), salt.size());
    if (!info.empty())
        params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, param_ptr(info), info.size());
    params[i] = OSSL_PARAM_construct_end();
    check(EVP_KDF_derive(ctx.get(), out.data(), out.size(), params));
}

}  // namespace

SecretBytes<32> hkdf_extract(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm) {
    SecretBytes<32> prk;
    hkdf(EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, prk.span());
    return prk;
}

void hkdf_expand(std::span<const std::uint8_t, 32> prk, std::span<const std::uint8_t> info,
                 std::span<std::uint8_t> out) {
    // HKDF's block counter is one byte, so 255 blocks of 32 bytes, 8160 in all, is the limit.
    // Asking for more is a caller's mistake and aborts.
    if (out.size() > 255 * 32) library_failure();
    if (out.empty()) return;
    hkdf(EVP_KDF_HKDF_MODE_EXPAND_ONLY, prk, {}, info, out);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size()) return false;
    return CRYPTO_memcmp(ptr_of(a), ptr_of(b), a.size()) == 0;
}

SecretScalar new_ephemeral_secret() {
    SecretScalar s;
    // Draws again instead of reducing modulo n, which would favour small values. n is below 2^256
    // by about 2^224, so a retry is needed about once in 2^32 draws.
    do {
        random_fill(s.span());
    } while (!scalar_in_range(s));
    return s;
}

Expected<P256PublicKey> public_key_of(const SecretScalar& secret) {
    if (!scalar_in_range(secret)) return invalid_secret_key();
    // EVP offers no way to get the public point of a given scalar, so the base-point
    // multiplication uses the (non-deprecated) EC_POINT interface.
    EcGroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    BnCtxPtr bn_ctx(BN_CTX_secure_new());
    SecretBignumPtr d(BN_secure_new());
    if (!group || !bn_ctx || !d || BN_bin2bn(secret.data(), 32, d.get()) == nullptr) library_failure();
    // Must be set before the multiplication, as it asks OpenSSL to treat this secret scalar in
    // constant time.
    BN_set_flags(d.get(), BN_FLG_CONSTTIME);
    EcPointPtr point(EC_POINT_new(group.get()));
    if (!point) library_failure();
    check(EC_POINT_mul(group.get(), point.get(), d.get(), nullptr, nullptr, bn_ctx.get()));
    P256PublicKey out;
    // The uncompressed form is 1 + 32 + 32 = 65 bytes, with both coordinates padded to full width,
    // so a different length is a library failure.
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(),
                           bn_ctx.get()) != out.size())
        library_failure();
    return out;
}

bool is_valid_public_key(std::span<const std::uint8_t> key) { return checked_peer_key(key) != nullptr; }

Expected<SecretBytes<32>> ecdh_shared_secret(const SecretScalar& secret, std::span<const std::uint8_t> peer) {
    // The peer is checked before the scalar, so with both bad the caller sees "invalid public
    // key".
    EvpPkeyPtr peer_key = checked_peer_key(peer);
    if (!peer_key) return Error("invalid public key");
    if (!scalar_in_range(secret)) return invalid_secret_key();
    EvpPkeyPtr own = private_key_of(secret);
    EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    if (!ctx) library_failure();
    check(EVP_PKEY_derive_init(ctx.get()));
    if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer_key.get(), 1) != 1) {
        ERR_clear_error();
        return Error("invalid public key");
    }
    SecretBytes<32> out;
    std::size_t n = out.size();
    check(EVP_PKEY_derive(ctx.get(), out.data(), &n));
    if (n != out.size()) library_failure();
    return out;
}

}  // namespace qv::common
