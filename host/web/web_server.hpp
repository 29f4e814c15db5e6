// The host's own web server: the browser page, "/info" and "/ws".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "host/core/host_context.hpp"

namespace qv::host {

// Runs until the host ends and reports its own failures; run_host cancels it at its end (terminal
// cancellation) and waits for it, and for whatever it started, to end. The browser sessions it starts
// ask through `host` (the default context when none is given).
boost::asio::awaitable<void> run_web_server(std::string bind_host, std::string computer_name, std::uint16_t port,
                                            std::shared_ptr<const HostContext> host = nullptr);

}  // namespace qv::host
