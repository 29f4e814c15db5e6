// The task that owns a negotiated direct path: it drives the WebRTC engine, cuts the session's sealed
// records into fragments for the data channel and joins the incoming ones, tells its starter once that the
// channel is open, and ends by itself when the path fails, closes or has not opened within 15 s. The
// records are opaque here; the session seals and opens them with its direct-path ciphers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/bounded_queue.hpp"
#include "common/e2e_record.hpp"
#include "common/hex.hpp"
#include "common/oneshot.hpp"
#include "platform/webrtc_engine.hpp"

namespace qv::host {

inline constexpr std::size_t kDirectOutgoingCapacity = 64;
inline constexpr std::size_t kDirectInboundCapacity = 256;
// The loop takes no new record while the data channel holds this many bytes or more.
inline constexpr std::size_t kDirectIntakeLimit = 1'048'576;
inline constexpr std::chrono::seconds kDirectOpenLimit{15};

// Sent once, when the data channel opens.
struct DirectPathOpened {
    common::QueueSender<common::Bytes> records;    // sealed records to send
    common::QueueReceiver<common::Bytes> inbound;  // joined sealed records received
};

// What a session's writer holds while its output goes over the direct path.
struct DirectPathSender {
    common::RecordCipher send_cipher;
    common::QueueSender<common::Bytes> records;
};

// Seals the plaintext and queues it, waiting for room; false when sealing failed or the path has ended.
// False is final: the writer drops the sender and uses the session's own connection from then on.
boost::asio::awaitable<bool> direct_path_send(DirectPathSender& sender, std::span<const std::uint8_t> plaintext);

struct DirectLoopOptions {
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::chrono::seconds open_limit = kDirectOpenLimit;
    // Where the peer's answer is applied (a blocking step): the starter's pool; the process's default pool
    // when empty.
    std::shared_ptr<boost::asio::thread_pool> blocking = {};
};

// Runs until the path ends; logs "direct path closed" or "direct path ended: {err}". `answer` is given on
// the offering side only: the peer's answer to the offer the engine made.
boost::asio::awaitable<void> run_direct_path_loop(std::shared_ptr<platform::WebRtcEngine> engine,
                                                  common::OneShotSender<DirectPathOpened> opened,
                                                  std::optional<common::OneShotReceiver<std::string>> answer,
                                                  DirectLoopOptions options = {});

}  // namespace qv::host
