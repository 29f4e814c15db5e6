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
#include "host/p2p/direct_loop.hpp"
#include "host/p2p/p2p_session.hpp"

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
    // Completes with true once the viewer has closed the connection, taking nothing it sent; false when
    // cancelled. Empty where the carrier cannot tell. Only while neither half is in use.
    std::function<boost::asio::awaitable<bool>()> closed{};
};

// Starts the reader of the direct path's incoming records (each one whole sealed record) with the
// viewer-to-host direct-path cipher; the handle it gives completes when that reader ends. Callable once;
// a second call starts nothing and gives a handle that is already complete.
using DirectInPumpStarter =
    std::function<InboundPumpDone(common::QueueReceiver<common::Bytes> records, common::RecordCipher receive)>;

using MsgSender = common::QueueSender<common::WireMsg>;
using MsgReceiver = common::QueueReceiver<common::WireMsg>;

// The writer's sources, in the order it looks at them.
struct OutSources {
    common::QueueReceiver<DirectPathSender> handoff;
    common::QueueReceiver<std::string> control;
    MsgReceiver audio;
    MsgReceiver video;
    MsgReceiver file;
};

// Reads sealed messages until the connection ends or a frame is bad; then `inbound` closes.
boost::asio::awaitable<void> pump_socket_in(std::shared_ptr<common::ByteStream> reader, common::RecordCipher receive,
                                            MsgSender inbound);

// Writes one message at a time: the direct-path hand-over first, then control, sound, pictures and
// file chunks. Ends when control, sound or pictures close, or a write fails. While it holds a direct
// path it sends there; when the path has ended it writes that message and every later one over the
// connection, and asks for a key picture, since pictures in flight on the path are lost.
boost::asio::awaitable<void> pump_session_out(std::shared_ptr<common::ByteStream> writer, common::RecordCipher send,
                                              OutSources sources);

// Moves download chunks onto the writer's file channel, waiting for room.
boost::asio::awaitable<void> forward_session_channel(common::QueueReceiver<common::FileChunk> events,
                                                     MsgSender file_out);

// Opens and decodes the direct path's records until one fails or either queue closes; `running` goes
// with it, which completes the starter's handle.
boost::asio::awaitable<void> pump_direct_in(common::RecordCipher receive, common::QueueReceiver<common::Bytes> records,
                                            MsgSender direct_inbound, common::OneShotSender<bool> running);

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
