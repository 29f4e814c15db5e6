/*
 * Pins the message format byte by byte, so that a change in layout or error text shows up as a
 * failing row. kReferences holds messages with their exact encodings and is checked in both
 * directions; kRefusals holds malformed input with the exact text the decoder must give. Both
 * tables are written as spaced hex, which hex() turns into bytes. The remaining tests cover
 * encoded sizes, large payloads, invalid characters and how WireReader behaves after a failure.
 */
#include "common/wire.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "common/hex.hpp"

namespace qv::testing {

using namespace qv::common;
namespace {

// Hex with blanks for readability.
Bytes hex(std::string_view spaced) {
    // from_hex gets the digits without blanks, so a row can be grouped by field. A typing error in
    // a row is recorded as a test failure and yields empty bytes; ASSERT can't be used here
    // because the function returns a value.
    std::string compact;
    for (char c : spaced)
        if (c != ' ') compact.push_back(c);
    auto bytes = from_hex(compact);
    EXPECT_TRUE(bytes.has_value()) << spaced;
    return bytes.value_or(Bytes{});
}

// The name becomes part of the test's name, so it must be unique within the table and consist of
// letters, digits and underscores.
struct Reference {
    const char* name;
    WireMsg msg;
    const char* encoding;
};

// A message starts with its variant index in four bytes, and integers are little-endian: Ack{258}
// is index 7, then 0x0102 as 02 01 and six zero bytes. Text and data have an eight-byte count in
// front, so Rejected{"no"} is index 2, count 2, 6e 6f. Booleans take one byte. Input events add a
// second index, and a key a third one that separates characters (0) from named keys. A character
// is bare UTF-8 without a count, so its first byte has to tell its length.
const Reference kReferences[] = {
    {"login", Login{}, "00000000 06000000 0000000000000000 01 01"},
    {"login_other_fields", Login{7, "x", false, true}, "00000000 07000000 0100000000000000 78 00 01"},
    {"accepted", wire::Accepted{}, "01000000"},
    {"rejected", wire::Rejected{"no"}, "02000000 0200000000000000 6e6f"},
    {"rejected_empty", wire::Rejected{""}, "02000000 0000000000000000"},
    {"waiting", wire::Waiting{}, "03000000"},
    {"video_h264", VideoFrame{1, 2, 3, VideoCodec::H264, {0xaa}, 4},
     "04000000 0100000000000000 02000000 03000000 01000000 0100000000000000 aa 0400000000000000"},
    {"video_jpeg_empty", VideoFrame{0xffffffffffffffff, 0, 0, VideoCodec::Jpeg, {}, 1},
     "04000000 ffffffffffffffff 00000000 00000000 02000000 0000000000000000 0100000000000000"},
    {"video_reserved", VideoFrame{0, 0, 0, VideoCodec::Reserved, {}, 0},
     "04000000 0000000000000000 00000000 00000000 00000000 0000000000000000 0000000000000000"},
    {"mouse_move", input::MouseMove{1, 2}, "05000000 00000000 01000000 02000000"},
    {"mouse_down_middle", input::MouseDown{MouseButton::Middle}, "05000000 01000000 02000000"},
    {"mouse_up_right", input::MouseUp{MouseButton::Right}, "05000000 02000000 01000000"},
    {"scroll", input::Scroll{-1, 3}, "05000000 03000000 ffffffff 03000000"},
    {"scroll_extremes", input::Scroll{INT32_MIN, INT32_MAX}, "05000000 03000000 00000080 ffffff7f"},
    {"key_char_2_bytes", input::Key{KeyCode::character(U'\u00e9'), true}, "05000000 04000000 00000000 c3a9 01"},
    {"key_char_1_byte", input::Key{KeyCode::character(U'a'), false}, "05000000 04000000 00000000 61 00"},
    {"key_char_3_bytes", input::Key{KeyCode::character(U'\u20ac'), true}, "05000000 04000000 00000000 e282ac 01"},
    {"key_char_4_bytes", input::Key{KeyCode::character(U'\U0001F600'), true}, "05000000 04000000 00000000 f09f9880 01"},
    {"key_enter", input::Key{KeyCode::named(NamedKey::Enter), false}, "05000000 04000000 01000000 00"},
    {"key_left", input::Key{KeyCode::named(NamedKey::Left), true}, "05000000 04000000 0d000000 01"},
    {"key_f1", input::Key{KeyCode::named(NamedKey::F1), true}, "05000000 04000000 0f000000 01"},
    {"key_f12", input::Key{KeyCode::named(NamedKey::F12), true}, "05000000 04000000 1a000000 01"},
    {"key_shift", input::Key{KeyCode::named(NamedKey::Shift), true}, "05000000 04000000 1b000000 01"},
    {"key_pause", input::Key{KeyCode::named(NamedKey::Pause), true}, "05000000 04000000 22000000 01"},
    {"text_input", input::Text{"hi"}, "05000000 05000000 0200000000000000 6869"},
    {"file", FileChunk{7, "a.txt", 16, 20, {1, 2}, true},
     "06000000 0700000000000000 0500000000000000 612e747874 1000000000000000 1400000000000000 "
     "0200000000000000 0102 01"},
    {"ack", wire::Ack{258}, "07000000 0201000000000000"},
    {"audio", AudioChunk{9, {0xfc, 0xff}}, "08000000 0900000000000000 0200000000000000 fcff"},
    {"audio_empty", AudioChunk{1, {}}, "08000000 0100000000000000 0000000000000000"},
    {"audio_on", wire::AudioOn{true}, "09000000 01"},
    {"audio_off", wire::AudioOn{false}, "09000000 00"},
    {"json", wire::Json{"{}"}, "0a000000 0200000000000000 7b7d"},
};

// GoogleTest finds this by argument lookup and prints the row's name in place of a dump of the
// struct's bytes.
void PrintTo(const Reference& r, std::ostream* os) { *os << r.name; }

class WireReference : public ::testing::TestWithParam<Reference> {};

TEST_P(WireReference, EncodesExactlyAndDecodesBack) {
    const Reference& ref = GetParam();
    Bytes expected = hex(ref.encoding);
    Bytes encoded = encode_message(ref.msg);
    // Comparing hex strings makes a failure readable as a difference in digits.
    EXPECT_EQ(to_hex(encoded), to_hex(expected));
    // A wrong size estimate shows as a buffer that grew past, or stopped short of, its one reservation.
    EXPECT_EQ(encoded.capacity(), encoded.size());

    // Decodes the table's bytes and not the encoder's output, so an error made the same way in
    // both directions can't cancel itself out.
    auto decoded = decode_message(expected);
    ASSERT_TRUE(decoded) << decoded.error().full_text();
    EXPECT_EQ(*decoded, ref.msg);
}

// The row's name replaces the running number in the test name, so a single row can be picked with
// a filter.
INSTANTIATE_TEST_SUITE_P(All, WireReference, ::testing::ValuesIn(kReferences),
                         [](const auto& info) { return std::string(info.param.name); });

// The fixed parts add up from the layout. Login: 4 for the index, 4 for a number, 8 for the text
// count and 2 flags, 18 in all. Json: 4 + 8 = 12. Video: 4 + 8 + 4 + 4 + 4 + 8 + 8 = 40. File: 4
// for the index, five eight-byte numbers and 1 flag, 45. Text and data come on top.
TEST(WireMessage, SizesMatchTheirVariants) {
    std::string json(300, 'x');
    EXPECT_EQ(encode_message(Login{}).size(), 18u);
    EXPECT_EQ(encode_message(wire::Json{json}).size(), 12u + 300);
    EXPECT_EQ(encode_message(VideoFrame{1, 1, 1, VideoCodec::H264, Bytes(5000, 7), 1}).size(), 40u + 5000);
    EXPECT_EQ(encode_message(FileChunk{1, "name", 0, 9, Bytes(9, 1), false}).size(), 45u + 4 + 9);
}

TEST(WireMessage, LargeValuesRoundTrip) {
    // Larger than the decoder reserves up front, so the vector has to grow while it takes the bytes.
    Bytes big(1'048'576 + 1000);
    // The pattern runs through all 256 byte values before it repeats, because 31 is odd; i = 9
    // gives 279, stored as 23. Bytes that are lost or moved while the vector grows therefore show
    // in the comparison, unless the shift is a multiple of 256.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31);
    // The values also reach past the simple cases: the timestamp needs more than 32 bits, and the
    // file name mixes characters of one, two and three UTF-8 bytes.
    WireMsg msgs[] = {
        VideoFrame{5, 1920, 1080, VideoCodec::H264, big, 1700000000000},
        FileChunk{3, "Bericht \xc3\xbc\xe2\x82\xac.pdf", 1u << 20, 1u << 30, big, false},
        wire::Json{std::string(70000, 'j')},
    };
    for (const WireMsg& msg : msgs) {
        auto decoded = decode_message(encode_message(msg));
        ASSERT_TRUE(decoded) << decoded.error().full_text();
        EXPECT_EQ(*decoded, msg);
    }
}

TEST(WireMessage, CharacterThatIsNoScalarValueIsSentAsReplacement) {
    // The first and last surrogate, the first value above the Unicode range and the largest 32-bit
    // value. None of them has a valid UTF-8 form, and the decoder would refuse one that was
    // written out anyway.
    for (char32_t c : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
        WireMsg msg = input::Key{KeyCode::character(c), true};
        Bytes encoded = encode_message(msg);
        EXPECT_EQ(to_hex(encoded), to_hex(hex("05000000 04000000 00000000 efbfbd 01")));
        auto decoded = decode_message(encoded);
        ASSERT_TRUE(decoded);
        // The round trip isn't exact here: the receiver gets U+FFFD, sent as ef bf bd, and can't
        // tell which value was replaced.
        EXPECT_EQ(*decoded, (WireMsg{input::Key{KeyCode::character(0xFFFD), true}}));
    }
}

// The text is compared in full, so a row fixes the wording along with the refusal.
struct Refusal {
    const char* name;
    const char* input;
    const char* text;
};

// Given when a number, flag or data block runs past the end of the input, and also when a
// character is missing altogether.
const char kEof[] = "io error: unexpected end of file";
// Given when a complete message was read and bytes are left over; an earlier refusal takes
// precedence.
const char kTrailing[] = "Slice had bytes remaining after deserialization";
// One text for the malformed forms of a character: a bad first byte, a bad or missing
// continuation, an overlong form, a surrogate and a value above U+10FFFF.
const char kBadChar[] = "char is not valid";

// Index rows sit at the first value out of range: named keys end at 34 (0x22, Pause), so 35 is
// refused. A text count larger than the input gives "io error: " with nothing after it, whereas a
// data count that is too large gives kEof, as does a count that is itself cut short. For invalid
// UTF-8 in text, c3 28 is an invalid sequence because 28 can't continue c3, while c3 at the end is
// merely incomplete; the index counts bytes from the start of the text.
const Refusal kRefusals[] = {
    {"empty", "", kEof},
    {"three_bytes", "010000", kEof},
    {"index_11", "0b000000", "invalid value: integer `11`, expected variant index 0 <= i < 11"},
    {"index_max", "ffffffff", "invalid value: integer `4294967295`, expected variant index 0 <= i < 11"},
    {"accepted_plus_one", "01000000 00", kTrailing},
    {"json_plus_one", "0a000000 0200000000000000 7b7d 7d", kTrailing},
    {"ack_cut_short", "07000000 02010000000000", kEof},
    {"login_flag_2", "00000000 06000000 0000000000000000 02 01",
     "invalid u8 while decoding bool, expected 0 or 1, found 2"},
    {"login_second_flag_255", "00000000 06000000 0000000000000000 01 ff",
     "invalid u8 while decoding bool, expected 0 or 1, found 255"},
    {"login_missing_flag", "00000000 06000000 0000000000000000 01", kEof},
    {"audio_on_2", "09000000 02", "invalid u8 while decoding bool, expected 0 or 1, found 2"},
    // The first refusal decides even when bytes are left over.
    {"bad_bool_before_trailing", "09000000 07 00 00", "invalid u8 while decoding bool, expected 0 or 1, found 7"},
    {"input_index_6", "05000000 06000000", "invalid value: integer `6`, expected variant index 0 <= i < 6"},
    {"key_code_index_35", "05000000 04000000 23000000 01",
     "invalid value: integer `35`, expected variant index 0 <= i < 35"},
    {"video_codec_3", "04000000 0100000000000000 02000000 03000000 03000000 0000000000000000 0000000000000000",
     "invalid value: integer `3`, expected variant index 0 <= i < 3"},
    {"mouse_button_3", "05000000 01000000 03000000", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
    {"mouse_up_button_3", "05000000 02000000 03000000",
     "invalid value: integer `3`, expected variant index 0 <= i < 3"},
    {"text_count_max", "02000000 ffffffffffffffff 6e6f", "io error: "},
    {"text_count_one_past", "02000000 0300000000000000 6e6f", "io error: "},
    {"text_count_cut_short", "02000000 02000000", kEof},
    {"video_data_count_max", "04000000 0100000000000000 02000000 03000000 01000000 ffffffffffffffff aabbcc", kEof},
    {"video_missing_ts", "04000000 0100000000000000 02000000 03000000 01000000 0100000000000000 aa 04", kEof},
    {"audio_data_one_short", "08000000 0100000000000000 0300000000000000 0102", kEof},
    {"text_invalid_byte", "02000000 0200000000000000 c328",
     "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
    {"text_incomplete", "02000000 0100000000000000 c3",
     "string is not valid utf8: incomplete utf-8 byte sequence from index 0"},
    {"json_invalid_in_middle", "0a000000 0300000000000000 61ff62",
     "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
    {"file_name_surrogate", "06000000 0100000000000000 0400000000000000 61eda080",
     "string is not valid utf8: invalid utf-8 sequence of 1 bytes from index 1"},
    {"text_input_incomplete", "05000000 05000000 0300000000000000 61e282",
     "string is not valid utf8: incomplete utf-8 byte sequence from index 1"},
    {"char_lead_ff", "05000000 04000000 00000000 ff 01", kBadChar},
    {"char_lead_continuation", "05000000 04000000 00000000 80 01", kBadChar},
    {"char_lead_c0", "05000000 04000000 00000000 c080 01", kBadChar},
    {"char_lead_f5", "05000000 04000000 00000000 f5808080 01", kBadChar},
    {"char_cut_short", "05000000 04000000 00000000 e2 01", kBadChar},
    {"char_bad_continuation", "05000000 04000000 00000000 c341 01", kBadChar},
    {"char_overlong_3", "05000000 04000000 00000000 e08080 01", kBadChar},
    {"char_surrogate", "05000000 04000000 00000000 eda080 01", kBadChar},
    {"char_above_max", "05000000 04000000 00000000 f4908080 01", kBadChar},
    {"char_missing", "05000000 04000000 00000000", kEof},
    {"key_down_missing", "05000000 04000000 00000000 61", kEof},
    {"key_down_2", "05000000 04000000 01000000 02", "invalid u8 while decoding bool, expected 0 or 1, found 2"},
    {"file_last_missing",
     "06000000 0100000000000000 0000000000000000 0000000000000000 0000000000000000 "
     "0000000000000000",
     kEof},
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class WireRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(WireRefusal, GivesExactText) {
    const Refusal& r = GetParam();
    auto decoded = decode_message(hex(r.input));
    // Stops the test here if the input was accepted, since error() has no meaning on a successful
    // result.
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().full_text(), r.text);
}

INSTANTIATE_TEST_SUITE_P(All, WireRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// The first byte reads as true and the second, 02, is no boolean, which puts the reader into its
// failed state. Callers can therefore read a whole message without checking each field and ask for
// the result once at the end.
TEST(WireReader, FirstRefusalSticksAndLaterReadsTakeNothing) {
    Bytes in = hex("01 02 0304");
    WireReader r(in);
    EXPECT_TRUE(r.boolean());
    r.boolean();
    ASSERT_TRUE(r.failed());
    // Taken after the failure, so the test doesn't depend on whether the refused byte counts as
    // consumed.
    std::size_t left = r.remaining();
    EXPECT_EQ(r.u8(), 0);
    r.u64();  // would also be refused, for running out of input
    EXPECT_EQ(r.remaining(), left);
    // Input is left over and another read has followed, yet the result still carries the first
    // refusal and not the text for trailing bytes or for the end of input.
    auto done = r.finish(0);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().full_text(), "invalid u8 while decoding bool, expected 0 or 1, found 2");
}

}  // namespace
}  // namespace qv::testing
