// The host's outbound link to the relay server: one endless task that reads the relay settings, runs one
// registered connection until it ends, reports why, backs off and starts over, and idles while no relay
// is configured. Saving new relay settings cuts every wait and connection short.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/watch.hpp"
#include "host/core/host_context.hpp"
#include "host/server/relay_connection.hpp"

namespace qv::host {

// Wakes every task that listens at the moment it is raised; a raise with nobody listening is not kept.
// Listen first, then wait on the receiver.
class RelaySettingsSignal {
public:
    void raise() const;
    common::WatchReceiver<std::uint64_t> listen() const;

private:
    common::WatchSender<std::uint64_t> generation_{0};
};

RelaySettingsSignal& relay_settings_changed();

// After relay settings were saved: the first-use decision is forgotten and the link reconnects.
void reset_relay_link_state();

// The length of the wait before the next connection attempt, in whole seconds.
struct RelayBackoff {
    static constexpr std::uint64_t kRejected = 300;
    static constexpr std::uint64_t kLongest = 30;

    std::uint64_t seconds = 2;

    // error: the text of a failed connection, none when the settings signal ended it;
    // lived_long: it lasted longer than the long-connection time.
    void after_connection(const std::optional<std::string>& error, bool lived_long);
    // signalled: the settings signal ended the wait.
    void after_wait(bool signalled);
};

// Runs until the host ends; run_host cancels it at its end (terminal cancellation) and waits for it, and
// for whatever it started, to end.
boost::asio::awaitable<void> run_relay_link(std::string computer_id, std::string host_secret, std::string computer_name,
                                            std::shared_ptr<const HostContext> host);
boost::asio::awaitable<void> run_relay_link(std::string computer_id, std::string host_secret, std::string computer_name,
                                            RelayLinkOptions options);

}  // namespace qv::host
