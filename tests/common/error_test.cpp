/*
 * Checks the error chain, the Expected wrapper that carries either a value or an Error, and the
 * hex conversion, each through small fixed examples.
 */
#include "common/error.hpp"
#include "common/hex.hpp"

#include <gtest/gtest.h>

namespace qv::testing {

using namespace qv::common;
namespace {

TEST(Error, FullTextJoinsCausesOutermostFirst) {
    Error inner("certificate fingerprint mismatch");
    // context wraps the error in a new outer one and keeps the old one as its cause. text gives
    // the outermost message alone, while full_text walks down the chain.
    Error outer = inner.context("TLS handshake failed");
    EXPECT_EQ(outer.text(), "TLS handshake failed");
    EXPECT_EQ(outer.full_text(), "TLS handshake failed: certificate fingerprint mismatch");
    EXPECT_EQ(outer.context("relay").full_text(), "relay: TLS handshake failed: certificate fingerprint mismatch");
    ASSERT_NE(outer.cause(), nullptr);
    // The chain ends in a null cause, which code that walks it must check for.
    EXPECT_EQ(outer.cause()->cause(), nullptr);
}

TEST(Expected, HoldsValueOrError) {
    Expected<std::string> ok(std::string("x"));
    Expected<std::string> bad(Error("no"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, "x");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), "no");
    // A default-made Expected<void> means success.
    Expected<void> done;
    EXPECT_TRUE(done);
    EXPECT_EQ(Expected<void>(Error("e")).error().text(), "e");
}

TEST(Hex, RoundTripAndRefusals) {
    Bytes b{0x00, 0xab, 0xff};
    EXPECT_EQ(to_hex(b), "00abff");
    // Input may mix cases and output is lower case. An odd number of digits or a non-hex character
    // is refused, while an empty string is valid and gives no bytes.
    EXPECT_EQ(from_hex("00ABff"), b);
    EXPECT_FALSE(from_hex("abc"));
    EXPECT_FALSE(from_hex("zz"));
    EXPECT_EQ(from_hex(""), Bytes{});
}

}  // namespace
}  // namespace qv::testing
