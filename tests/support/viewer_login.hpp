// The viewer's side of a native login, step by step as the desktop app takes it: the host's hello, the
// device record when the viewer holds a device token and the host offers device mode, the key exchange
// with the password or the token, the host's proof, then Login and the "auth" message.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "common/e2e.hpp"
#include "common/frames.hpp"
#include "common/stream.hpp"

namespace qv::testing {

// The session's keys, or the host's refusal text ("wrong password", ...) or the failing step's error.
inline boost::asio::awaitable<common::Expected<common::SessionKeys>> viewer_login(common::ByteStream& in,
                                                                                  common::ByteStream& out,
                                                                                  std::string secret,
                                                                                  std::optional<std::string> token,
                                                                                  std::string auth_json) {
    auto hello = co_await common::read_blob(in, 1024);
    if (!hello) co_return std::move(hello).error();
    auto parsed = common::parse_host_hello(*hello);
    if (!parsed) co_return std::move(parsed).error();
    if ((parsed->mode & 1) && token) {
        if (auto w = co_await common::write_blob(out, common::make_device_record(*token)); !w) {
            co_return std::move(w).error();
        }
        auto next = co_await common::read_blob(in, 1024);
        if (!next) co_return std::move(next).error();
        if (!common::parse_host_hello(*next)) {
            auto refusal = common::parse_handshake_result(*next);
            co_return refusal ? common::Error("unexpected verdict") : refusal.error();
        }
        hello = std::move(next);
        secret = *token;
    }
    auto client = common::run_client_handshake(*hello, secret);
    if (!client) co_return std::move(client).error();
    if (auto w = co_await common::write_blob(out, client->reply); !w) co_return std::move(w).error();
    auto verdict = co_await common::read_blob(in, 1024);
    if (!verdict) co_return std::move(verdict).error();
    auto proof = common::parse_handshake_result(*verdict);
    if (!proof) co_return std::move(proof).error();
    auto keys =
        common::verify_host_proof(client->host_proof_key.span(), client->transcript, std::move(client->keys), *proof);
    if (!keys) co_return std::move(keys).error();
    const common::WireMsg login{common::Login{}};
    if (auto w = co_await common::write_secure_message(out, keys->send, login); !w) co_return std::move(w).error();
    const common::WireMsg auth{common::wire::Json{std::move(auth_json)}};
    if (auto w = co_await common::write_secure_message(out, keys->send, auth); !w) co_return std::move(w).error();
    co_return std::move(keys);
}

}  // namespace qv::testing
