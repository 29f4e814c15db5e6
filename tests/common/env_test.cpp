/*
 * Checks how settings are read from environment variables and how numbers are parsed from text. A
 * table of raw values is put into one variable through ScopedEnv and read back by the text,
 * trimmed and flag readers, so their differences show side by side. The number parser is tested on
 * plain strings first and then through the environment.
 */
#include "common/env.hpp"

#include <gtest/gtest.h>

#include "tests/support/test_process.hpp"

namespace qv::testing {
namespace {

using common::env_flag;
using common::env_text;
using common::env_trimmed;
using common::env_unsigned;
using common::parse_u16;
using common::parse_unsigned;

constexpr const char* kVar = "QV_ENV_TEST_VALUE";

TEST(Env, TextIsSetValidUtf8AndTrimmedDropsBlankValues) {
    // An empty value counts as set for env_text but as absent for env_trimmed. Invalid UTF-8 is
    // absent for both. The flag needs exactly "1" with no trimming, so " 1" is off. Trimming
    // covers U+00A0 and U+3000 as well as ASCII blanks.
    const struct {
        std::optional<std::string> value;
        std::optional<std::string> text;
        std::optional<std::string> trimmed;
        bool flag;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, false},
        {"", "", std::nullopt, false},
        {" \u3000 ", " \u3000 ", std::nullopt, false},
        {"\u00A0 a b\t", "\u00A0 a b\t", "a b", false},
        {"\xff", std::nullopt, std::nullopt, false},
        {"1", "1", "1", true},
        {" 1", " 1", "1", false},
        {"11", "11", "11", false},
    };
    for (const auto& c : cases) {
        ScopedEnv env(kVar, c.value);
        const std::string shown = c.value.value_or("(unset)");
        EXPECT_EQ(env_text(kVar), c.text) << shown;
        EXPECT_EQ(env_trimmed(kVar), c.trimmed) << shown;
        EXPECT_EQ(env_flag(kVar), c.flag) << shown;
    }
}

// One leading plus and leading zeros are accepted; blanks, a minus, hex and exponents are not. The
// limit is inclusive, and a value beyond 64 bits gives nothing instead of wrapping round:
// 18446744073709551616 is one above UINT64_MAX.
TEST(Env, UnsignedNumbersArePlainDecimalWithinTheLimit) {
    const struct {
        std::string_view text;
        std::uint64_t max;
        std::optional<std::uint64_t> expected;
    } cases[] = {
        {"0", 10, 0},
        {"+7", 10, 7},
        {"10", 10, 10},
        {"11", 10, std::nullopt},
        {"9", 5, std::nullopt},
        {"007", 10, 7},
        {"", 10, std::nullopt},
        {"+", 10, std::nullopt},
        {"++1", 10, std::nullopt},
        {"-1", 10, std::nullopt},
        {" 1", 10, std::nullopt},
        {"1 ", 10, std::nullopt},
        {"0x1", 100, std::nullopt},
        {"1e2", 1000, std::nullopt},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"99999999999999999999999", UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_unsigned(c.text, c.max), c.expected) << c.text << " max " << c.max;
    }
    EXPECT_EQ(parse_u16("65535"), std::uint16_t{65535});
    EXPECT_EQ(parse_u16("65536"), std::nullopt);

    ScopedEnv env(kVar, std::string("+42"));
    EXPECT_EQ(env_unsigned(kVar), 42u);
    EXPECT_EQ(env_unsigned(kVar, 41), std::nullopt);
    // The set value wins over the 9 passed in, which therefore acts neither as a limit nor as an
    // override.
    EXPECT_EQ(common::env_u16(kVar, 9), 42);
}

}  // namespace
}  // namespace qv::testing
