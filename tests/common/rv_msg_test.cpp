/*
 * Pins the binary form of RvMsg byte for byte. One table pairs messages with their hex encoding
 * and is checked in both directions; the other pairs malformed input with the error text it must
 * give. As the rows show, a message is a 4-byte little-endian variant index followed by its fields
 * in order. Texts and byte strings carry an 8-byte little-endian length, tokens are 16 bare bytes,
 * a bool is one byte, and an optional is a tag byte followed by the value when present.
 */
#include "common/rv_msg.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/hex.hpp"

namespace qv::testing {

using namespace qv::common;
namespace {

// Spaces only make the tables readable and are dropped before parsing.
Bytes hex(std::string_view spaced) {
    std::string compact;
    for (char c : spaced)
        if (c != ' ') compact.push_back(c);
    auto bytes = from_hex(compact);
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void. A mistyped row is reported here and continues as empty bytes.
    EXPECT_TRUE(bytes.has_value()) << spaced;
    return bytes.value_or(Bytes{});
}

// Sixteen different bytes, so a swapped or reversed order would show.
const RelayToken kCountingToken{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
const RelayToken kFfToken{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// Macros and not constants, because the compiler joins adjacent string literals, which lets a row
// splice these pieces into its text.
#define COUNTING_TOKEN "000102030405060708090a0b0c0d0e0f"
#define FF_TOKEN "ffffffffffffffffffffffffffffffff"
// A length of 9, low byte first, then the ASCII codes of the digits 1 to 9.
#define NINE_DIGITS "0900000000000000 313233343536373839"
#define QV_E2E "0600000000000000 71762d653265"

struct Reference {
    const char* name;
    RvMsg msg;
    const char* encoding;
};

// In approval_answer, 02000000 is the index, the next eight bytes give length 2, 7231 is "r1" and
// 00 is false. An absent optional is the single byte 00, while a present but empty text is 01 and
// a zero length, so the two stay distinct. Row names become test names, so they must be unique and
// use only letters, digits and underscores.
const Reference kReferences[] = {
    {"reserved0", rv::Reserved0{"a", "", "c"}, "00000000 0100000000000000 61 0000000000000000 0100000000000000 63"},
    {"keep_alive", rv::KeepAlive{}, "01000000"},
    {"approval_answer", rv::ApprovalAnswer{"r1", false}, "02000000 0200000000000000 7231 00"},
    {"approval_answer_true", rv::ApprovalAnswer{"", true}, "02000000 0000000000000000 01"},
    {"to_client", rv::ToClient{"c", {0x00}}, "03000000 0100000000000000 63 0100000000000000 00"},
    {"connect_back_empty", rv::ConnectBack{kCountingToken, "", ""},
     "04000000 " COUNTING_TOKEN " 0000000000000000 0000000000000000"},
    {"connect_back", rv::ConnectBack{kFfToken, "123456789", "s"},
     "04000000 " FF_TOKEN NINE_DIGITS " 0100000000000000 73"},
    {"registered", rv::Registered{}, "05000000"},
    {"register_rejected", rv::RegisterRejected{"full"}, "06000000 0400000000000000 66756c6c"},
    {"approval_request", rv::ApprovalRequest{"r1", "1.2.3.4:5", "web", kFfToken, "qv-e2e"},
     "07000000 0200000000000000 7231 0900000000000000 312e322e332e343a35 0300000000000000 776562 " FF_TOKEN
     " 01 " QV_E2E},
    {"approval_request_no_proto", rv::ApprovalRequest{"", "", "", kCountingToken, std::nullopt},
     "07000000 0000000000000000 0000000000000000 0000000000000000 " COUNTING_TOKEN " 00"},
    {"from_client", rv::FromClient{"c", {0xff}}, "08000000 0100000000000000 63 0100000000000000 ff"},
    {"hello_no_proto", rv::Hello{"123456789", std::nullopt}, "09000000 " NINE_DIGITS " 00"},
    {"hello", rv::Hello{"123456789", "qv-e2e"}, "09000000 " NINE_DIGITS " 01 " QV_E2E},
    {"hello_empty_proto", rv::Hello{"", ""}, "09000000 0000000000000000 01 0000000000000000"},
    {"to_host_not_utf8", rv::ToHost{{0xff, 0xfe}}, "0a000000 0200000000000000 fffe"},
    {"waiting", rv::Waiting{}, "0b000000"},
    {"rejected", rv::Rejected{"no"}, "0c000000 0200000000000000 6e6f"},
    {"paired", rv::Paired{}, "0d000000"},
    {"from_host_empty", rv::FromHost{}, "0e000000 0000000000000000"},
    {"register", rv::Register{"123456789", "computer", "s", ""},
     "0f000000 " NINE_DIGITS " 0800000000000000 636f6d7075746572 0100000000000000 73 0000000000000000"},
    {"access_keys_request", rv::AccessKeysRequest{"k", "{}"}, "10000000 0100000000000000 6b 0200000000000000 7b7d"},
    {"access_keys_reply", rv::AccessKeysReply{"{}"}, "11000000 0200000000000000 7b7d"},
    {"free_key_request", rv::FreeKeyRequest{"{}"}, "12000000 0200000000000000 7b7d"},
    {"free_key_reply", rv::FreeKeyReply{"{}"}, "13000000 0200000000000000 7b7d"},
};

// GoogleTest finds this by argument-dependent lookup and prints the name in place of the raw bytes
// of the struct.
void PrintTo(const Reference& r, std::ostream* os) { *os << r.name; }

class RvReference : public ::testing::TestWithParam<Reference> {};

TEST_P(RvReference, EncodesExactlyAndDecodesBack) {
    const Reference& ref = GetParam();
    Bytes expected = hex(ref.encoding);
    Bytes encoded = encode_rv_msg(ref.msg);
    EXPECT_EQ(to_hex(encoded), to_hex(expected));
    // No spare capacity: the buffer has to be sized exactly, not left larger by growth.
    EXPECT_EQ(encoded.capacity(), encoded.size());

    // Decodes the table's bytes, not the encoder's output, so matching mistakes in both directions
    // cannot cancel out.
    auto decoded = decode_rv_msg(expected);
    ASSERT_TRUE(decoded) << decoded.error().full_text();
    EXPECT_EQ(*decoded, ref.msg);
}

INSTANTIATE_TEST_SUITE_P(All, RvReference, ::testing::ValuesIn(kReferences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RvMsg, EveryVariantHasAReference) {
    // One slot for each alternative, so a message type added without a row in the table fails
    // here.
    bool seen[std::variant_size_v<RvMsg>] = {};
    for (const Reference& ref : kReferences) seen[ref.msg.index()] = true;
    for (std::size_t i = 0; i < std::size(seen); ++i) EXPECT_TRUE(seen[i]) << "variant " << i;
}

// 4 bytes of index, 16 of token and two 8-byte zero lengths.
TEST(RvMsg, ConnectBackWithEmptyTextsIs36Bytes) { EXPECT_EQ(encode_rv_msg(rv::ConnectBack{}).size(), 36u); }

struct Refusal {
    const char* name;
    const char* input;
    const char* text;
};

const char kEof[] = "io error: unexpected end of file";
#define THREE_EMPTY_TEXTS "0000000000000000 0000000000000000 0000000000000000"

// Each input is valid hex and is malformed only as a message. 14000000 is index 20, the first past
// the valid 0 to 19. hello_proto_count_past_end announces 7 bytes but has 6, and to_host_count_max
// announces the largest 64-bit length with two bytes behind it. Bytes left over after a complete
// message are refused too.
const Refusal kRefusals[] = {
    {"empty", "", kEof},
    {"index_20", "14000000", "invalid value: integer `20`, expected variant index 0 <= i < 20"},
    {"index_max", "ffffffff", "invalid value: integer `4294967295`, expected variant index 0 <= i < 20"},
    {"keep_alive_plus_one", "01000000 00", "Slice had bytes remaining after deserialization"},
    {"approval_request_tag_2", "07000000 " THREE_EMPTY_TEXTS " " FF_TOKEN " 02", "tag for enum is not valid, found 2"},
    {"hello_tag_255", "09000000 0000000000000000 ff", "tag for enum is not valid, found 255"},
    {"approval_request_token_cut", "07000000 " THREE_EMPTY_TEXTS " ffffffffffffffffffff", kEof},
    {"approval_request_tag_missing", "07000000 " THREE_EMPTY_TEXTS " " FF_TOKEN, kEof},
    {"connect_back_token_cut", "04000000 000102030405060708090a0b0c0d0e", kEof},
    {"approval_answer_accepted_2", "02000000 0000000000000000 02",
     "invalid u8 while decoding bool, expected 0 or 1, found 2"},
    {"register_rejected_ff", "06000000 0100000000000000 ff",
     "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
    {"hello_proto_not_utf8", "09000000 0000000000000000 01 0100000000000000 80",
     "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
    {"hello_proto_count_past_end", "09000000 0000000000000000 01 0700000000000000 71762d653265", "io error: "},
    {"register_third_text_past_end", "0f000000 0000000000000000 0000000000000000 0200000000000000 73", "io error: "},
    {"to_host_count_max", "0a000000 ffffffffffffffff fffe", kEof},
    {"hello_with_trailing", "09000000 0000000000000000 00 00", "Slice had bytes remaining after deserialization"},
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RvRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(RvRefusal, GivesExactText) {
    const Refusal& r = GetParam();
    auto decoded = decode_rv_msg(hex(r.input));
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().full_text(), r.text);
}

INSTANTIATE_TEST_SUITE_P(All, RvRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::testing
