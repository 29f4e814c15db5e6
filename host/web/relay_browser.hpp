// A browser that reaches this host through the relay: the relay pairs the host's dial-back stream with
// the page's WebSocket and passes its messages on as kind-tagged frames (kind 1 a JSON text, kind 0 a
// sealed record). The session is the local one without hello and without the plain login.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/stream.hpp"
#include "host/core/host_context.hpp"
#include "host/core/session_pumps.hpp"
#include "host/web/browser_session.hpp"

namespace qv::host {

// The relay's peer text as it may appear in labels, console lines and logs: control characters
// removed, at most 64 characters.
std::string clean_relay_peer_text(std::string_view raw);
// The wrong-password lock-out's source for a relay peer text: its IP address without the port when it
// holds one ("203.0.113.5:4711", "[2001:db8::1]:4711"), else the whole text.
std::string relay_lockout_source(std::string_view peer_text);

// Writes one frame of kind 1 with the text.
boost::asio::awaitable<common::Expected<void>> send_relay_text(common::ByteStream& out, std::string_view text);
// The first kind 1 frame before the deadline, when it is at most 65,536 bytes of UTF-8. Frames of other
// kinds are skipped without keeping their bodies; a longer text is refused before its body is read.
boost::asio::awaitable<std::optional<std::string>> recv_relay_text_timeout(
    common::ByteStream& in, std::chrono::steady_clock::time_point deadline);

// The carrier over the two halves of the dial-back stream.
BrowserLink relay_browser_link(ConnectionHalves stream);

// The dial-back's entry for a forwarded request of kind "web" (jpeg false) or "web-jpeg" (jpeg true),
// after its ConnectBack went out. `peer_text` is the request's peer text as the relay sent it; the label
// and the lock-out source are made from it here. Returns when the connection is over.
boost::asio::awaitable<void> run_relay_browser_session(ConnectionHalves stream, std::string peer_text, bool jpeg,
                                                       std::shared_ptr<const HostContext> host = nullptr,
                                                       BrowserTimers timers = {});

}  // namespace qv::host
