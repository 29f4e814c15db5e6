/*
 * Pins the texts and bytes exchanged with a browser page: handshake offers, replies and rejections
 * as JSON, sealed records, and the layouts of picture and sound payloads. The tests call the host
 * functions directly, with no carrier between the two sides. The record tests build two ciphers
 * from one key, seal with one and open with the other; both keep a position in the stream, so the
 * order of calls is part of what is tested. Expected formats are written out as literals, so a
 * change to a format shows up here as a failure.
 */
#include "host/web/browser_protocol.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/base64.hpp"
#include "common/random.hpp"

namespace qv::testing {
namespace {

using common::Bytes;
using common::Json;
using host::RecordKind;

// Both ends of one direction, keyed alike.
struct CipherPair {
    common::RecordCipher sender;
    common::RecordCipher receiver;
};

// Each call draws a new random key, so records of one pair mean nothing to another. Both ends
// start at the same position, and a test has to open records in the order they were sealed.
CipherPair cipher_pair() {
    std::array<std::uint8_t, 32> key{};
    common::random_fill(key);
    return {common::new_record_cipher(key), common::new_record_cipher(key)};
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A record as the page seals it: the kind byte (none: empty plaintext) and the payload.
Bytes page_record(common::RecordCipher& sender, std::optional<std::uint8_t> kind, const Bytes& payload) {
    Bytes plaintext;
    // Without a kind the payload argument is ignored, but the empty plaintext is still sealed and
    // takes its place in the sender's sequence.
    if (kind) {
        plaintext.push_back(*kind);
        plaintext.insert(plaintext.end(), payload.begin(), payload.end());
    }
    return common::e2e_seal(sender, plaintext).value();
}

TEST(BrowserOffer, CarriesTheOffersFieldsInKeyOrder) {
    common::HandshakeOffer password = common::make_e2e_password_offer(true);
    const std::string text = host::make_e2e_offer_json(password, "password");
    const Json j = common::parse_strict_json(text).value();
    EXPECT_EQ(j["t"], "e2e1");
    EXPECT_EQ(j["v"], 1);
    EXPECT_EQ(j["iter"], 300'000);
    EXPECT_EQ(j["norm"], true);
    EXPECT_EQ(j["dev"], true);
    EXPECT_EQ(j["mode"], "password");
    EXPECT_EQ(common::decode_base64_strict(j["salt"].get<std::string>()).value(),
              Bytes(password.salt.begin(), password.salt.end()));
    EXPECT_EQ(common::decode_base64_strict(j["pub"].get<std::string>()).value(),
              Bytes(password.public_key.begin(), password.public_key.end()));
    // The parsed checks above cannot see key order, so this one reads the raw text. A result of 0
    // from rfind means the text starts with this prefix, which stops where the public key's value
    // begins.
    EXPECT_EQ(text.rfind(R"({"dev":true,"iter":300000,"mode":"password","norm":true,"pub":")", 0), 0u) << text;

    // A fixed salt allows a literal check below: 16 bytes are five groups of three and one byte
    // over, hence 24 base64 characters ending in "==".
    const common::Salt salt{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    common::HandshakeOffer device = common::make_e2e_device_offer(salt);
    const Json d = common::parse_strict_json(host::make_e2e_offer_json(device, "device")).value();
    EXPECT_EQ(d["iter"], 10'000);
    EXPECT_EQ(d["norm"], false);
    EXPECT_EQ(d["mode"], "device");
    EXPECT_EQ(d["salt"], "AQIDBAUGBwgJCgsMDQ4PEA==");
    // Two separately made offers must not share a public key.
    EXPECT_NE(d["pub"], j["pub"]);
}

TEST(BrowserRejects, ExactTexts) {
    EXPECT_EQ(host::reject_json("wrong password"), R"({"msg":"wrong password","t":"reject"})");
    // The expected value is a raw string, so its backslashes are real characters: the quotes and
    // the newline must leave in escaped form.
    EXPECT_EQ(host::reject_json("say \"no\"\n"), R"({"msg":"say \"no\"\n","t":"reject"})");
    EXPECT_EQ(host::unknown_device_reject_json(),
              R"({"code":"unknown_device","msg":"this device is no longer trusted by the remote computer; )"
              R"(enter the password","t":"reject"})");
    // A text that is not UTF-8 cannot stop the rejection from going out.
    EXPECT_EQ(host::reject_json("a\xFF"), "{\"msg\":\"a\xEF\xBF\xBD\",\"t\":\"reject\"}");
}

TEST(BrowserHandshakeReply, FieldsAndTheirFailures) {
    // 65 bytes leave two over after 21 groups of three, so this text ends in a single "=". The row
    // below that cuts its last character therefore removes the padding, which strict decoding
    // refuses.
    const std::string pub = common::encode_base64(Bytes(65, 4));
    const std::string mac = common::encode_base64(Bytes(32, 7));
    auto ok = host::read_e2e2_reply(Json{{"t", "e2e2"}, {"pub", pub}, {"mac", mac}});
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->client_public_key, Bytes(65, 4));
    EXPECT_EQ(ok->client_proof, Bytes(32, 7));
    // Wrong lengths pass here: the handshake step refuses them as a failed proof.
    EXPECT_TRUE(host::read_e2e2_reply(Json{{"t", "e2e2"}, {"pub", "AA=="}, {"mac", ""}}));

    // Each row spoils one thing, so the error shows which check refused it. Messages that are not
    // objects must give an ordinary error too, and "-_8=" uses the URL-safe alphabet, which is not
    // accepted.
    const std::pair<Json, std::string_view> bad[] = {
        {Json{{"t", "e2e2d"}, {"pub", pub}, {"mac", mac}}, "unexpected handshake message"},
        {Json{{"pub", pub}, {"mac", mac}}, "unexpected handshake message"},
        {Json::array({"e2e2"}), "unexpected handshake message"},
        {Json("e2e2"), "unexpected handshake message"},
        {Json{{"t", "e2e2"}, {"mac", mac}}, "missing key"},
        {Json{{"t", "e2e2"}, {"pub", 4}, {"mac", mac}}, "missing key"},
        {Json{{"t", "e2e2"}, {"pub", pub.substr(0, pub.size() - 1)}, {"mac", mac}}, "missing key"},
        {Json{{"t", "e2e2"}, {"pub", pub + "\n"}, {"mac", mac}}, "missing key"},
        {Json{{"t", "e2e2"}, {"pub", pub}}, "missing proof"},
        {Json{{"t", "e2e2"}, {"pub", pub}, {"mac", nullptr}}, "missing proof"},
        {Json{{"t", "e2e2"}, {"pub", pub}, {"mac", "-_8="}}, "missing proof"},
    };
    for (const auto& [message, error] : bad) {
        auto r = host::read_e2e2_reply(message);
        ASSERT_FALSE(r) << message.dump();
        EXPECT_EQ(r.error().text(), error) << message.dump();
    }
}

TEST(BrowserRecords, SealedRecordOpensAsKindAndPayload) {
    // One pair serves all three kinds, so they share a single sequence.
    CipherPair p = cipher_pair();
    const Bytes payload = bytes_of("picture");
    for (RecordKind kind : {RecordKind::Video, RecordKind::Json, RecordKind::Sound}) {
        auto sealed = host::seal_record(p.sender, kind, payload);
        ASSERT_TRUE(sealed);
        // For the 7 bytes of "picture" this is 8 plus the tag. The size leaves no room for a
        // counter in the record, so both ends must keep their own.
        EXPECT_EQ(sealed->size(), 1 + payload.size() + common::kRecordTagSize);
        auto opened = common::e2e_open(p.receiver, *sealed);
        ASSERT_TRUE(opened);
        Bytes expected{static_cast<std::uint8_t>(kind)};
        expected.insert(expected.end(), payload.begin(), payload.end());
        EXPECT_EQ(*opened, expected);
    }
    EXPECT_EQ(p.sender.counter(), 3u);
}

TEST(BrowserRecords, OpeningKeepsJsonSkipsOtherKindsAndRefusesTheRest) {
    struct Case {
        const char* name;
        std::optional<std::uint8_t> kind;
        Bytes payload;
        // With text the call succeeds and holds a string, with skipped it succeeds and holds
        // nothing, and with error the call itself fails.
        enum { text, skipped, error } outcome;
        // Left empty where only the failure matters and not its wording.
        std::string_view error_text = {};
    };
    // The limit counts the JSON text without the kind byte: exactly this length passes and one
    // more byte is refused.
    const std::string longest(host::kMaxBrowserJsonText, 'x');
    // In the "not utf-8" row, 0xC3 opens a two-byte character but a quote follows. The oversized
    // row of kind 0 shows that the size limit concerns JSON records only.
    const Case cases[] = {
        {"json", 1, bytes_of(R"({"t":"kf"})"), Case::text},
        {"empty json", 1, {}, Case::text},
        {"longest json", 1, bytes_of(longest), Case::text},
        {"one byte over", 1, bytes_of(longest + "x"), Case::error, "message too large"},
        {"not utf-8", 1, bytes_of("{\"t\":\"\xC3\"}"), Case::error},
        {"video kind", 0, bytes_of("frame"), Case::skipped},
        {"sound kind", 2, bytes_of("sound"), Case::skipped},
        {"unknown kind", 9, bytes_of("?"), Case::skipped},
        {"oversized other kind", 0, Bytes(host::kMaxBrowserJsonText + 10, 3), Case::skipped},
        {"empty plaintext", std::nullopt, {}, Case::skipped},
    };
    for (const Case& c : cases) {
        // A new pair for each case keeps a refused record from affecting the next one.
        CipherPair p = cipher_pair();
        auto opened = host::open_json_record(p.receiver, page_record(p.sender, c.kind, c.payload));
        switch (c.outcome) {
        case Case::text:
            ASSERT_TRUE(opened && opened->has_value()) << c.name;
            EXPECT_EQ(**opened, std::string(c.payload.begin(), c.payload.end())) << c.name;
            break;
        case Case::skipped:
            ASSERT_TRUE(opened) << c.name;
            EXPECT_FALSE(opened->has_value()) << c.name;
            break;
        case Case::error:
            ASSERT_FALSE(opened) << c.name;
            if (!c.error_text.empty()) {
                EXPECT_EQ(opened.error().text(), c.error_text) << c.name;
            }
            break;
        }
    }
}

TEST(BrowserRecords, LostRepeatedReorderedOrAlteredRecordsDoNotOpen) {
    CipherPair lost = cipher_pair();
    const Bytes first = page_record(lost.sender, 1, bytes_of("{\"n\":1}"));
    // Sealed only to move the sender on. The third record then belongs to position three while the
    // receiver, having opened one, expects the second.
    page_record(lost.sender, 1, bytes_of("{\"n\":2}"));
    const Bytes third = page_record(lost.sender, 1, bytes_of("{\"n\":3}"));
    ASSERT_TRUE(host::open_json_record(lost.receiver, first));
    EXPECT_FALSE(host::open_json_record(lost.receiver, third)) << "the second record was lost";

    CipherPair reordered = cipher_pair();
    page_record(reordered.sender, 1, bytes_of("{}"));
    // The receiver has opened nothing yet, so it expects the first record and is handed the
    // second.
    EXPECT_FALSE(host::open_json_record(reordered.receiver, page_record(reordered.sender, 1, bytes_of("{}"))));

    CipherPair repeated = cipher_pair();
    const Bytes once = page_record(repeated.sender, 1, bytes_of("{}"));
    ASSERT_TRUE(host::open_json_record(repeated.receiver, once));
    // The first opening moved the receiver on, so the same bytes no longer match its position.
    EXPECT_FALSE(host::open_json_record(repeated.receiver, once));

    CipherPair altered = cipher_pair();
    Bytes record = page_record(altered.sender, 1, bytes_of("{}"));
    record[1] ^= 1;
    EXPECT_FALSE(host::open_json_record(altered.receiver, record));
    EXPECT_FALSE(host::open_json_record(altered.receiver, Bytes(5, 0))) << "shorter than a tag";
}

TEST(BrowserPayloads, FrameHeaderLayout) {
    const Bytes picture = {0, 0, 0, 1, 0x65};
    struct Case {
        bool key, jpeg;
        std::uint32_t w, h;
        std::uint64_t seq;
        Bytes head;
    };
    // Byte 0 is 3 and byte 1 holds the flags: 1 for key, 2 for jpeg, 3 for both. After two zero
    // bytes come width, height and sequence, four bytes each with the lowest first: 1920 is 0x780
    // and so reads 0x80, 7, 0, 0.
    const Case cases[] = {
        {true, false, 1920, 1080, 1, {3, 1, 0, 0, 0x80, 7, 0, 0, 0x38, 4, 0, 0, 1, 0, 0, 0}},
        {false, false, 8192, 1, 0x12345678, {3, 0, 0, 0, 0, 0x20, 0, 0, 1, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}},
        {true, true, 640, 480, 0xFFFFFFFFull, {3, 3, 0, 0, 0x80, 2, 0, 0, 0xE0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
        // The sequence wraps: only its low 32 bits travel.
        {false, true, 2, 3, 0x1'0000'0000ull, {3, 2, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        const auto header = host::BrowserFrameHeader::of(c.key, c.jpeg, c.w, c.h, c.seq);
        Bytes expected = c.head;
        expected.insert(expected.end(), picture.begin(), picture.end());
        EXPECT_EQ(host::make_browser_video_payload(header, picture), expected) << c.seq;
    }
}

TEST(BrowserPayloads, SoundPacketLayout) {
    const Bytes data = {0xAA, 0xBB};
    // One codec byte, then the number with its highest byte first, the reverse of the picture
    // header's order: 0x01020304 gives 1, 2, 3, 4.
    EXPECT_EQ(host::make_browser_sound_payload(host::BrowserSoundPacket::of(host::SoundCodec::Opus, 0x01020304), data),
              (Bytes{0, 1, 2, 3, 4, 0xAA, 0xBB}));
    // Only the low 32 bits travel, so 0x500000007 is sent as 7, and empty data leaves the bare
    // five-byte header.
    EXPECT_EQ(
        host::make_browser_sound_payload(host::BrowserSoundPacket::of(host::SoundCodec::Pcm, 0x5'0000'0007ull), {}),
        (Bytes{1, 0, 0, 0, 7}));
}

}  // namespace
}  // namespace qv::testing
