// One registered relay connection: Register and its reply, the online loop that answers the relay's
// forwarded requests, the writer task that owns every later write and sends the keep-alives, and the
// dial-back that carries each accepted viewer's session on a connection of its own.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "common/bounded_queue.hpp"
#include "common/error.hpp"
#include "common/rv_msg.hpp"
#include "common/stream.hpp"
#include "host/server/relay_connection.hpp"

namespace qv::host {

inline constexpr std::size_t kRelayOutgoingQueue = 64;

// "{peer} (via internet)" for kinds that begin with "web", else "app {peer} (via internet)"; the peer text
// cleaned with clean_relay_peer_text (host/web/relay_browser.hpp).
std::string relay_viewer_label(std::string_view clean_peer, std::string_view kind);

// Returns only when the connection ended, with the reason. Sets `online` once a registration succeeded.
boost::asio::awaitable<common::Error> register_and_serve_relay(std::string host_id, std::string host_secret,
                                                               std::string computer_name, RelaySettings settings,
                                                               bool& online, RelayLinkOptions options);

// Writes each queued message and a KeepAlive at once and then every keep-alive period; ends silently when a
// write fails or the queue is closed and empty.
boost::asio::awaitable<void> relay_writer_loop(common::QueueReceiver<common::RvMsg> queue,
                                               std::unique_ptr<common::ByteStream> writer,
                                               RelayTimes::Duration keepalive_every);

// One accepted viewer: a fresh connection, ConnectBack, then the session its kind asks for.
boost::asio::awaitable<void> serve_relay_viewer(RelaySettings settings, common::RelayToken token, std::string kind,
                                                std::string host_id, std::string host_secret, std::string label,
                                                std::string peer, RelayLinkOptions options);

}  // namespace qv::host
