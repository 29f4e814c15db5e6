// The viewer's login over a stream that leads to the host: the end-to-end handshake with the password or
// a trusted device's token, the sealed Login and "auth" messages, the wait for the computer's user, and
// the "audio" message on acceptance. Progress and refusals go into the session's shared state.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/net/host_seams.hpp"
#include "app/net/viewer_shared.hpp"
#include "common/e2e_record.hpp"
#include "common/error.hpp"
#include "common/stream.hpp"

namespace qv::app {

inline constexpr std::size_t kHandshakeFrameLimit = 1024;
inline constexpr std::size_t kLoginMessageLimit = 65'536;

struct LoginOptions {
    std::chrono::steady_clock::duration first_frame_limit = std::chrono::seconds(30);
};

// The "auth" message: the stored token (when the login did not use it), the embedded host's name and
// whether it can take the session back, and this app's viewer ID.
std::string make_auth_text(const std::optional<std::string>& device_token, const HostStatusView& host,
                           std::string_view viewer_id);

// How the host refused the handshake: its reason, whether the login was by device token, and whether the
// refusal means the stored token is no longer trusted (the window then forgets it).
struct HandshakeRefusal {
    std::string reason;
    bool device_login = false;
    bool device_refused = false;
    bool at_device_record = false;  // refused the device record itself, before any key exchange
};

// The session keys both sides derived, and whether the login was by device token.
struct ViewerKeys {
    common::SessionKeys keys;
    bool device_login = false;
};

// The keys, or the host's refusal.
using HandshakeOutcome = std::variant<ViewerKeys, HandshakeRefusal>;

// The end-to-end handshake alone: the host's hello, the device record when `token` (any case) is given,
// `password` is blank and the host offers device mode, the key exchange on `blocking` (the secret's copy is wiped
// there) and the check of the host's proof. `progress` hears the status texts as the steps begin.
boost::asio::awaitable<common::Expected<HandshakeOutcome>> run_viewer_handshake(
    common::ByteStream& in, common::ByteStream& out, std::string password, std::optional<std::string> token,
    boost::asio::thread_pool& blocking, LoginOptions options = {},
    std::function<void(std::string_view status)> progress = {});

// The session keys with the sending cipher at 3 (Login, "auth", "audio" sent) and the receiving one past the
// login's replies. A refusal sets `finished` and the status; other failures leave the status to the caller.
boost::asio::awaitable<common::Expected<common::SessionKeys>> run_viewer_login(
    common::ByteStream& in, common::ByteStream& out, std::string password, ViewerShared& shared,
    boost::asio::thread_pool& blocking, LoginOptions options = {});

}  // namespace qv::app
