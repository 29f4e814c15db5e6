// The headless core of the connect action: one viewer session's record, outgoing queue and stop signal,
// and the connection thread with its own single-threaded runtime and blocking pool, which reaches the
// computer by address and runs the session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/net/relay.hpp"
#include "app/net/viewer_session.hpp"
#include "app/net/viewer_shared.hpp"

namespace qv::app {

struct ConnectRequest {
    std::string target;         // "host:port", or a computer ID reached through the relay
    std::string relay_address;  // empty: the effective relay settings' server
    std::string password;
    std::optional<std::string> device_token;
    bool sound_wanted = true;
    RelayOptions options;  // its session options serve connections by address too
    Clock::duration connect_limit = std::chrono::seconds(10);
};

// The app's slot of the open viewer session.
struct ViewerSession {
    ViewerSharedPtr shared;
    std::optional<OutgoingSender> outgoing;
    std::optional<StopSender> stop;
    std::thread thread;

    ViewerSession() = default;
    ViewerSession(ViewerSession&&) = default;
    ViewerSession& operator=(ViewerSession&&) = default;
    ~ViewerSession();
};

// Starts the connection thread; the session's state starts at "Connecting...".
std::unique_ptr<ViewerSession> start_connection(ConnectRequest request);

// Stops the session (waking its waits) and releases the slot's sender ends; the connection thread ends by
// itself soon after. An already ended slot is left as it is.
void end_viewer_session(ViewerSession& session);

// A 9-digit computer ID (spaces and dashes between the digits allowed), not an address.
bool is_computer_id(std::string_view target);

// Splits "host:port" ("[v6]:port" too); none when there is no port.
std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view target);

}  // namespace qv::app
