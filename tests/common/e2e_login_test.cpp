// The sealed records that follow the end-to-end login, over a loopback socket with the real frame
// operations. The login itself, host against viewer, is tested with the host's own login in
// tests/host/core/native_login_test.cpp.
#include <gtest/gtest.h>

#include <array>

#include "common/e2e.hpp"
#include "common/frames.hpp"
#include "tests/support/loopback.hpp"

namespace qv::testing {

using namespace qv::common;
namespace {

using Socket = tcp::socket;

class E2eLogin : public ::testing::Test {
protected:
    LoopbackPair pair;
    StreamRef<Socket> host_end{pair.left};
    StreamRef<Socket> viewer_end{pair.right};
};

// The sealed-frame limit sits 64 bytes above the message maximum.
TEST_F(E2eLogin, SealedFrameLimit) {
    std::array<std::uint8_t, 32> key{};
    struct Case {
        std::size_t max;
        std::size_t record;
        bool accepted;
    } cases[] = {
        {1'000'000, 1'000'064, true},
        {1'000'000, 1'000'065, false},
        {50'000'000, 24'000'064, true},
    };
    for (const auto& c : cases) {
        RecordCipher send = new_record_cipher(key);
        RecordCipher receive = new_record_cipher(key);
        // A Json message is 12 bytes plus its text; the record adds the 16-byte tag.
        WireMsg msg{wire::Json{std::string(c.record - 16 - 12, 'x')}};
        auto [w, r] =
            pair.run_both(write_secure_message(host_end, send, msg), read_secure_message(viewer_end, receive, c.max));
        ASSERT_TRUE(w) << w.error().full_text();
        if (c.accepted) {
            ASSERT_TRUE(r) << c.record << ": " << r.error().full_text();
            EXPECT_EQ(*r, msg);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().full_text(), "message too large: " + std::to_string(c.record));
            return;  // the refused body is left unread on the stream
        }
    }
}

TEST_F(E2eLogin, TamperedRecordIsRefused) {
    std::array<std::uint8_t, 32> key{};
    RecordCipher send = new_record_cipher(key);
    RecordCipher receive = new_record_cipher(key);
    auto record = e2e_seal(send, encode_message(WireMsg{wire::Accepted{}}));
    ASSERT_TRUE(record);
    (*record)[0] ^= 1;
    auto [w, r] = pair.run_both(write_blob(host_end, *record), read_secure_message(viewer_end, receive, 1024));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full_text(), "decryption failed (tampered or out of order)");
}

}  // namespace
}  // namespace qv::testing
