// The carriers of a native viewer session: an accepted TCP socket and a relay dial-back's TLS stream.
// Each is split into a read half and a write half and handed to the carrier-independent session
// (host/core/native_core.hpp); they differ only in what releasing the write half does.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/tls.hpp"
#include "host/core/native_core.hpp"

namespace qv::host {

// Halves of an accepted TCP socket; dropping the write half shuts down the sending direction.
ConnectionHalves split_tcp(boost::asio::ip::tcp::socket socket);

// Halves of a TLS stream; the connection closes when both are gone, without a sending shutdown of its
// own. Both halves must be used from one strand.
ConnectionHalves split_tls(common::TlsStream stream);

// Without a host context the session uses the default one.
boost::asio::awaitable<common::Expected<void>> run_native_session_direct(
    boost::asio::ip::tcp::socket socket, std::string peer_text, std::string lockout_source,
    std::shared_ptr<const HostContext> host = nullptr, std::function<void()> login_over = {});

// The same session over the relay's dial-back, after its ConnectBack was written.
boost::asio::awaitable<common::Expected<void>> run_native_session_relayed(
    common::TlsStream stream, std::string peer_text, std::string lockout_source,
    std::shared_ptr<const HostContext> host = nullptr);
// The same over any dial-back connection (TLS, or plain TCP in the relay's test mode).
boost::asio::awaitable<common::Expected<void>> run_native_session_relayed(
    ConnectionHalves connection, std::string peer_text, std::string lockout_source,
    std::shared_ptr<const HostContext> host = nullptr);

}  // namespace qv::host
