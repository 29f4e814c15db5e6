/*
 * Plays the host's half of the end-to-end handshake and then exchanges sealed messages with the
 * viewer. A handshake method sends the hello, reads the answer and lets finish() check it, which
 * sets keys. send(), read() and read_login() use those keys, so a handshake must have returned
 * true first.
 */
#include "tests/support/scripted_host.hpp"

#include "common/random.hpp"

namespace qv::testing {

asio::awaitable<bool> ScriptedHost::send_raw(const common::Bytes& frame) {
    auto w = co_await common::write_blob(*out_, frame);
    co_return w.has_value();
}

asio::awaitable<std::optional<common::Bytes>> ScriptedHost::read_raw() {
    auto frame = co_await common::read_blob(*in_, 4096);
    if (!frame) co_return std::nullopt;
    raw_read.push_back(*frame);
    co_return std::move(*frame);
}

// The offer starts as the device one and is overwritten before it is encoded, so finish() checks
// the answer against the same values the hello carried.
asio::awaitable<bool> ScriptedHost::password_handshake(std::string password, std::uint32_t iterations,
                                                       std::uint8_t mode) {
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

// Reads nothing before its hello and takes the next frame as the reply; a device record the viewer
// sends first must already have been read, for instance with read_raw().
asio::awaitable<bool> ScriptedHost::device_handshake(std::string token) {
    common::Salt salt;
    common::random_fill(salt);
    common::HandshakeOffer offer = common::make_e2e_device_offer(salt);
    const bool sent = co_await send_raw(common::encode_e2e_hello(offer));
    if (!sent) co_return false;
    auto answer = co_await read_raw();
    if (!answer) co_return false;
    co_return co_await finish(offer, token, *answer);
}

asio::awaitable<bool> ScriptedHost::read_login() {
    // Takes the next two messages without checking what they are; received keeps them for the
    // test.
    for (int i = 0; i < 2; ++i) {
        auto msg = co_await read();
        if (!msg) co_return false;
    }
    co_return true;
}

asio::awaitable<bool> ScriptedHost::send(common::WireMsg msg) {
    auto w = co_await common::write_secure_message(*out_, keys->send, msg);
    co_return w.has_value();
}

asio::awaitable<std::optional<common::WireMsg>> ScriptedHost::read() {
    auto msg = co_await common::read_secure_message(*in_, keys->receive, common::kMaxBlob);
    if (!msg) co_return std::nullopt;
    received.push_back(*msg);
    co_return std::move(*msg);
}

// Writes straight to the stream, so nothing completes the frame. out_ is null afterwards, and
// nothing may be sent again.
asio::awaitable<void> ScriptedHost::close_inside_frame() {
    const std::uint8_t partial[6] = {0, 0, 0, 100, 1, 2};
    const asio::const_buffer buffer(partial, sizeof partial);
    (void)co_await out_->write_some(std::span<const asio::const_buffer>(&buffer, 1));
    out_.reset();
}

// A wrong secret is answered with a refusal, while an answer that does not parse gets none; both
// return false.
asio::awaitable<bool> ScriptedHost::finish(common::HandshakeOffer& offer, const std::string& secret,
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
    // Set last, so a failed handshake leaves keys as it was.
    keys.emplace(std::move(host->keys));
    co_return true;
}

}  // namespace qv::testing
