// Reaching a computer by its ID: a TLS connection to the relay server whose certificate is pinned, chains
// to the public roots, or is trusted by the user on first use; then the pairing, and the whole viewer
// session over the same connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <optional>
#include <string>

#include "app/net/viewer_session.hpp"
#include "common/tls.hpp"

namespace qv::app {

struct RelayOptions {
    common::TlsLimits tls;
    Clock::duration trust_step = std::chrono::milliseconds(200);
    int trust_steps = 600;
    SessionOptions session;
};

// The name the relay's certificate is checked against: the address up to its last ':', without brackets.
std::string relay_server_name(std::string_view address);

// Success when the session ran (its end stands in `status_text`) or the user stopped it before the pairing.
boost::asio::awaitable<common::Expected<void>> connect_via_relay(std::optional<std::string> expected_fingerprint,
                                                                 std::string relay_address, std::string computer_id,
                                                                 std::string password, ViewerSharedPtr shared,
                                                                 OutgoingReceiver outgoing, StopReceiver stop,
                                                                 boost::asio::thread_pool& blocking,
                                                                 RelayOptions options = {});

}  // namespace qv::app
