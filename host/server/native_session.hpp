// One desktop-app viewer over the framed binary protocol, from the end-to-end handshake through login,
// approval and the running session to its end. The same routine serves a connection accepted on the
// native port and a relay dial-back; they differ only in the stream halves they are given.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>

#include "common/bounded_queue.hpp"
#include "common/e2e_record.hpp"
#include "common/error.hpp"
#include "common/hex.hpp"
#include "common/stream.hpp"
#include "common/wire.hpp"

namespace qv::host {

inline constexpr std::size_t kMaxHandshakeReply = 1024;
inline constexpr auto kHandshakeReplyWait = std::chrono::seconds(60);
inline constexpr auto kFailedProofPause = std::chrono::milliseconds(400);
inline constexpr std::size_t kMaxLoginMessage = 65'536;
inline constexpr auto kLoginMessageWait = std::chrono::seconds(15);
inline constexpr std::size_t kMaxSessionMessage = 1'000'000;
inline constexpr auto kViewerSilenceLimit = std::chrono::seconds(45);

inline constexpr std::size_t kInboundCapacity = 256;
inline constexpr std::size_t kControlOutCapacity = 64;
inline constexpr std::size_t kVideoOutCapacity = 2;
inline constexpr std::size_t kAudioOutCapacity = 16;
inline constexpr std::size_t kHandoffCapacity = 2;
inline constexpr std::size_t kFileOutCapacity = 4;
inline constexpr std::size_t kSessionEventsCapacity = 4;
inline constexpr auto kEndNoticeGrace = std::chrono::milliseconds(300);

// What the direct-path task hands to the writer once the direct path is open: the host-to-viewer cipher
// of the path and the queue of sealed records it sends.
struct OpenDirectPath {
    common::RecordCipher send;
    common::QueueSender<common::Bytes> records;
};

// Starts the reader of the direct path's incoming records (each one whole sealed record) with the
// viewer-to-host direct-path cipher; returns nothing the caller must keep. Callable once.
using DirectInPumpStarter =
    std::function<void(common::QueueReceiver<common::Bytes> records, common::RecordCipher receive)>;

// What a native session leaves for its direct path (inside the session's DirectPathKit).
struct DirectPathSetup {
    DirectInPumpStarter spawn_direct_in_pump;
    std::optional<common::RecordCipher> direct_send;
    std::optional<common::RecordCipher> direct_receive;
    std::optional<common::QueueSender<OpenDirectPath>> handoff;
};

// Seals one encoded message for the direct path and queues it; false when sealing failed or the path
// has ended.
boost::asio::awaitable<bool> direct_path_send(OpenDirectPath& path, const common::Bytes& message);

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
