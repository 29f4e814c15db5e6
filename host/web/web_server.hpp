// The host's own web server: the browser page, "/info" and "/ws".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "host/core/host_context.hpp"

namespace qv::host {

// Runs until the host ends and reports its own failures; run_host cancels it at its end (terminal
// cancellation) and waits for it. Every connection it accepts is tracked in `host`'s connections, which
// the host's end tells, shuts and waits for like its native ones. The browser sessions it starts ask
// through `host` (the default context when none is given).
boost::asio::awaitable<void> run_web_server(std::string bind_host, std::string computer_name, std::uint16_t port,
                                            std::shared_ptr<const HostContext> host = nullptr);

}  // namespace qv::host
