/*
 * Runs both sides of a password-authenticated handshake. The host encodes an offer as a hello,
 * run_client_handshake() answers with a public key and a proof, and the host checks that proof and
 * returns its own for verify_host_proof(). Both sides feed the P-256 shared secret, the PBKDF2 key
 * and the transcript into derive_key_material(), so a difference in one of them makes the proofs
 * fail. An offer holds the host's private scalar and serves for one handshake.
 */
#include "common/e2e.hpp"

#include <algorithm>
#include <cstdlib>

#include "common/random.hpp"
#include "common/text.hpp"

namespace qv::common {

namespace {

constexpr std::string_view kHelloMagic = "QVE2";
constexpr std::uint8_t kHelloVersion = 2;
constexpr std::string_view kDeviceMagic = "QVDV";
constexpr std::string_view kTranscriptLabel = "qv-e2e-v1";
constexpr std::string_view kSessionInfo = "qv-e2e-v1 keys";
constexpr std::string_view kDirectInfo = "qv-e2e-v1 direct";
constexpr std::string_view kDeviceIdLabel = "qv-device";
// Bounds on the iteration count a hello may ask for; the upper one caps the PBKDF2 work a viewer
// does at the host's word.
constexpr std::uint32_t kMinIterations = 10'000;
constexpr std::uint32_t kMaxIterations = 5'000'000;

void append(Bytes& out, std::span<const std::uint8_t> part) { out.insert(out.end(), part.begin(), part.end()); }
void append(Bytes& out, std::string_view part) { append(out, as_bytes(part)); }

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// Both sides must pass the parts in this order. Their sizes are fixed (9 + 16 + 65 + 65 = 155
// bytes), so no length fields are needed to tell them apart.
Bytes make_transcript(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> host_key,
                      std::span<const std::uint8_t> viewer_key) {
    Bytes t;
    t.reserve(kTranscriptSize);
    append(t, kTranscriptLabel);
    append(t, salt);
    append(t, host_key);
    append(t, viewer_key);
    return t;
}

// The label separates the two directions, so a client proof cannot be sent back as the host's.
Proof make_proof(std::span<const std::uint8_t> key, std::string_view label, std::span<const std::uint8_t> transcript) {
    Bytes message;
    message.reserve(label.size() + transcript.size());
    append(message, label);
    append(message, transcript);
    return hmac_sha256(key, message);
}

// Session material: client proof key, host proof key, viewer-to-host key, host-to-viewer key.
// Direct material: direct viewer-to-host key, direct host-to-viewer key.
struct KeyMaterial {
    SecretBytes<128> session;
    SecretBytes<64> direct;
};

KeyMaterial derive_key_material(const SecretBytes<32>& shared_secret, std::span<const std::uint8_t, 32> password_key,
                                std::span<const std::uint8_t> transcript) {
    // The password key serves as the HKDF salt and the shared secret as input keying material, so
    // the PRK depends on both. The transcript digest in info ties the keys to this one exchange,
    // and the two labels keep session and direct keys independent.
    const SecretBytes<32> prk = hkdf_extract(password_key, shared_secret);
    const Sha256Digest digest = sha256(transcript);
    KeyMaterial m;
    Bytes info;
    append(info, kSessionInfo);
    append(info, digest);
    hkdf_expand(prk, info, m.session.span());
    info.clear();
    append(info, kDirectInfo);
    append(info, digest);
    hkdf_expand(prk, info, m.direct.span());
    return m;
}

// The token as both ends use it: trimmed, ASCII letters lower-cased.
std::string prepare_token(std::string_view token) {
    std::string t = trim_unicode(token);
    for (char& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return t;
}

// Both ends must use the same flag, salt and count, or their keys differ; the hello carries all
// three to the viewer.
SecretBytes<32> password_key_of(std::string_view secret, bool norm_flag, std::span<const std::uint8_t> salt,
                                std::uint32_t iterations) {
    std::string prepared = prepare_e2e_secret(secret, norm_flag);
    SecretBytes<32> key = pbkdf2_sha256(as_bytes(prepared), salt, iterations);
    secure_wipe(prepared);
    return key;
}

HandshakeOffer make_offer(std::span<const std::uint8_t, 16> salt, std::uint32_t iterations, std::uint8_t mode,
                          std::uint8_t norm_flag) {
    HandshakeOffer offer;
    offer.secret = new_ephemeral_secret();
    auto public_key = public_key_of(offer.secret);
    if (!public_key) std::abort();  // a fresh scalar is always in range
    offer.public_key = *public_key;
    std::copy(salt.begin(), salt.end(), offer.salt.begin());
    offer.iterations = iterations;
    offer.mode = mode;
    offer.norm_flag = norm_flag;
    return offer;
}

}  // namespace

std::string prepare_e2e_secret(std::string_view secret, bool norm_flag) {
    return norm_flag ? normalize_password(secret) : trim_unicode(secret);
}

HandshakeOffer make_e2e_password_offer(bool norm_flag) {
    Salt salt;
    random_fill(salt);
    return make_offer(salt, kPasswordOfferIterations, kModePassword, norm_flag ? 1 : 0);
}

// The caller supplies the salt because a stored device key is bound to the one it was derived
// with; derive_device_key() uses this same iteration count.
HandshakeOffer make_e2e_device_offer(std::span<const std::uint8_t, 16> salt) {
    return make_offer(salt, kDeviceIterations, kModeDevice, 0);
}

Bytes encode_e2e_hello(const HandshakeOffer& offer) {
    Bytes out;
    out.reserve(kHelloSize);
    append(out, kHelloMagic);
    out.push_back(kHelloVersion);
    out.push_back(offer.norm_flag);
    // Big-endian: 10000 is 0x2710 and goes out as 00 00 27 10. parse_host_hello() reads by fixed
    // offsets: version 4, flag 5, count 6-9, salt 10-25, public key 26-90, mode 91. A change of
    // order here must be made there too.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(offer.iterations >> shift));
    append(out, offer.salt);
    append(out, offer.public_key);
    out.push_back(offer.mode);
    return out;
}

Expected<E2eReply> parse_e2e_reply(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kReplySize) return Error("malformed handshake reply");
    E2eReply reply;
    reply.client_public_key.assign(bytes.begin(), bytes.begin() + 65);
    reply.client_proof.assign(bytes.begin() + 65, bytes.end());
    return reply;
}

std::optional<std::string> parse_device_record(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != kDeviceRecordSize || !starts_with(bytes, kDeviceMagic)) return std::nullopt;
    return to_hex(bytes.subspan(kDeviceMagic.size()));
}

Expected<HostHandshake> e2e_password_handshake(HandshakeOffer& offer, std::string_view password,
                                               const E2eReply& reply) {
    const SecretBytes<32> key = password_key_of(password, offer.norm_flag != 0, offer.salt, offer.iterations);
    return e2e_host_handshake(offer, key, reply);
}

Expected<HostHandshake> e2e_host_handshake(HandshakeOffer& offer, std::span<const std::uint8_t, 32> password_key,
                                           const E2eReply& reply) {
    // Wipes the scalar on every return path, failures included. A second call with the same offer
    // and a valid point then meets a zero scalar and gets "invalid secret key", so an offer allows
    // one password guess.
    struct WipeOnExit {
        HandshakeOffer& offer;
        ~WipeOnExit() { offer.secret.wipe(); }
    } consume{offer};

    if (reply.client_public_key.size() != 65 || reply.client_proof.size() != 32) return Error("malformed handshake");
    // Checks the viewer's point fully before using it ("invalid public key").
    auto shared = ecdh_shared_secret(offer.secret, reply.client_public_key);
    if (!shared) return std::move(shared).error();

    const Bytes transcript = make_transcript(offer.salt, offer.public_key, reply.client_public_key);
    const KeyMaterial m = derive_key_material(*shared, password_key, transcript);
    const Proof expected = make_proof(m.session.sub<0, 32>(), "client", transcript);
    // A wrong password changes the HKDF output and with it the proof key. No cipher or host proof
    // is made until this passes, so the viewer has to prove itself first.
    if (!constant_time_equal(expected, reply.client_proof)) return Error("wrong password");

    // The ciphers are ordered sending, receiving, direct sending, direct receiving as the host
    // sees them; the viewer takes the same slices swapped within each pair.
    return HostHandshake{
        SessionKeys{
            new_record_cipher(m.session.sub<96, 32>()),
            new_record_cipher(m.session.sub<64, 32>()),
            new_record_cipher(m.direct.sub<32, 32>()),
            new_record_cipher(m.direct.sub<0, 32>()),
        },
        make_proof(m.session.sub<32, 32>(), "host", transcript),
    };
}

Bytes encode_e2e_ok(std::span<const std::uint8_t, 32> host_proof) {
    Bytes out(1 + host_proof.size());
    out[0] = static_cast<std::uint8_t>(HandshakeVerdict::Accepted);
    std::copy(host_proof.begin(), host_proof.end(), out.begin() + 1);
    return out;
}

HandshakeVerdict handshake_verdict(std::span<const std::uint8_t> frame) {
    return frame.empty() ? HandshakeVerdict::Accepted : static_cast<HandshakeVerdict>(frame[0]);
}

Bytes encode_e2e_result(HandshakeVerdict verdict, std::string_view text) {
    Bytes out(1 + text.size());
    // Accepted becomes Refused because an accepting frame must carry a proof, as encode_e2e_ok()
    // writes it. Otherwise a 32-byte text would make a 33-byte frame that parses as a proof.
    out[0] = verdict == HandshakeVerdict::Accepted ? static_cast<std::uint8_t>(HandshakeVerdict::Refused)
                                                   : static_cast<std::uint8_t>(verdict);
    std::copy(text.begin(), text.end(), out.begin() + 1);
    return out;
}

Expected<HostHello> parse_host_hello(std::span<const std::uint8_t> bytes) {
    // Ten bytes make the version byte readable. The version is tested before the exact length, so
    // a hello of another version and size gets its update message rather than "malformed
    // handshake".
    if (bytes.size() < 10 || !starts_with(bytes, kHelloMagic))
        return Error("the remote computer does not support encrypted connections (update it)");
    const std::uint8_t version = bytes[4];
    if (version == 1) return Error("the remote computer runs an older Quorvane: update it");
    if (version >= 3) return Error("the remote computer runs a newer Quorvane: update this app");
    if (version == 0 || bytes.size() != kHelloSize) return Error("malformed handshake");
    HostHello hello;
    hello.iterations = std::uint32_t(bytes[6]) << 24 | std::uint32_t(bytes[7]) << 16 | std::uint32_t(bytes[8]) << 8 |
                       std::uint32_t(bytes[9]);
    if (hello.iterations < kMinIterations || hello.iterations > kMaxIterations)
        return Error("unreasonable key derivation cost");
    std::copy_n(bytes.begin() + 10, 16, hello.salt.begin());
    std::copy_n(bytes.begin() + 26, 65, hello.host_public_key.begin());
    hello.mode = bytes[91];
    hello.norm_flag = bytes[5] != 0;
    return hello;
}

Bytes make_device_record(std::string_view token) {
    Bytes out;
    out.reserve(kDeviceRecordSize);
    append(out, kDeviceMagic);
    // The dereference relies on device_id_of_token() returning to_hex() output: 32 digits, which
    // give 16 bytes after the 4-byte magic.
    append(out, *from_hex(device_id_of_token(token)));
    return out;
}

Expected<ClientHandshake> run_client_handshake(std::span<const std::uint8_t> hello_bytes, std::string_view secret,
                                               std::uint32_t min_iterations) {
    auto hello = parse_host_hello(hello_bytes);
    if (!hello) return std::move(hello).error();
    if (hello->iterations < min_iterations) return Error("unreasonable key derivation cost");

    SecretScalar own = new_ephemeral_secret();
    auto own_public = public_key_of(own);
    if (!own_public) return std::move(own_public).error();
    // Done before PBKDF2, so a bad host key is refused without the slow derivation. The scalar has
    // no further use and is wiped at once, even on failure.
    auto shared = ecdh_shared_secret(own, hello->host_public_key);
    own.wipe();
    if (!shared) return std::move(shared).error();

    const SecretBytes<32> password_key = password_key_of(secret, hello->norm_flag, hello->salt, hello->iterations);
    Bytes transcript = make_transcript(hello->salt, hello->host_public_key, *own_public);
    const KeyMaterial m = derive_key_material(*shared, password_key, transcript);

    ClientHandshake out{
        {},
        SessionKeys{
            new_record_cipher(m.session.sub<64, 32>()),
            new_record_cipher(m.session.sub<96, 32>()),
            new_record_cipher(m.direct.sub<0, 32>()),
            new_record_cipher(m.direct.sub<32, 32>()),
        },
        {},
        {},
    };
    out.reply.reserve(kReplySize);
    append(out.reply, *own_public);
    append(out.reply, make_proof(m.session.sub<0, 32>(), "client", transcript));
    // m is wiped when this function returns, so the host proof key is copied out for
    // verify_host_proof().
    const auto host_key = m.session.sub<32, 32>();
    std::copy(host_key.begin(), host_key.end(), out.host_proof_key.data());
    out.transcript = std::move(transcript);
    return out;
}

Expected<Proof> parse_handshake_result(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return Error("empty handshake result");
    // Only a 33-byte accepting frame (1 + 32) yields a proof. Other frames become an error whose
    // text starts at byte 1, so a lone verdict byte gives an empty message.
    if (bytes.size() == 33 && handshake_verdict(bytes) == HandshakeVerdict::Accepted) {
        Proof proof;
        std::copy(bytes.begin() + 1, bytes.end(), proof.begin());
        return proof;
    }
    return Error(utf8_lossy(bytes.subspan(1)));
}

// Takes the keys by value and hands them back only on a match, so a caller who passes them in by
// move cannot go on with an unproven host. A proof of the wrong length also fails.
Expected<SessionKeys> verify_host_proof(std::span<const std::uint8_t, 32> host_proof_key,
                                        std::span<const std::uint8_t> transcript, SessionKeys keys,
                                        std::span<const std::uint8_t> received_proof) {
    const Proof expected = make_proof(host_proof_key, "host", transcript);
    if (!constant_time_equal(expected, received_proof))
        return Error("the remote computer could not prove it knows the password");
    return keys;
}

// Each call draws a new salt, so the same token gives a different key each time and the salt must
// be kept beside the key.
DeviceKey derive_device_key(std::string_view token) {
    DeviceKey out;
    random_fill(out.salt);
    std::string prepared = prepare_token(token);
    out.key = pbkdf2_sha256(as_bytes(prepared), out.salt, kDeviceIterations);
    secure_wipe(prepared);
    return out;
}

// Unlike the device key this uses no salt, so a token maps to the same id every time, whatever the
// case of its ASCII letters. The first 16 digest bytes become 32 hex digits.
std::string device_id_of_token(std::string_view token) {
    std::string prepared = prepare_token(token);
    Bytes message;
    message.reserve(kDeviceIdLabel.size() + prepared.size());
    append(message, kDeviceIdLabel);
    append(message, prepared);
    const Sha256Digest digest = sha256(message);
    secure_wipe(message);
    secure_wipe(prepared);
    return to_hex(std::span<const std::uint8_t>(digest).first(16));
}

}  // namespace qv::common
