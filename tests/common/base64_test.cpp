/*
 * Holds encode_base64 and decode_base64_strict to each other: generated bytes must survive a round
 * trip, and text outside the one canonical padded form must be refused. The refusals compare the
 * whole error text, so the order of the decoder's checks and the index it reports are fixed here
 * too.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/random.hpp"

namespace qv::testing {
namespace {

using common::decode_base64_strict;
using common::encode_base64;
using common::Bytes;

TEST(Base64Strict, RoundTripOfEveryLengthAndByte) {
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
    // Running n from 0 through 256 covers the empty input and all three remainders modulo 3, so
    // each padding length occurs.
    for (std::size_t n = 0; n <= all.size(); ++n) {
        const Bytes part(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        auto back = decode_base64_strict(encode_base64(part));
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, part) << n;
    }
    Bytes random(1000);
    common::random_fill(random);
    EXPECT_EQ(decode_base64_strict(encode_base64(random)).value(), random);
}

TEST(Base64Strict, RefusesEverythingButTheCanonicalForm) {
    // Length is judged before characters, so "Zm9v\n" reports 5 bytes and not the newline. In
    // "Zh==" the h stands for 33, binary 100001; one output byte uses just its top two bits, and
    // the leftover 0001 must be zero.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"Zg", "invalid base64 length 2"},  // padding left out
        {"Zg=", "invalid base64 length 3"},
        {"Zh==", "invalid base64 trailing bits at index 1"},  // same byte, other spare bits
        {"Zm9=", "invalid base64 trailing bits at index 2"},
        {"Z===", "invalid base64 character at index 1"},
        {"====", "invalid base64 character at index 0"},
        {"Zg==Zm9v", "invalid base64 character at index 2"},  // padding inside
        {"Zm=v", "invalid base64 character at index 2"},
        {"-_-_", "invalid base64 character at index 0"},  // URL alphabet
        {"Zm9v\n", "invalid base64 length 5"},
        {"Zm 9", "invalid base64 character at index 2"},
        {"Zm9vYmFy====", "invalid base64 character at index 8"},
        {std::string_view("Zm\0v", 4), "invalid base64 character at index 2"},
        {"Zm\xC3\xA9", "invalid base64 character at index 2"},
    };
    for (const auto& [text, error] : cases) {
        auto decoded = decode_base64_strict(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error().text(), error) << text;
    }
}

}  // namespace
}  // namespace qv::testing
