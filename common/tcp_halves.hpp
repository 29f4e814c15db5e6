// A connected TCP socket as two byte streams, one for reading and one for writing, that share the socket.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "common/stream.hpp"

namespace qv::common {

// The write half shuts down the sending direction when it goes, so the peer sees the end of the stream.
std::unique_ptr<ByteStream> make_tcp_half(std::shared_ptr<boost::asio::ip::tcp::socket> socket, bool write_half);

}  // namespace qv::common
