// Opening a listening TCP socket from an address text (host:port), waiting while the port is still
// held by someone else.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <string_view>

#include "common/error.hpp"

namespace qv::host {

inline constexpr auto kBindRetryFor = std::chrono::seconds(8);
inline constexpr auto kBindRetryPause = std::chrono::milliseconds(250);

// Resolves the text, binds the first address that can be bound and listens. While the bind fails with
// "address in use" it tries again every 250 ms until 8 s have passed since the call; any other error,
// and the last one after the deadline, is returned at once. The listener allows address reuse, so a
// restarted host binds while the last run's connections linger; a port another listener holds still
// fails.
boost::asio::awaitable<common::Expected<boost::asio::ip::tcp::acceptor>> bind_listener(std::string_view address);

}  // namespace qv::host
