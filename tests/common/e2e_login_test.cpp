// Both halves of the end-to-end login against each other over a loopback socket, with the real frame
// operations: the native sequence from the host's hello to the first sealed messages.
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "common/e2e.hpp"
#include "common/frames.hpp"
#include "tests/support/loopback.hpp"

namespace qv::common {
namespace {

using testing::LoopbackPair;
using Socket = testing::tcp::socket;

struct TrustedDevice {
    DeviceKey key;
};

// The host's side of the sequence, with the device table in place of the trusted-device list.
struct TestHost {
    std::string password;
    bool norm_flag = true;
    std::map<std::string, const TrustedDevice*> devices;

    asio::awaitable<Expected<SessionKeys>> run(ByteStream& s) {
        HandshakeOffer offer = make_e2e_password_offer(norm_flag);
        if (auto w = co_await write_blob(s, encode_e2e_hello(offer)); !w) co_return std::move(w).error();
        auto first = co_await read_blob(s, 1024);
        if (!first) co_return std::move(first).error();

        std::optional<HandshakeOffer> device_offer;
        const TrustedDevice* device = nullptr;
        Bytes answer = std::move(*first);
        if (auto id = parse_device_record(answer)) {
            auto it = devices.find(*id);
            if (it == devices.end()) {
                (void)co_await write_blob(
                    s, encode_e2e_result(
                           3, "this device is no longer trusted by the remote computer; enter the password"));
                co_return Error("unknown device");
            }
            device = it->second;
            device_offer = make_e2e_device_offer(device->key.salt);
            if (auto w = co_await write_blob(s, encode_e2e_hello(*device_offer)); !w) co_return std::move(w).error();
            auto reply = co_await read_blob(s, 1024);
            if (!reply) co_return std::move(reply).error();
            answer = std::move(*reply);
        }
        auto reply = parse_e2e_reply(answer);
        if (!reply) co_return std::move(reply).error();
        auto result = device ? e2e_host_handshake(*device_offer, device->key.key.span(), *reply)
                             : e2e_password_handshake(offer, password, *reply);
        if (!result) {
            (void)co_await write_blob(s, encode_e2e_result(1, device ? "device key rejected" : "wrong password"));
            co_return std::move(result).error();
        }
        if (auto w = co_await write_blob(s, encode_e2e_ok(result->host_proof)); !w) co_return std::move(w).error();
        co_return std::move(result->keys);
    }
};

// The viewer's side: a password, or a device token when it holds one.
asio::awaitable<Expected<SessionKeys>> run_viewer(ByteStream& s, std::string secret, std::optional<std::string> token) {
    auto hello = co_await read_blob(s, 1024);
    if (!hello) co_return std::move(hello).error();
    auto parsed = parse_host_hello(*hello);
    if (!parsed) co_return std::move(parsed).error();
    if ((parsed->mode & 1) && token) {
        if (auto w = co_await write_blob(s, make_device_record(*token)); !w) co_return std::move(w).error();
        auto next = co_await read_blob(s, 1024);
        if (!next) co_return std::move(next).error();
        if (next->size() < 4 || !std::equal(next->begin(), next->begin() + 4, "QVE2")) {
            auto refusal = parse_handshake_result(*next);
            co_return Error("device not trusted", refusal ? Error("") : refusal.error());
        }
        hello = std::move(next);
        secret = *token;
    }
    auto client = run_client_handshake(*hello, secret);
    if (!client) co_return std::move(client).error();
    if (auto w = co_await write_blob(s, client->reply); !w) co_return std::move(w).error();
    auto verdict = co_await read_blob(s, 1024);
    if (!verdict) co_return std::move(verdict).error();
    auto proof = parse_handshake_result(*verdict);
    if (!proof) co_return std::move(proof).error();
    co_return verify_host_proof(client->host_proof_key.span(), client->transcript, std::move(client->keys), *proof);
}

class E2eLogin : public ::testing::Test {
protected:
    LoopbackPair pair;
    StreamRef<Socket> host_end{pair.left};
    StreamRef<Socket> viewer_end{pair.right};

    // Sealed messages flow both ways once both sides hold their keys.
    void expect_sealed_traffic(SessionKeys& host, SessionKeys& viewer) {
        WireMsg login{Login{}};
        auto [w, r] = pair.run_both(write_secure_message(viewer_end, viewer.send, login),
                                    read_secure_message(host_end, host.receive, 1'000'000));
        ASSERT_TRUE(w && r) << (r ? "" : r.error().full_text());
        EXPECT_EQ(*r, login);
        WireMsg accepted{wire::Accepted{}};
        auto [w2, r2] = pair.run_both(write_secure_message(host_end, host.send, accepted),
                                      read_secure_message(viewer_end, viewer.receive, 1'000'000));
        ASSERT_TRUE(w2 && r2);
        EXPECT_EQ(*r2, accepted);
    }
};

TEST_F(E2eLogin, PasswordLoginWithAccessCodeTypedDifferently) {
    TestHost host{.password = "abcde-fghjk"};
    auto [h, v] = pair.run_both(host.run(host_end), run_viewer(viewer_end, " ABCDE FGHJK ", std::nullopt));
    ASSERT_TRUE(h) << h.error().full_text();
    ASSERT_TRUE(v) << v.error().full_text();
    expect_sealed_traffic(*h, *v);
}

TEST_F(E2eLogin, WrongPasswordIsRefusedOnBothSides) {
    TestHost host{.password = "right", .norm_flag = false};
    auto [h, v] = pair.run_both(host.run(host_end), run_viewer(viewer_end, "wrong", std::nullopt));
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().full_text(), "wrong password");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().full_text(), "wrong password");
}

TEST_F(E2eLogin, TrustedDeviceLogsInWithItsKey) {
    const std::string token(64, 'a');
    TrustedDevice device{derive_device_key(token)};
    TestHost host{.password = "unused"};
    host.devices[device_id_of_token(token)] = &device;
    auto [h, v] = pair.run_both(host.run(host_end), run_viewer(viewer_end, "", token));
    ASSERT_TRUE(h) << h.error().full_text();
    ASSERT_TRUE(v) << v.error().full_text();
    expect_sealed_traffic(*h, *v);
}

TEST_F(E2eLogin, UnknownDeviceGetsCodeThree) {
    TestHost host{.password = "unused"};
    auto [h, v] = pair.run_both(host.run(host_end), run_viewer(viewer_end, "", std::string(64, 'b')));
    ASSERT_FALSE(h);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().full_text(),
              "device not trusted: this device is no longer trusted by the remote computer; enter the password");
}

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
}  // namespace qv::common
