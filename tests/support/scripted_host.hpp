// Test support: a host played by a script over an in-memory link, on common's host half of the handshake.
// It sends its hello, checks the viewer's answer against its password (or the device token it trusts),
// reads the sealed Login and "auth", answers with the replies it was given, and then sends what the test
// asks, one message at a time, and records every message it reads. Its coroutines are in scripted_host.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/e2e.hpp"
#include "common/frames.hpp"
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

    asio::awaitable<bool> send_raw(const common::Bytes& frame);

    asio::awaitable<std::optional<common::Bytes>> read_raw();

    // The password handshake with the hello's iteration count; a refusal is sent with `refusal` when the
    // answer's password is wrong. True when both sides hold the keys.
    asio::awaitable<bool> password_handshake(std::string password,
                                             std::uint32_t iterations = common::kPasswordOfferIterations,
                                             std::uint8_t mode = common::kModePassword);

    // Answers the first frame (a device record) with a device-mode hello for `token`, then checks the reply.
    asio::awaitable<bool> device_handshake(std::string token);

    // Reads Login and "auth" after the handshake.
    asio::awaitable<bool> read_login();

    asio::awaitable<bool> send(common::WireMsg msg);

    asio::awaitable<std::optional<common::WireMsg>> read();

    // Ends the host's sending side between frames.
    void close() { out_.reset(); }

    // Writes the start of a frame, then ends the sending side inside it.
    asio::awaitable<void> close_inside_frame();

    common::HandshakeVerdict refusal = common::HandshakeVerdict::Refused;
    std::string refusal_text = "wrong password";

private:
    asio::awaitable<bool> finish(common::HandshakeOffer& offer, const std::string& secret, const common::Bytes& answer);

    std::unique_ptr<common::ByteStream> in_;
    std::unique_ptr<common::ByteStream> out_;
};

}  // namespace qv::testing
