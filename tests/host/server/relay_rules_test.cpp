// The relay link's rules that need no connection: the frames as they travel (checked against the test
// relay's own codec), the viewer labels and lock-out sources built from the relay's texts, and the
// back-off between connection attempts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/rv_msg.hpp"
#include "host/server/relay_link.hpp"
#include "host/server/relay_online.hpp"
#include "tests/support/relay_double.hpp"

namespace qv::testing {
namespace {

using relay_codec::Bytes;

// Encodes a host message and puts the codec's length prefix in front, so the result can be
// compared byte for byte with what the test relay builds.
Bytes framed(const common::RvMsg& msg) { return relay_codec::frame(common::encode_rv_msg(msg)); }

// Pins the layout: a big-endian 32-bit length that does not count itself, a little-endian 32-bit
// message number, then the fields. The refusal's 0x10 is 16 bytes: 4 for the number, 8 for the
// little-endian text length 3, 3 for "abc" and 1 for false.
TEST(RelayFrames, KeepAliveAndRefusalTravelAsTheirBytes) {
    EXPECT_EQ(relay_codec::keep_alive(), (Bytes{0, 0, 0, 4, 1, 0, 0, 0}));
    EXPECT_EQ(framed(common::rv::KeepAlive{}), relay_codec::keep_alive());
    const Bytes refusal{0, 0, 0, 0x10, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0x63, 0};
    EXPECT_EQ(relay_codec::approval_answer("abc", false), refusal);
    EXPECT_EQ(framed(common::rv::ApprovalAnswer{"abc", false}), refusal);
}

TEST(RelayFrames, TheHostsMessagesMatchTheTestRelaysCodec) {
    const relay_codec::Token token{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const Bytes reg = relay_codec::register_msg("123456789", "desk", "s3cret", "");
    EXPECT_EQ(framed(common::rv::Register{"123456789", "desk", "s3cret", ""}), reg);
    const Bytes back = relay_codec::connect_back(token, "123456789", "s3cret");
    // Four bytes of length prefix, 36 fixed bytes (4 of message number, 16 of token, two 8-byte
    // text lengths), then the 9 and 6 characters of the texts.
    EXPECT_EQ(back.size(), 4u + 36u + 9u + 6u);
    EXPECT_EQ(framed(common::rv::ConnectBack{token, "123456789", "s3cret"}), back);

    // What the test relay sends decodes in the host as it was meant.
    const Bytes request = relay_codec::approval_request("r1", "203.0.113.5:4711", "web", token, "qv-e2e");
    // The decoder takes a message without its four-byte length prefix.
    auto decoded = common::decode_rv_msg(std::span(request).subspan(4));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, common::RvMsg(common::rv::ApprovalRequest{"r1", "203.0.113.5:4711", "web", token, "qv-e2e"}));
    const Bytes rejection = relay_codec::register_rejected("bad key");
    auto rejected = common::decode_rv_msg(std::span(rejection).subspan(4));
    ASSERT_TRUE(rejected);
    EXPECT_EQ(*rejected, common::RvMsg(common::rv::RegisterRejected{"bad key"}));

    // The other direction: the relay reads the host's registration, and the empty fourth text must
    // still arrive as an entry of its own.
    const auto message = relay_codec::decode(Bytes(reg.begin() + 4, reg.end()));
    EXPECT_TRUE(message.valid);
    EXPECT_EQ(message.texts, (std::vector<std::string>{"123456789", "desk", "s3cret", ""}));
}

TEST(RelayViewers, LabelsFollowTheKindsFirstThreeLetters) {
    struct Case {
        std::string kind, label;
    };
    // Case counts, and three letters are needed: "webby" passes as web, while "WEB", the short
    // "we" and an empty kind get the "app " prefix.
    const std::vector<Case> cases{
        {"web", "203.0.113.5:4711 (via internet)"},     {"web-jpeg", "203.0.113.5:4711 (via internet)"},
        {"webby", "203.0.113.5:4711 (via internet)"},   {"", "app 203.0.113.5:4711 (via internet)"},
        {"WEB", "app 203.0.113.5:4711 (via internet)"}, {"Web", "app 203.0.113.5:4711 (via internet)"},
        {"app", "app 203.0.113.5:4711 (via internet)"}, {"we", "app 203.0.113.5:4711 (via internet)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(host::relay_viewer_label("203.0.113.5:4711", c.kind), c.label) << c.kind;
    }
}

// The waits that follow from a sequence of connection outcomes.
struct Attempt {
    std::optional<std::string> error;  // none: the settings signal ended it
    bool lived_long = false;
    bool wait_signalled = false;
};

// One back-off carries its state through the whole sequence. The wait is read after
// after_connection has chosen it and before after_wait is told how it ended.
std::vector<std::uint64_t> waits(const std::vector<Attempt>& attempts) {
    host::RelayBackoff backoff;
    std::vector<std::uint64_t> out;
    for (const auto& a : attempts) {
        backoff.after_connection(a.error, a.lived_long);
        out.push_back(backoff.seconds);
        backoff.after_wait(a.wait_signalled);
    }
    return out;
}

TEST(RelayBackoff, WaitsFollowTheTable) {
    const Attempt fail{"early eof"};
    const Attempt rejected{"registration rejected: bad key"};
    struct Case {
        const char* name;
        std::vector<Attempt> attempts;
        std::vector<std::uint64_t> expected;
    };
    // Quick failures double the wait from 2 to a ceiling of 30, and a connection that lived long
    // starts it again at 2. A rejection gives 300 unless the attempt lived long, and the next
    // quick failure gives 30. A signal during a short connection gives 0, but one during a wait
    // does not reset the doubling.
    const std::vector<Case> cases{
        {"quick failures", {fail, fail, fail, fail, fail, fail}, {2, 4, 8, 16, 30, 30}},
        {"a long connection ends", {fail, fail, {"early eof", true}, fail}, {2, 4, 2, 4}},
        {"rejection, then another failure", {rejected, fail, rejected}, {300, 30, 300}},
        {"the prefix alone counts", {{"unexpected reply during registration"}}, {2}},
        {"rejection after a long attempt", {{"registration rejected: x", true}}, {2}},
        {"signal during a short connection", {{std::nullopt}, fail}, {0, 2}},
        {"signal during a long connection", {{std::nullopt, true}}, {2}},
        {"signal during a wait", {{"early eof", false, true}, fail}, {2, 4}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(waits(c.attempts), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace qv::testing
