/*
 * Checks the text helpers: finding and replacing invalid UTF-8, trimming, removing control
 * characters and normalizing passwords. The UTF-8 tests write their input as hex and decode it
 * first, which keeps broken bytes readable in the tables and in failure messages.
 */
#include "common/hex.hpp"
#include "common/text.hpp"

#include <gtest/gtest.h>

namespace qv::testing {

using namespace qv::common;
namespace {

struct Utf8Case {
    const char* hex;
    const char* error;  // nullptr when valid
};

TEST(Utf8, ReportsMaximalSubpartOrIncompleteEnd) {
    // Input that ends inside a sequence still valid so far is incomplete; a wrong byte makes it
    // invalid, and the count covers the good bytes before it. In 61e28228 the 28 breaks e2 82,
    // hence 2 bytes from index 1. After e0, ed or f4 the second byte has a narrower range, so
    // there the lead byte alone is counted.
    const Utf8Case cases[] = {
        {"", nullptr},
        {"616263", nullptr},
        {"c3a9", nullptr},
        {"f09f9880", nullptr},
        {"c328", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"c3", "incomplete utf-8 byte sequence from index 0"},
        {"61e282", "incomplete utf-8 byte sequence from index 1"},
        {"61e28228", "invalid utf-8 sequence of 2 bytes from index 1"},
        {"f09f9828", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"c0af", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong lead
        {"e080af", "invalid utf-8 sequence of 1 bytes from index 0"},    // overlong 3-byte
        {"eda080", "invalid utf-8 sequence of 1 bytes from index 0"},    // surrogate
        {"f4908080", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"80", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ff", "invalid utf-8 sequence of 1 bytes from index 0"},
    };
    for (const auto& c : cases) {
        auto bytes = *from_hex(c.hex);
        auto err = utf8_error(bytes);
        if (c.error == nullptr) {
            // The message is evaluated only when the check fails, that is, when `err` does hold a
            // value.
            EXPECT_FALSE(err.has_value()) << c.hex << ": " << *err;
        } else {
            ASSERT_TRUE(err.has_value()) << c.hex;
            EXPECT_EQ(*err, c.error) << c.hex;
        }
    }
}

TEST(Utf8, LossyReplacesEachInvalidSubpart) {
    // The lone c3 gives one replacement and 28 survives as "("; e2 82 at the end is one unfinished
    // sequence and gives one replacement, not two.
    auto bytes = *from_hex("61c328e282");
    EXPECT_EQ(utf8_lossy(bytes), "a\xEF\xBF\xBD(\xEF\xBF\xBD");
}

TEST(Text, TrimRemovesSpaceAtBothEndsOnly) {
    EXPECT_EQ(trim_unicode(" \t\u00a0ab c\u3000\n"), "ab c");
    EXPECT_EQ(trim_unicode("\u2003"), "");
    EXPECT_EQ(trim_unicode("x\u200by"), "x\u200by");  // zero-width space is not white space
    EXPECT_EQ(trim_ascii_space(" \t\n\r\f\vab c\v "), "ab c");
    EXPECT_EQ(trim_ascii_space("\u00a0x\u00a0"), "\u00a0x\u00a0");  // ASCII only
    EXPECT_EQ(trim_ascii_space(" \n "), "");
}

TEST(Text, DisplayControlsAreRemoved) {
    for (char32_t c : {U'\0', U'\x1b', U'\x7f', U'\x85', U'\x9f', U'\u202a', U'\u202e', U'\u2066', U'\u2069'}) {
        EXPECT_TRUE(is_display_control(c)) << static_cast<std::uint32_t>(c);
    }
    // Several of these sit right beside a removed range, such as U+00A0 after U+009F and U+2029
    // before U+202A, to catch a bound that is off by one.
    for (char32_t c : {U' ', U'~', U'\xa0', U'\u200e', U'\u2029', U'\u206a', U'\u2070', U'\U0001F600'}) {
        EXPECT_FALSE(is_display_control(c)) << static_cast<std::uint32_t>(c);
    }
    // With the override U+202E left in, the name would be displayed as "reportexe.pdf". Of an
    // escape sequence only the ESC goes; "[0m" stays as plain text.
    EXPECT_EQ(strip_control_chars("report\u202Efdp.exe\u2067x\x1b[0m\xC3"), "reportfdp.exex[0m\uFFFD");
}

TEST(Text, NormalizePassword) {
    // White space and the ASCII hyphen are dropped wherever they stand, so input made of nothing
    // else becomes an empty string.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"abcde-fghjk", "abcdefghjk"},
        {"ABCDE FGHJK", "abcdefghjk"},
        {" a\tb\u00a0c\u3000d-e ", "abcde"},
        {"a\u2013b\u2212c", "a\u2013b\u2212c"},  // en dash and minus sign stay
        {" - \t-", ""},
        {"\u00c9T\u00c9", "\u00e9t\u00e9"},
        {"\u0130", "i\u0307"},             // full mapping: one character becomes two
        {"\u03a3\u03a3", "\u03c3\u03c3"},  // no final-sigma context rule
        {"\u00b5", "\u00b5"},              // below U+00C0 stays as it is
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_password(c.in), c.out) << c.in;
}

TEST(Text, StripControlCharsKeepsPrintableTextOnly) {
    // Tab and newline are removed as well, without a space in their place, so "a", "b" and "c" run
    // together.
    const std::pair<std::string, std::string> cases[] = {
        {"plain \u00e9 \u4e2d", "plain \u00e9 \u4e2d"},
        {"a\tb\nc\x1b[2Jd\x7f", "abc[2Jd"},
        {"x\u0085y\u009bz\u00a0", "xyz\u00a0"},
        {"bad\xff", "bad\uFFFD"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_control_chars(in), out) << in;
}

}  // namespace
}  // namespace qv::testing
