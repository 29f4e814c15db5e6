// The direct peer-to-peer path of a running session: the task the session core starts on a viewer's
// accepted offer, with what the session left for its direct path.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/bounded_queue.hpp"
#include "common/error.hpp"
#include "host/p2p/direct_path_kit.hpp"

namespace qv::host {

// `kit.transport` holds the session's DirectPathHandover; without one the viewer gets {"t":"p2p_off"}.
// `blocking`: the host's pool of blocking steps.
boost::asio::awaitable<void> run_p2p_session(DirectPathKit kit, common::QueueSender<std::string> outgoing,
                                             std::uint64_t session_id, std::string label, std::string offer,
                                             std::shared_ptr<boost::asio::thread_pool> blocking);

// Whether the WebRTC stack is complete (a blocking step: the first call starts GStreamer). The first
// failure is logged with the missing element and its package. The stack is started by the first direct
// path a viewer asks for, not with the host: a host whose viewers never ask does not hold it in memory.
common::Expected<void> checked_direct_path_stack();

}  // namespace qv::host
