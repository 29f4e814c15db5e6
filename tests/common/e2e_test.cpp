/*
 * Runs the encrypted login handshake between host and viewer as plain function calls, with the
 * frames passed as byte vectors instead of over a network. An offer is encoded as a hello, the
 * viewer answers with its public key and proof, the host step checks that proof and yields keys
 * and its own proof, and the viewer gets its keys back once the host proof is verified. The order
 * matters because the host step uses up the offer's secret and the viewer's keys are moved into
 * the last check. Other tests fix the byte layouts, the order of parse errors, the password
 * folding rules and the device token derivation.
 */
#include "common/e2e.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/random.hpp"

namespace qv::testing {

using namespace qv::common;
namespace {

// The result is unwrapped without a check, so the argument must be valid hex with an even number
// of digits.
Bytes hex(std::string_view h) { return from_hex(h).value(); }
Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// An offer like a password offer but at the device cost, so that tests stay quick.
HandshakeOffer quick_password_offer(bool norm_flag) {
    // A new random salt per call keeps two quick offers from sharing a derived password key by
    // chance.
    Salt salt;
    random_fill(salt);
    HandshakeOffer offer = make_e2e_device_offer(salt);
    offer.mode = kModePassword;
    // The flag is kept as a number because it travels as one byte of the hello.
    offer.norm_flag = norm_flag ? 1 : 0;
    return offer;
}

// Every direction of both paths carries a record from one side to the other.
void expect_paired(SessionKeys& host, SessionKeys& viewer) {
    // Holds references, so sealing and opening advance the caller's own ciphers and not copies of
    // them.
    struct Direction {
        RecordCipher& from;
        RecordCipher& to;
        const char* name;
    };
    // The direction's name serves as both the payload and the failure message. Each of the eight
    // ciphers is used exactly once here, which leaves them at the same record count for the check
    // after the loop. Dropping a direction could make that check pass because of a counter
    // mismatch instead of a key mismatch.
    for (Direction d :
         {Direction{host.send, viewer.receive, "host send"}, Direction{viewer.send, host.receive, "viewer send"},
          Direction{host.direct_send, viewer.direct_receive, "host direct"},
          Direction{viewer.direct_send, host.direct_receive, "viewer direct"}}) {
        auto opened = e2e_open(d.to, e2e_seal(d.from, text_bytes(d.name)).value());
        ASSERT_TRUE(opened) << d.name;
        EXPECT_EQ(*opened, text_bytes(d.name));
    }
    // Same counter value, other path: the keys differ.
    EXPECT_FALSE(e2e_open(viewer.direct_receive, e2e_seal(host.send, text_bytes("x")).value()));
}

// The host side stays an Expected because several tests want it refused, while the viewer side is
// unwrapped: its half succeeds even with a wrong password, which it cannot notice by itself.
struct HostReply {
    Expected<HostHandshake> host;
    ClientHandshake client;
};

// Viewer half against host half as plain calls, with the frames as bytes in between.
HostReply run_password_exchange(HandshakeOffer& offer, std::string_view viewer_secret, std::string_view host_password) {
    auto client = run_client_handshake(encode_e2e_hello(offer), viewer_secret);
    EXPECT_TRUE(client) << client.error().full_text();
    auto reply = parse_e2e_reply(client->reply);
    EXPECT_TRUE(reply);
    // The host works from the offer it kept and not from the encoded hello, so a field lost in
    // encoding would show up as a failed proof if it enters the computation.
    auto host = e2e_password_handshake(offer, host_password, *reply);
    return {std::move(host), std::move(*client)};
}

// Uses the real password offer at its full 300,000 iterations; most other tests use the quick one.
TEST(E2eHandshake, FullPasswordExchange) {
    HandshakeOffer offer = make_e2e_password_offer(true);
    EXPECT_EQ(offer.iterations, 300'000u);
    EXPECT_EQ(offer.mode, 1);
    EXPECT_EQ(offer.norm_flag, 1);

    const Bytes hello = encode_e2e_hello(offer);
    // 92 bytes are 4 of magic, 1 version, 1 norm flag, 4 iteration count, 16 salt, 65 public key
    // and 1 mode.
    ASSERT_EQ(hello.size(), 92u);
    auto client = run_client_handshake(hello, "Ab12-CD34").value();
    // 97 bytes are the 65-byte viewer public key followed by the 32-byte proof.
    ASSERT_EQ(client.reply.size(), 97u);
    EXPECT_EQ(client.transcript.size(), 155u);

    // The two spellings differ in case and in the dash, and match because the offer was made with
    // the norm flag set.
    auto host = e2e_password_handshake(offer, "ab12cd34", parse_e2e_reply(client.reply).value());
    ASSERT_TRUE(host) << host.error().full_text();
    // The ephemeral secret is wiped on success, so the same offer cannot complete a second
    // handshake.
    EXPECT_TRUE(offer.secret.is_zero());

    const Bytes verdict = encode_e2e_ok(host->host_proof);
    // One verdict byte, 0 for accepted, followed by the 32-byte host proof.
    ASSERT_EQ(verdict.size(), 33u);
    auto proof = parse_handshake_result(verdict);
    ASSERT_TRUE(proof);
    // The viewer's session keys are moved in and handed back on success, so they must be taken
    // from the result and not from client afterwards.
    auto keys = verify_host_proof(client.host_proof_key, client.transcript, std::move(client.keys), *proof);
    ASSERT_TRUE(keys) << keys.error().full_text();
    expect_paired(host->keys, *keys);
}

// Covers the login by stored device key: the host keeps a salt and a derived key rather than the
// token, and must repeat that same salt in its hello for the viewer to derive the same key.
TEST(E2eHandshake, FullDeviceExchange) {
    // 32 random bytes become a token of 64 hex characters.
    const std::string token = to_hex(random_bytes(32));
    // The host stores salt and key when it trusts the device; surrounding space and case don't matter.
    std::string shouted = token;
    // The cast to unsigned char is required because toupper has undefined behaviour for negative
    // values other than EOF.
    for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const DeviceKey stored = derive_device_key("  " + shouted + "\n");
    // The derivation runs over the 64 lower-case characters of the token, not over the 32 bytes
    // they encode. Comparing as hex also makes a failure readable.
    EXPECT_EQ(to_hex(std::span<const std::uint8_t>(stored.key)),
              to_hex(std::span<const std::uint8_t>(pbkdf2_sha256(as_bytes(token), stored.salt, 10'000))));

    // First hello is a password offer; the viewer answers with its device record.
    const Bytes record = make_device_record(token);
    // 20 bytes are the 4-byte tag and the 16-byte device id.
    ASSERT_EQ(record.size(), 20u);
    const auto id = parse_device_record(record);
    ASSERT_TRUE(id);
    EXPECT_EQ(*id, device_id_of_token(token));

    HandshakeOffer offer = make_e2e_device_offer(stored.salt);
    const Bytes hello = encode_e2e_hello(offer);
    // Reading the hello back shows what the viewer will act on: mode 2, the lower device cost and
    // the salt that belongs to the stored key.
    const auto parsed = parse_host_hello(hello).value();
    EXPECT_EQ(parsed.mode, 2);
    EXPECT_EQ(parsed.iterations, 10'000u);
    EXPECT_FALSE(parsed.norm_flag);
    EXPECT_EQ(parsed.salt, stored.salt);

    auto client = run_client_handshake(hello, token).value();
    // The device path passes the ready-made key here, whereas e2e_password_handshake takes the
    // password text and derives the key from the offer's salt and cost.
    auto host = e2e_host_handshake(offer, stored.key, parse_e2e_reply(client.reply).value());
    ASSERT_TRUE(host) << host.error().full_text();
    EXPECT_TRUE(offer.secret.is_zero());
    auto keys = verify_host_proof(client.host_proof_key, client.transcript, std::move(client.keys),
                                  parse_handshake_result(encode_e2e_ok(host->host_proof)).value());
    ASSERT_TRUE(keys);
    expect_paired(host->keys, *keys);

    // Another token against the same stored key is refused.
    HandshakeOffer second = make_e2e_device_offer(stored.salt);
    // The viewer half completes with an unrelated token; the mismatch shows when the host checks
    // the proof, and gives the same text as a wrong password.
    auto other = run_client_handshake(encode_e2e_hello(second), to_hex(random_bytes(32))).value();
    auto refused = e2e_host_handshake(second, stored.key, parse_e2e_reply(other.reply).value());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "wrong password");
}

// Two halves that share a mistake would still agree with each other, so this test pins the host
// step to fixed outputs. A change in the key schedule, the transcript or the labels fails here
// even if both sides change together.
TEST(E2eHandshake, HostStepMatchesIndependentlyComputedSchedule) {
    // Values computed outside OpenSSL: fixed scalars, salt 00..0f, 10,000 iterations, "correct horse".
    HandshakeOffer offer;
    const Bytes h = hex("8f71823cc34025c48336f8bda1ab96bf05969daa37e349462eefbfdb35cba3ff");
    std::copy(h.begin(), h.end(), offer.secret.data());
    // The public key must be derived from the fixed secret, because the offer is filled by hand
    // and nothing else keeps the two consistent.
    offer.public_key = public_key_of(offer.secret).value();
    EXPECT_EQ(to_hex(offer.public_key),
              "04ec60a99b6629716a60328ca1f0799d996a8e72e240c788c7cc8cb6ac645783a1969f62a3330ccc7b36607f71652f35c7"
              "0776b55a1182676612aaa912063e0e51");
    for (std::uint8_t i = 0; i < 16; ++i) offer.salt[i] = i;
    offer.iterations = 10'000;
    offer.mode = kModePassword;
    // With the flag off the password is still trimmed at both ends, but its inner space counts.
    offer.norm_flag = 0;

    // The viewer's 65-byte key and 32-byte proof are fixed too, so the host accepts only if its
    // own computation arrives at this proof.
    const E2eReply reply{
        hex("0411706f99f37d74a9ae5cb2a99aea2e90ad94c2dea7499bcc3d8e0f7da65d55fa63b13511cff21294a4b6a9815d457d62"
            "ba5237483eb70bb3e77ab389885b6e61"),
        hex("77041541e7c65a7df8d64638c333ee64933baa42383f091e6383e9e09b5afe96")};
    // The space in front and the tab behind are there on purpose: trimming must reduce this to the
    // "correct horse" the values were computed from.
    auto host = e2e_password_handshake(offer, " correct horse\t", reply);
    ASSERT_TRUE(host) << host.error().full_text();
    EXPECT_EQ(to_hex(host->host_proof), "cab26af0043c6ba8aa9530d62ef23d61d1fbd02fc9f7be0ec26565d011996db9");

    auto cipher = [](std::string_view key_hex) {
        const Bytes k = hex(key_hex);
        // The fixed-size span needs exactly 32 bytes, so key_hex must have 64 digits.
        return new_record_cipher(std::span<const std::uint8_t, 32>(k.data(), 32));
    };
    // One key per direction and path: h2v and v2h for the relayed path, dh2v and dv2h for the
    // direct one. They play the viewer's part against the host's ciphers.
    auto h2v = cipher("ec42fbef48c5b9cf4943c59fcb944012bdd55e26b4acfb315405a2cee2e6c0a1");
    auto v2h = cipher("959d41925ecc0efe89fb5765e85ae9b04a0c6ba68dc6bdf5becff07d7bc4bd75");
    auto dh2v = cipher("068f46f61319725ddceb0a73a21b99b3cd3509474b56a021c502907ddd975203");
    auto dv2h = cipher("b9adbfb487bb949351edcba849b2208c1c46f0d139d379d68df97ebb51526f0f");
    // A record opens only under the matching key, so these four checks compare the host's session
    // keys with the expected ones without reading them out.
    EXPECT_TRUE(e2e_open(h2v, e2e_seal(host->keys.send, text_bytes("a")).value()));
    EXPECT_TRUE(e2e_open(host->keys.receive, e2e_seal(v2h, text_bytes("b")).value()));
    EXPECT_TRUE(e2e_open(dh2v, e2e_seal(host->keys.direct_send, text_bytes("c")).value()));
    EXPECT_TRUE(e2e_open(host->keys.direct_receive, e2e_seal(dv2h, text_bytes("d")).value()));
}

// The host is the side that detects a wrong password, from the viewer's proof. The viewer learns
// of it through the refusal frame, whose text becomes its error.
TEST(E2eHandshake, WrongPasswordFailsOnTheHostAndReachesTheViewerAsRefusal) {
    HandshakeOffer offer = quick_password_offer(false);
    auto r = run_password_exchange(offer, "guess", "secret");
    ASSERT_FALSE(r.host);
    EXPECT_EQ(r.host.error().text(), "wrong password");
    // The secret is wiped on failure as well, so one offer allows one password guess.
    EXPECT_TRUE(offer.secret.is_zero());
    auto verdict = parse_handshake_result(encode_e2e_result(HandshakeVerdict::Refused, "wrong password"));
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().text(), "wrong password");
}

// A reply is tied to the key pair it answered. Without that, a recorded reply could be sent again
// to a later offer.
TEST(E2eHandshake, ReplyDoesNotWorkAgainstAnotherOffer) {
    HandshakeOffer first = quick_password_offer(false);
    HandshakeOffer second = quick_password_offer(false);
    EXPECT_NE(first.salt, second.salt);
    EXPECT_NE(first.public_key, second.public_key);
    // Same salt, so only the key pair differs.
    second.salt = first.salt;
    auto client = run_client_handshake(encode_e2e_hello(first), "pw").value();
    const auto reply = parse_e2e_reply(client.reply).value();
    auto replayed = e2e_password_handshake(second, "pw", reply);
    ASSERT_FALSE(replayed);
    EXPECT_EQ(replayed.error().text(), "wrong password");
    // The failed attempt above spent the second offer and left the first one usable, so this shows
    // the reply itself was good.
    EXPECT_TRUE(e2e_password_handshake(first, "pw", reply));
    // The offer is spent now; it does not serve a second step.
    EXPECT_FALSE(e2e_password_handshake(first, "pw", reply));
}

TEST(E2eHandshake, PasswordOffersAreFresh) {
    const HandshakeOffer a = make_e2e_password_offer(false);
    const HandshakeOffer b = make_e2e_password_offer(false);
    EXPECT_NE(a.salt, b.salt);
    EXPECT_NE(a.public_key, b.public_key);
    EXPECT_EQ(a.norm_flag, 0);
    // Checks that the offer's two halves belong together, besides being different from one offer
    // to the next.
    EXPECT_EQ(a.public_key, public_key_of(a.secret).value());
}

// Lengths are reported as a malformed handshake and keys of the right length as an invalid public
// key. In each case the offer is spent, even though no proof was compared.
TEST(E2eHandshake, HostStepRefusesBadViewerKeysAndLengths) {
    HandshakeOffer probe = quick_password_offer(false);
    auto client = run_client_handshake(encode_e2e_hello(probe), "pw").value();
    // A genuine reply is split at byte 65, so each case below spoils one half and keeps the other
    // well formed.
    const Bytes key(client.reply.begin(), client.reply.begin() + 65);
    const Bytes proof(client.reply.begin() + 65, client.reply.end());

    Bytes compressed = key;
    // 0x02 marks a compressed point, which does not fit a 65-byte key; the uncompressed form
    // starts with 0x04.
    compressed[0] = 0x02;
    Bytes off_curve = key;
    // Flipping the lowest bit of y moves the point off the curve, since for a given x just y and
    // its negative are valid. The prefix and length stay right, so only a real curve check catches
    // it.
    off_curve[64] ^= 1;
    struct Case {
        Bytes key;
        Bytes proof;
        std::string error;
    };
    const std::vector<Case> cases = {
        {Bytes(key.begin(), key.end() - 1), proof, "malformed handshake"},
        {key, Bytes(proof.begin(), proof.end() - 1), "malformed handshake"},
        {key, Bytes{}, "malformed handshake"},
        {compressed, proof, "invalid public key"},
        {off_curve, proof, "invalid public key"},
        {Bytes(65, 0), proof, "invalid public key"},
    };
    for (const auto& c : cases) {
        // A new offer is needed per case because the host step wipes the secret even when it
        // refuses.
        HandshakeOffer offer = quick_password_offer(false);
        auto r = e2e_password_handshake(offer, "pw", E2eReply{c.key, c.proof});
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text(), c.error);
        EXPECT_TRUE(offer.secret.is_zero()) << c.error;
    }
}

// The viewer validates the host's key as well, before it derives anything it would send.
TEST(E2eHandshake, ViewerRefusesAnInvalidHostKey) {
    HandshakeOffer offer = quick_password_offer(false);
    Bytes hello = encode_e2e_hello(offer);
    // Offset 26 is the first byte of the host key and offset 90 its last.
    hello[26] = 0x03;
    auto r = run_client_handshake(hello, "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid public key");
    // The prefix is put back first, so the second refusal can come only from the changed last
    // byte.
    hello[26] = 0x04;
    hello[90] ^= 1;
    r = run_client_handshake(hello, "pw");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "invalid public key");

    // Nine bytes are too short to hold the magic, version and cost, so this ends in the hello
    // parser and the key is not looked at.
    auto bad_hello = run_client_handshake(Bytes(9, 'Q'), "pw");
    ASSERT_FALSE(bad_hello);
    EXPECT_EQ(bad_hello.error().text(), "the remote computer does not support encrypted connections (update it)");
}

// A correct password on both sides is not enough: the viewer gives out no keys until the host has
// proved itself.
TEST(E2eHandshake, ViewerRefusesAWrongHostProof) {
    HandshakeOffer offer = quick_password_offer(false);
    auto r = run_password_exchange(offer, "pw", "pw");
    ASSERT_TRUE(r.host);
    Proof forged = r.host->host_proof;
    // One flipped bit in the last of the 32 bytes also shows that the comparison covers the whole
    // proof.
    forged[31] ^= 1;
    auto keys = verify_host_proof(r.client.host_proof_key, r.client.transcript, std::move(r.client.keys), forged);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().text(), "the remote computer could not prove it knows the password");
}

// With the flag on, case, dashes and white space are ignored, so " AB\t12-CD\n" and "ab-12-cd"
// both become "ab12cd". With it off, just the white space at the ends is dropped and the rest must
// match exactly.
TEST(E2eHandshake, NormFlagDecidesWhichPasswordsAreEquivalent) {
    struct Case {
        bool norm;
        std::string viewer;
        std::string host;
        bool accepted;
    };
    // The letters after \x84 and \xA4 stand in separate literals because a hex escape takes in as
    // many hex digits as follow, and "BC" would become part of it. The case folding reaches beyond
    // ASCII, and trimming covers the wide space U+3000.
    const std::vector<Case> cases = {
        {true, "Ab-12 cd", "ab12cd", true},
        {true, " AB\t12-CD\n", "ab-12-cd", true},
        {true,
         "\xC3\x84"
         "BC",
         "\xC3\xA4"
         "bc",
         true},  // Ä vs ä
        {true, "ab12ce", "ab12cd", false},
        {false, "  Secret Pass \n", "Secret Pass", true},
        {false, "\xE3\x80\x80pw\xE3\x80\x80", "pw", true},  // U+3000 at both ends
        {false, "secret pass", "Secret Pass", false},
        {false, "SecretPass", "Secret Pass", false},
        {false, "Secret-Pass", "Secret Pass", false},
    };
    for (const auto& c : cases) {
        HandshakeOffer offer = quick_password_offer(c.norm);
        auto r = run_password_exchange(offer, c.viewer, c.host);
        // EXPECT instead of ASSERT lets the remaining pairs run after a mismatch.
        EXPECT_EQ(r.host.has_value(), c.accepted) << c.viewer << " / " << c.host;
    }
}

// Pins the hello byte by byte, since a symmetric change in encoder and parser would pass a plain
// round trip.
TEST(E2eHello, LayoutAndRoundTrip) {
    HandshakeOffer offer = make_e2e_password_offer(true);
    const Bytes hello = encode_e2e_hello(offer);
    ASSERT_EQ(hello.size(), 92u);
    EXPECT_EQ(Bytes(hello.begin(), hello.begin() + 6), (Bytes{'Q', 'V', 'E', '2', 2, 1}));
    // The count is big-endian: 300,000 is 0x000493E0.
    EXPECT_EQ(Bytes(hello.begin() + 6, hello.begin() + 10), (Bytes{0x00, 0x04, 0x93, 0xe0}));  // 300,000
    EXPECT_TRUE(std::equal(offer.salt.begin(), offer.salt.end(), hello.begin() + 10));
    EXPECT_TRUE(std::equal(offer.public_key.begin(), offer.public_key.end(), hello.begin() + 26));
    // The mode is the last byte, after the key, and not next to the version and norm flag.
    EXPECT_EQ(hello[91], 1);

    const auto parsed = parse_host_hello(hello).value();
    EXPECT_EQ(parsed.salt, offer.salt);
    EXPECT_EQ(parsed.host_public_key, offer.public_key);
    EXPECT_EQ(parsed.iterations, 300'000u);
    EXPECT_EQ(parsed.mode, 1);
    EXPECT_TRUE(parsed.norm_flag);
}

// The parser's order decides which message a user sees: at least 10 bytes and the magic, then the
// version, then the exact length, then the cost. The version must come before the length so that a
// peer with a differently sized hello is told to update.
TEST(E2eHello, ParseChecksInOrder) {
    HandshakeOffer offer = quick_password_offer(false);
    const Bytes good = encode_e2e_hello(offer);
    auto with = [&](std::size_t at, std::uint8_t value) {
        Bytes b = good;
        b[at] = value;
        return b;
    };
    auto sized = [&](const Bytes& b, std::size_t n) {
        // Cuts the frame or pads it with zeros to n bytes.
        Bytes r = b;
        r.resize(n, 0);
        return r;
    };
    auto count = [&](std::uint32_t n) {
        Bytes b = good;
        // Writes n big-endian at offset 6; 9,999 becomes 00 00 27 0F.
        for (int i = 0; i < 4; ++i) b[6 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
        return b;
    };
    const std::string unsupported = "the remote computer does not support encrypted connections (update it)";
    const std::string older = "the remote computer runs an older Quorvane: update it";
    const std::string newer = "the remote computer runs a newer Quorvane: update this app";
    const std::string malformed = "malformed handshake";
    const std::string cost = "unreasonable key derivation cost";
    struct Case {
        Bytes hello;
        std::string error;  // empty: accepted
    };
    // The version 1 hello cut to 10 bytes still reports the older version, while a version 2 hello
    // of that size is malformed. Version 0 is malformed and not old. The cost bounds are inclusive
    // at both ends, 10,000 and 5,000,000.
    const std::vector<Case> cases = {
        {Bytes{}, unsupported},
        {sized(good, 9), unsupported},
        {with(3, '3'), unsupported},
        {with(4, 1), older},
        {sized(with(4, 1), 10), older},
        {with(4, 3), newer},
        {with(4, 255), newer},
        {with(4, 0), malformed},
        {sized(good, 10), malformed},
        {sized(good, 91), malformed},
        {sized(good, 93), malformed},
        {count(9'999), cost},
        {count(5'000'001), cost},
        {count(0), cost},
        {count(10'000), ""},
        {count(5'000'000), ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = parse_host_hello(cases[i].hello);
        if (cases[i].error.empty()) {
            EXPECT_TRUE(r) << i;
        } else {
            ASSERT_FALSE(r) << i;
            EXPECT_EQ(r.error().text(), cases[i].error) << i;
        }
    }
    // Any nonzero norm byte counts as set.
    EXPECT_TRUE(parse_host_hello(with(5, 7)).value().norm_flag);
    EXPECT_FALSE(parse_host_hello(with(5, 0)).value().norm_flag);
}

TEST(E2eFrames, ReplyAndDeviceRecordParsing) {
    Bytes reply(97);
    // Counting bytes make a wrong split visible: the proof must start with 65. The key half starts
    // with 0 and is still accepted, so the parser checks length alone and leaves the key to the
    // host step.
    for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(i);
    const auto parsed = parse_e2e_reply(reply).value();
    EXPECT_EQ(parsed.client_public_key, Bytes(reply.begin(), reply.begin() + 65));
    EXPECT_EQ(parsed.client_proof, Bytes(reply.begin() + 65, reply.end()));

    // 20 bytes like a real device record but with another tag, so the length cannot be what
    // rejects it.
    const Bytes not_device = text_bytes("QVDX0123456789abcdef");
    for (const Bytes& b : {Bytes(96), Bytes(98), Bytes{}, not_device}) {
        auto r = parse_e2e_reply(b);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "malformed handshake reply");
    }

    Bytes record = text_bytes("QVDV");
    const Bytes id = hex("00112233445566778899AABBCCDDEEFF");
    record.insert(record.end(), id.begin(), id.end());
    // The id comes back in lower case whatever the case of the input, so it can be compared with
    // device_id_of_token.
    EXPECT_EQ(parse_device_record(record), "00112233445566778899aabbccddeeff");
    EXPECT_FALSE(parse_device_record(not_device));
    EXPECT_FALSE(parse_device_record(Bytes(record.begin(), record.end() - 1)));
    Bytes longer = record;
    longer.push_back(0);
    EXPECT_FALSE(parse_device_record(longer));
}

TEST(E2eFrames, ResultEncoding) {
    // The verdicts' wire values; an accepted login is never sent as a refusal, and a verdict this side does
    // not know passes unchanged.
    struct Case {
        HandshakeVerdict verdict;
        std::string text;
        Bytes expected;
        // What handshake_verdict reads from the frame. It differs from the verdict sent for
        // Accepted, which is written as 0x01.
        HandshakeVerdict read_back;
    };
    using enum HandshakeVerdict;
    const auto unknown = static_cast<HandshakeVerdict>(200);
    const std::vector<Case> cases = {
        {Accepted, "x", Bytes{0x01, 'x'}, Refused}, {Refused, "", Bytes{0x01}, Refused},
        {NotTrusted, "", Bytes{0x03}, NotTrusted},  {LockedOut, "ab", Bytes{0x02, 'a', 'b'}, LockedOut},
        {unknown, "a", Bytes{200, 'a'}, unknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_e2e_result(c.verdict, c.text), c.expected) << int(c.verdict);
        EXPECT_EQ(handshake_verdict(c.expected), c.read_back) << int(c.verdict);
    }
    // An empty frame reads as Accepted here, while parse_handshake_result reports an error for it;
    // a login must be judged by the latter.
    EXPECT_EQ(handshake_verdict(Bytes{}), Accepted);

    Proof proof;
    proof.fill(0xab);
    Bytes ok = encode_e2e_ok(proof);
    EXPECT_EQ(ok[0], 0);
    EXPECT_EQ(Bytes(ok.begin() + 1, ok.end()), Bytes(32, 0xab));
}

// A frame is a success only with a first byte of 0 and a length of exactly 33. Otherwise the bytes
// after the first are the error text.
TEST(E2eFrames, ResultParsing) {
    Bytes ok(33, 0x5a);
    ok[0] = 0;
    EXPECT_EQ(parse_handshake_result(ok).value(), [] {
        Proof p;
        p.fill(0x5a);
        return p;
    }());

    // This frame has the length of a success and the next one has its first byte, so neither
    // condition is enough alone.
    Bytes refusal_33(33, 'r');
    refusal_33[0] = 1;
    Bytes zero_34(34, 'z');
    zero_34[0] = 0;
    struct Case {
        Bytes frame;
        std::string error;
    };
    // Braces matter here: Bytes{3} is one byte of value 3, whereas Bytes(3) would be three zeros.
    // The invalid byte 0xff comes out as U+FFFD, so the text is valid UTF-8.
    const std::vector<Case> cases = {
        {Bytes{}, "empty handshake result"},
        {refusal_33, std::string(32, 'r')},
        {zero_34, std::string(33, 'z')},
        {Bytes{3}, ""},
        {Bytes{0}, ""},
        {Bytes{2, 'o', 0xff, 'k'}, "o\xEF\xBF\xBDk"},
    };
    for (const auto& c : cases) {
        auto r = parse_handshake_result(c.frame);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text(), c.error);
    }
    auto lockout = parse_handshake_result(
        encode_e2e_result(HandshakeVerdict::LockedOut, "too many wrong attempts; try again in 30 s"));
    EXPECT_EQ(lockout.error().text(), "too many wrong attempts; try again in 30 s");
}

// The id identifies a device across sessions, so a changed derivation would orphan stored devices.
// Case and surrounding white space must not matter, but one missing character must.
TEST(DeviceId, KnownAnswerAndNormalisation) {
    const std::string token = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    EXPECT_EQ(device_id_of_token(token), "a436ceb7663287878ea365e2d0cf8756");
    EXPECT_EQ(device_id_of_token("  00112233445566778899AABBCCDDEEFF00112233445566778899aabbCCDDEEFF\r\n"),
              "a436ceb7663287878ea365e2d0cf8756");
    EXPECT_NE(device_id_of_token(token.substr(1)), "a436ceb7663287878ea365e2d0cf8756");
    Bytes record = make_device_record(" " + token);
    // make_device_record normalises by itself; the leading space in its argument does not reach
    // the id.
    EXPECT_EQ(record, [] {
        Bytes r = text_bytes("QVDV");
        const Bytes id = hex("a436ceb7663287878ea365e2d0cf8756");
        r.insert(r.end(), id.begin(), id.end());
        return r;
    }());
}

// The same token gives a different salt and key each time, so a stored key is usable only together
// with its own salt.
TEST(DeviceId, DerivedKeysUseFreshSalts) {
    const DeviceKey a = derive_device_key("abc");
    const DeviceKey b = derive_device_key("abc");
    EXPECT_NE(a.salt, b.salt);
    EXPECT_NE(to_hex(std::span<const std::uint8_t>(a.key)), to_hex(std::span<const std::uint8_t>(b.key)));
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {

using namespace qv::common;
namespace {

// A password answer asks for the password offer's cost even from a hello that claims device mode or a
// lower cost; a device token answering a device-mode hello accepts the device cost.
TEST(E2eHandshake, AnswerRefusesACostBelowItsFloor) {
    HandshakeOffer cheap = quick_password_offer(false);  // 10,000 iterations
    const Bytes hello = encode_e2e_hello(cheap);
    // The third argument is the lowest iteration count the viewer will answer. The hello itself is
    // valid, since the parser admits 10,000; this floor is what refuses it.
    auto password = run_client_handshake(hello, "pw", kPasswordOfferIterations);
    ASSERT_FALSE(password);
    EXPECT_EQ(password.error().text(), "unreasonable key derivation cost");
    EXPECT_TRUE(run_client_handshake(hello, "pw", kDeviceIterations));

    HandshakeOffer full = make_e2e_password_offer(false);
    // The floor is inclusive: an offer at exactly the password cost is answered.
    EXPECT_TRUE(run_client_handshake(encode_e2e_hello(full), "pw", kPasswordOfferIterations));
}

}  // namespace
}  // namespace qv::testing
