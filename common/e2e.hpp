// The end-to-end handshake: an ephemeral P-256 agreement bound to a key stretched from the host's
// password (or a trusted device's token), with HMAC proofs over the transcript in both directions.
// Both halves are pure functions over frame bytes; the sessions carry the frames and run the costly
// steps on the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/crypto.hpp"
#include "common/e2e_record.hpp"
#include "common/error.hpp"
#include "common/hex.hpp"

namespace qv::common {

inline constexpr std::uint32_t kPasswordOfferIterations = 300'000;
inline constexpr std::uint32_t kDeviceIterations = 10'000;
inline constexpr std::uint8_t kModePassword = 1;
inline constexpr std::uint8_t kModeDevice = 2;
inline constexpr std::size_t kHelloSize = 92;
inline constexpr std::size_t kReplySize = 97;
inline constexpr std::size_t kDeviceRecordSize = 20;
inline constexpr std::size_t kTranscriptSize = 155;

using Salt = std::array<std::uint8_t, 16>;
using Proof = std::array<std::uint8_t, 32>;

// The host's state of one hello. A handshake step consumes it: its secret scalar is wiped once the
// step has run, whatever the outcome, and a wiped offer fails every later step.
struct HandshakeOffer {
    SecretScalar secret;
    Salt salt{};
    std::uint32_t iterations = 0;
    P256PublicKey public_key{};
    std::uint8_t mode = 0;
    std::uint8_t norm_flag = 0;
};

// The viewer's answer as received; the lengths are checked by the host's step, so that the browser
// session can hand over its decoded fields as they came.
struct E2eReply {
    Bytes client_public_key;
    Bytes client_proof;
};

// The first byte of the host's answer to the viewer's reply (the values are on the wire): Accepted carries
// the host's proof, every other verdict a text for the user.
enum class HandshakeVerdict : std::uint8_t {
    Accepted = 0,
    Refused = 1,     // wrong password, or a device key that does not match
    LockedOut = 2,   // too many wrong attempts from this source
    NotTrusted = 3,  // the device record names a device the host no longer trusts
};

// The verdict a result frame carries (Accepted for an empty frame).
HandshakeVerdict handshake_verdict(std::span<const std::uint8_t> frame);

struct HostHandshake {
    SessionKeys keys;
    Proof host_proof{};
};

struct HostHello {
    Salt salt{};
    P256PublicKey host_public_key{};
    std::uint32_t iterations = 0;
    std::uint8_t mode = 0;
    bool norm_flag = false;
};

// What the viewer keeps from its reply until the host's verdict arrives.
struct ClientHandshake {
    Bytes reply;
    SessionKeys keys;
    SecretBytes<32> host_proof_key;
    Bytes transcript;
};

struct DeviceKey {
    Salt salt{};
    SecretBytes<32> key;
};

// Host side.
HandshakeOffer make_e2e_password_offer(bool norm_flag);
HandshakeOffer make_e2e_device_offer(std::span<const std::uint8_t, 16> salt);
Bytes encode_e2e_hello(const HandshakeOffer& offer);
Expected<E2eReply> parse_e2e_reply(std::span<const std::uint8_t> bytes);
std::optional<std::string> parse_device_record(std::span<const std::uint8_t> bytes);
Expected<HostHandshake> e2e_password_handshake(HandshakeOffer& offer, std::string_view password, const E2eReply& reply);
Expected<HostHandshake> e2e_host_handshake(HandshakeOffer& offer, std::span<const std::uint8_t, 32> password_key,
                                           const E2eReply& reply);
Bytes encode_e2e_ok(std::span<const std::uint8_t, 32> host_proof);
// A refusal; Accepted is sent as Refused (an accepted login is answered with encode_e2e_ok).
Bytes encode_e2e_result(HandshakeVerdict verdict, std::string_view text);

// Viewer side.
Expected<HostHello> parse_host_hello(std::span<const std::uint8_t> bytes);
Bytes make_device_record(std::string_view token);
// `min_iterations`: the least key-derivation cost this answer accepts. A password answer asks for the
// password offer's cost whatever the hello's mode says, so that a host cannot make a typed password
// cheap to guess from the reply; only a device token answering a device-mode hello accepts less.
Expected<ClientHandshake> run_client_handshake(std::span<const std::uint8_t> hello, std::string_view secret,
                                               std::uint32_t min_iterations = kDeviceIterations);
// The host proof on success; otherwise an error whose text is the refusal to show to the user.
Expected<Proof> parse_handshake_result(std::span<const std::uint8_t> bytes);
Expected<SessionKeys> verify_host_proof(std::span<const std::uint8_t, 32> host_proof_key,
                                        std::span<const std::uint8_t> transcript, SessionKeys keys,
                                        std::span<const std::uint8_t> received_proof);

// Shared.
// The secret as it enters the key derivation: with the norm flag `normalize_password`, else only
// white space trimmed at both ends.
std::string prepare_e2e_secret(std::string_view secret, bool norm_flag);
DeviceKey derive_device_key(std::string_view token);
std::string device_id_of_token(std::string_view token);

}  // namespace qv::common
