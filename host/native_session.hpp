// One desktop-app viewer over the framed binary protocol, from the end-to-end handshake through login,
// approval and the running session to its end. The same routine serves a connection accepted on the
// native port and a relay dial-back; they differ only in the stream halves they are given.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/stream.hpp"

namespace qv::host {

inline constexpr std::size_t kMaxHandshakeReply = 1024;
inline constexpr auto kHandshakeReplyWait = std::chrono::seconds(60);
inline constexpr auto kFailedProofPause = std::chrono::milliseconds(400);
inline constexpr std::size_t kMaxLoginMessage = 65'536;
inline constexpr auto kLoginMessageWait = std::chrono::seconds(15);
inline constexpr std::size_t kMaxSessionMessage = 1'000'000;
inline constexpr auto kViewerSilenceLimit = std::chrono::seconds(45);

// The two halves of one connection. Each is used by one task at a time; the connection stays open
// while either exists.
struct ConnectionHalves {
    std::unique_ptr<common::ByteStream> reader;
    std::unique_ptr<common::ByteStream> writer;
};

// Halves of an accepted TCP socket; dropping the write half shuts down the sending direction.
ConnectionHalves split_tcp(boost::asio::ip::tcp::socket socket);

// Runs the whole session; success when it ended normally (the viewer left, the host ended it).
boost::asio::awaitable<common::Expected<void>> run_native_session(ConnectionHalves connection, std::string peer_text,
                                                                  std::string lockout_source);

boost::asio::awaitable<common::Expected<void>> run_native_session_direct(boost::asio::ip::tcp::socket socket,
                                                                         std::string peer_text,
                                                                         std::string lockout_source);

}  // namespace qv::host
