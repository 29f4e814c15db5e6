// The host's outbound link to the relay server.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

namespace qv::host {

// Runs for the life of the process; run_host keeps no handle to it.
boost::asio::awaitable<void> run_relay_link(std::string computer_id, std::string host_secret,
                                            std::string computer_name);

}  // namespace qv::host
