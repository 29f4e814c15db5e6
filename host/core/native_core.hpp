// One desktop-app viewer over the framed binary protocol, from the end-to-end handshake through login,
// admission and the running session to its end, over the two halves of any connection. The carriers
// (an accepted TCP socket, a relay dial-back's TLS stream, an in-memory pair in the tests) only split
// their stream and call `run_native_session`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/e2e.hpp"
#include "common/error.hpp"
#include "host/core/host_context.hpp"
#include "host/core/session_pumps.hpp"
#include "host/sessions/sessions.hpp"

namespace qv::host {

inline constexpr std::size_t kInboundCapacity = 256;
inline constexpr std::size_t kControlOutCapacity = 64;
inline constexpr std::size_t kVideoOutCapacity = 2;
inline constexpr std::size_t kAudioOutCapacity = 16;
inline constexpr std::size_t kHandoffCapacity = 2;
inline constexpr std::size_t kFileOutCapacity = 4;
inline constexpr std::size_t kSessionEventsCapacity = 4;

// Runs the whole session; success when it ended normally (the viewer left, the host ended it). Without
// a host context the session uses the default one. `login_over` is called once the handshake and login
// have ended, passed or not.
boost::asio::awaitable<common::Expected<void>> run_native_session(ConnectionHalves connection, std::string peer_text,
                                                                  std::string lockout_source,
                                                                  std::shared_ptr<const HostContext> host = nullptr,
                                                                  std::function<void()> login_over = {});

// The running part alone, for an accepted and welcomed viewer: the pumps, the channels, the direct
// path's starter and the session loop; ends by aborting the pumps and releasing held input.
boost::asio::awaitable<common::Expected<void>> run_accepted_session(ConnectionHalves connection,
                                                                    common::SessionKeys keys,
                                                                    SessionHandle registration, std::string label,
                                                                    std::shared_ptr<const HostContext> host = nullptr);

}  // namespace qv::host
