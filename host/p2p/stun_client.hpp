// Finding our public UDP address for the direct path: the STUN server is the relay's host (at QV_STUN_PORT,
// 3478 by default), asked with a 20-byte Binding request from the socket the direct path will use.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

namespace qv::host {

// The relay host from QV_RV_SERVER (when set and not blank) or the relay configuration, at the STUN port,
// looked up by name; the first IPv4 address. None when there is no relay host, the lookup fails or gives
// only IPv6 addresses. Blocking: run it off the runtime's threads.
std::optional<boost::asio::ip::udp::endpoint> resolve_stun_server();

// Up to 3 Binding requests, each given 0.5 s for its answer; the mapped IPv4 address, or none. Datagrams
// from other addresses, and answers that do not parse or belong to another transaction, are ignored.
boost::asio::awaitable<std::optional<boost::asio::ip::udp::endpoint>> query_stun(boost::asio::ip::udp::socket& socket,
                                                                                 boost::asio::ip::udp::endpoint server);

}  // namespace qv::host
