// The tasks that join a framed, sealed connection to a running session: the reader of the viewer's
// messages, the writer that drains the session's outgoing channels in a fixed order (handing them to
// the direct path while one is open), the forwarder of download chunks and the reader of the direct
// path's records. They know the two halves of the connection only as byte streams, so the same pumps
// serve a plain TCP connection, a TLS dial-back and the in-memory pairs of the tests.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/bounded_queue.hpp"
#include "common/e2e_record.hpp"
#include "common/hex.hpp"
#include "common/stream.hpp"
#include "common/wire.hpp"

namespace boost::asio {
class cancellation_signal;
}

namespace qv::host {

inline constexpr std::size_t kMaxSessionMessage = 1'000'000;

// The two halves of one connection. Each is used by one task at a time; the connection stays open
// while either exists.
struct ConnectionHalves {
    std::unique_ptr<common::ByteStream> reader;
    std::unique_ptr<common::ByteStream> writer;
};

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

using MsgSender = common::QueueSender<common::WireMsg>;
using MsgReceiver = common::QueueReceiver<common::WireMsg>;

// The writer's sources, in the order it looks at them.
struct OutSources {
    common::QueueReceiver<OpenDirectPath> handoff;
    common::QueueReceiver<std::string> control;
    MsgReceiver audio;
    MsgReceiver video;
    MsgReceiver file;
};

// Reads sealed messages until the connection ends or a frame is bad; then `inbound` closes.
boost::asio::awaitable<void> pump_socket_in(std::shared_ptr<common::ByteStream> reader, common::RecordCipher receive,
                                            MsgSender inbound);

// Writes one message at a time: the direct-path hand-over first, then control, sound, pictures and
// file chunks. Ends when control, sound or pictures close, or a write fails.
boost::asio::awaitable<void> pump_session_out(std::shared_ptr<common::ByteStream> writer, common::RecordCipher send,
                                              OutSources sources);

// Moves download chunks onto the writer's file channel, waiting for room.
boost::asio::awaitable<void> forward_session_channel(common::QueueReceiver<common::FileChunk> events,
                                                     MsgSender file_out);

// Opens and decodes the direct path's records until one fails or either queue closes.
boost::asio::awaitable<void> pump_direct_in(common::RecordCipher receive, common::QueueReceiver<common::Bytes> records,
                                            MsgSender direct_inbound);

// The one-shot starter of `pump_direct_in` on the executor, feeding `direct_inbound`.
DirectInPumpStarter make_direct_in_starter(boost::asio::any_io_executor executor, MsgSender direct_inbound);

// A spawned task that its owner can abort; aborting twice, or after the task ended, does nothing.
class PumpTask {
public:
    PumpTask(boost::asio::any_io_executor executor, boost::asio::awaitable<void> body);
    void abort();

private:
    std::shared_ptr<boost::asio::cancellation_signal> signal_;
};

}  // namespace qv::host
