// Test support: a host played by a script over an in-memory link, on common's host half of the handshake.
// It sends its hello, checks the viewer's answer against its password (or the device token it trusts),
// reads the sealed Login and "auth", answers with the replies it was given, and then sends what the test
// asks, one message at a time, and records every message it reads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/e2e.hpp"
#include "common/frames.hpp"
#include "common/random.hpp"
#include "common/wire.hpp"
#include "tests/support/memory_stream.hpp"

namespace qv::testing {

namespace asio = boost::asio;

class ScriptedHost {
public:
    explicit ScriptedHost(StreamEnds ends) : in_(std::move(ends.reader)), out_(std::move(ends.writer)) {}

    std::vector<common::Bytes> raw_read;      // handshake frames read, in order
    std::vector<common::WireMsg> received;    // sealed messages read, in order
    std::optional<common::SessionKeys> keys;  // the host's keys once the handshake passed

    common::ByteStream& in() { return *in_; }
    common::ByteStream& out() { return *out_; }

    asio::awaitable<bool> send_raw(const common::Bytes& frame) {
        auto w = co_await common::write_blob(*out_, frame);
        co_return w.has_value();
    }

    asio::awaitable<std::optional<common::Bytes>> read_raw() {
        auto frame = co_await common::read_blob(*in_, 4096);
        if (!frame) co_return std::nullopt;
        raw_read.push_back(*frame);
        co_return std::move(*frame);
    }

    // The password handshake with the hello's iteration count; a refusal is sent with `refusal` when the
    // answer's password is wrong. True when both sides hold the keys.
    asio::awaitable<bool> password_handshake(std::string password,
                                             std::uint32_t iterations = common::kPasswordOfferIterations,
                                             std::uint8_t mode = common::kModePassword) {
        common::Salt salt;
        common::random_fill(salt);
        common::HandshakeOffer offer = common::make_e2e_device_offer(salt);
        offer.iterations = iterations;
        offer.mode = mode;
        const bool sent = co_await send_raw(common::encode_e2e_hello(offer));
        if (!sent) co_return false;
        auto answer = co_await read_raw();
        if (!answer) co_return false;
        co_return co_await finish(offer, password, *answer);
    }

    // Answers the first frame (a device record) with a device-mode hello for `token`, then checks the reply.
    asio::awaitable<bool> device_handshake(std::string token) {
        common::Salt salt;
        common::random_fill(salt);
        common::HandshakeOffer offer = common::make_e2e_device_offer(salt);
        const bool sent = co_await send_raw(common::encode_e2e_hello(offer));
        if (!sent) co_return false;
        auto answer = co_await read_raw();
        if (!answer) co_return false;
        co_return co_await finish(offer, token, *answer);
    }

    // Reads Login and "auth" after the handshake.
    asio::awaitable<bool> read_login() {
        for (int i = 0; i < 2; ++i) {
            auto msg = co_await read();
            if (!msg) co_return false;
        }
        co_return true;
    }

    asio::awaitable<bool> send(common::WireMsg msg) {
        auto w = co_await common::write_secure_message(*out_, keys->send, msg);
        co_return w.has_value();
    }

    asio::awaitable<std::optional<common::WireMsg>> read() {
        auto msg = co_await common::read_secure_message(*in_, keys->receive, common::kMaxBlob);
        if (!msg) co_return std::nullopt;
        received.push_back(*msg);
        co_return std::move(*msg);
    }

    // Ends the host's sending side between frames.
    void close() { out_.reset(); }

    // Writes the start of a frame, then ends the sending side inside it.
    asio::awaitable<void> close_inside_frame() {
        const std::uint8_t partial[6] = {0, 0, 0, 100, 1, 2};
        const asio::const_buffer buffer(partial, sizeof partial);
        (void)co_await out_->write_some(std::span<const asio::const_buffer>(&buffer, 1));
        out_.reset();
    }

    common::HandshakeVerdict refusal = common::HandshakeVerdict::Refused;
    std::string refusal_text = "wrong password";

private:
    asio::awaitable<bool> finish(common::HandshakeOffer& offer, const std::string& secret,
                                 const common::Bytes& answer) {
        auto reply = common::parse_e2e_reply(answer);
        if (!reply) co_return false;
        auto host = common::e2e_password_handshake(offer, secret, *reply);
        if (!host) {
            (void)co_await send_raw(common::encode_e2e_result(refusal, refusal_text));
            co_return false;
        }
        const bool sent = co_await send_raw(common::encode_e2e_ok(host->host_proof));
        if (!sent) co_return false;
        keys.emplace(std::move(host->keys));
        co_return true;
    }

    std::unique_ptr<common::ByteStream> in_;
    std::unique_ptr<common::ByteStream> out_;
};

}  // namespace qv::testing
