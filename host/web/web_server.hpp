// The host's own web server: the browser page, "/info" and "/ws".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>

namespace qv::host {

// Runs for the life of the process and reports its own failures; run_host keeps no handle to it.
boost::asio::awaitable<void> run_web_server(std::string bind_host, std::string computer_name, std::uint16_t port);

}  // namespace qv::host
