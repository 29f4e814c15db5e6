// The native viewer's login over any pair of byte streams: the end-to-end handshake with the
// wrong-password lock-out and the trusted-device variant, then the first two sealed messages (`Login`
// with the protocol version, and the "auth" control message).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "common/e2e.hpp"
#include "common/error.hpp"
#include "common/stream.hpp"
#include "host/approval/admission.hpp"
#include "host/core/host_context.hpp"

namespace qv::host {

inline constexpr std::size_t kMaxHandshakeReply = 1024;
inline constexpr auto kHandshakeReplyWait = std::chrono::seconds(60);
inline constexpr auto kFailedProofPause = std::chrono::milliseconds(400);
inline constexpr std::size_t kMaxLoginMessage = 65'536;
inline constexpr auto kLoginMessageWait = std::chrono::seconds(15);

// What a good login hands to the admission and the running session.
struct LoginState {
    common::SessionKeys keys;
    std::optional<DeviceLogin> device;  // none for a password login
    std::string auth_text;              // the text of the "auth" message, not yet parsed
};

// Runs the login; an error names the step that failed ("authentication failed", "handshake timed
// out", ...), after whatever the viewer was told.
// The key derivation runs on the host's blocking pool.
boost::asio::awaitable<common::Expected<LoginState>> run_native_login(common::ByteStream& in, common::ByteStream& out,
                                                                      const std::string& lockout_source,
                                                                      const HostContext& host);

}  // namespace qv::host
