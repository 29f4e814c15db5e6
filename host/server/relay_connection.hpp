// One connection from the host to the relay server, and the host's decision whether it trusts the relay's
// certificate: a pinned fingerprint, else the public roots, else (test mode) plain TCP, else the person's
// confirmation on first use, which is saved and pinned from then on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/tls.hpp"
#include "host/core/host_context.hpp"
#include "host/core/native_core.hpp"
#include "host/lib/host_env.hpp"

namespace qv::host {

// Every time limit of the relay link in one place; tests shrink them.
struct RelayTimes {
    using Duration = std::chrono::steady_clock::duration;
    Duration register_reply = std::chrono::seconds(15);
    Duration keepalive_every = std::chrono::seconds(20);
    Duration silence = std::chrono::seconds(70);
    Duration idle_check = std::chrono::seconds(5);
    // A connection that lived longer than this starts the back-off over.
    Duration long_connection = std::chrono::seconds(60);
    // The length of one second of back-off.
    Duration backoff_second = std::chrono::seconds(1);
    common::TlsLimits tls;
};

// What the relay link works with besides its settings.
struct RelayLinkOptions {
    std::shared_ptr<const HostContext> host;  // the operator, the blocking pool and the sessions' executor
    RelayTimes times;
    // Where each pass of the link reads its settings; relay_settings() when empty.
    std::function<std::optional<RelaySettings>()> settings;
    // The clock that measures how long a connection lived; the steady clock when empty.
    std::function<std::chrono::steady_clock::time_point()> now;

    // The host context given, or the process's default.
    const HostContext& context() const;
};

// The first-use decision of this run, shared by every relay connection of the process.
std::optional<std::string> accepted_relay_fingerprint();
bool relay_certificate_declined();
// Forgets the decision (the next first use asks again); the caller raises relay_settings_changed.
void forget_relay_certificate_decision();

// QV_PLAIN_OK is exactly "1".
bool plain_relay_allowed();

// The reading and writing halves of one relay connection; it closes when both are gone. Both halves
// must be used from one strand.
boost::asio::awaitable<common::Expected<ConnectionHalves>> connect_relay(RelaySettings settings,
                                                                         const RelayLinkOptions& options);

// The fingerprint of the certificate the server presents; nothing else travels on that connection.
boost::asio::awaitable<common::Expected<std::string>> fetch_relay_fingerprint(std::string server,
                                                                              std::string server_name,
                                                                              const RelayLinkOptions& options);

}  // namespace qv::host
