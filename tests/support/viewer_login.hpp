// The viewer's side of a native login for tests: the desktop app's own handshake (run_viewer_handshake:
// the host's hello, the device record when the viewer holds a device token and the host offers device
// mode, the key exchange with the password or the token, the host's proof), then the scripted part, Login
// and an "auth" message of the test's choosing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <string>
#include <variant>

#include "app/net/login.hpp"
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
    boost::asio::thread_pool blocking(1);
    // As in the app, a device token is used only with a blank password.
    auto handshake = co_await app::run_viewer_handshake(in, out, std::move(secret), std::move(token), blocking);
    blocking.join();
    if (!handshake) co_return std::move(handshake).error();
    if (const auto* refused = std::get_if<app::HandshakeRefusal>(&*handshake)) {
        co_return common::Error(refused->reason.empty() ? "unexpected verdict" : refused->reason);
    }
    common::SessionKeys keys = std::get<app::ViewerKeys>(std::move(*handshake)).keys;
    const common::WireMsg login{common::Login{}};
    if (auto w = co_await common::write_secure_message(out, keys.send, login); !w) co_return std::move(w).error();
    const common::WireMsg auth{common::wire::Json{std::move(auth_json)}};
    if (auto w = co_await common::write_secure_message(out, keys.send, auth); !w) co_return std::move(w).error();
    co_return std::move(keys);
}

}  // namespace qv::testing
