// The session's writer and reader tasks and the direct-path reader: the writer alone writes to the host
// (the window's messages, the loop's own, acknowledgements and keep-alive pings, over the direct path once
// it is handed over), the reader alone reads the stream.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "app/net/viewer_shared.hpp"
#include "common/bounded_queue.hpp"
#include "common/e2e_record.hpp"
#include "common/stream.hpp"
#include "common/wire.hpp"
#include "host/p2p/direct_loop.hpp"

namespace qv::app {

inline constexpr std::size_t kControlCapacity = 16;
inline constexpr std::size_t kAckCapacity = 64;
inline constexpr std::size_t kSwitchOverCapacity = 2;
inline constexpr std::size_t kInboundCapacity = 64;
inline constexpr std::size_t kDirectInboundCapacity = 256;
inline constexpr std::size_t kSessionMessageLimit = 24'000'000;

using DirectSender = host::DirectPathSender;
using DirectChannels = host::DirectPathOpened;

// A message read from the stream, or the text of the error that ended reading.
struct InboundError {
    std::string text;
};
using InboundItem = std::variant<common::WireMsg, InboundError>;

struct WriterPeriods {
    std::chrono::steady_clock::duration fast = std::chrono::seconds(2);   // pings over the current path
    std::chrono::steady_clock::duration slow = std::chrono::seconds(10);  // pings always on the stream
};

// {"t":"ping","ts":N}, N the whole milliseconds from `session_start` to `now` (0 before it).
common::WireMsg make_ping_message(Clock::time_point session_start, Clock::time_point now = Clock::now());

struct WriterQueues {
    common::QueueReceiver<DirectSender> switch_over;
    common::QueueReceiver<common::WireMsg> control;
    OutgoingReceiver outgoing;
    common::QueueReceiver<std::uint64_t> acks;
};

boost::asio::awaitable<void> run_session_writer(std::unique_ptr<common::ByteStream> out, common::RecordCipher send,
                                                Clock::time_point session_start, WriterQueues queues,
                                                WriterPeriods periods = {});

boost::asio::awaitable<void> run_session_reader(std::unique_ptr<common::ByteStream> in, common::RecordCipher receive,
                                                common::QueueSender<InboundItem> inbound);

boost::asio::awaitable<void> run_direct_path_reader(common::RecordCipher receive,
                                                    common::QueueReceiver<common::Bytes> records,
                                                    common::QueueSender<common::WireMsg> inbound,
                                                    ViewerSharedPtr shared);

}  // namespace qv::app
