// The direct peer-to-peer path of a running session. This build has no direct-path transport: an offer
// that reaches the task is let go, and the viewer stays on the path it has.
#pragma once

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "host/core/host_session.hpp"

namespace qv::host {

boost::asio::awaitable<void> run_p2p_session(DirectPathKit kit, OutgoingSender outgoing, std::uint64_t session_id,
                                             std::string label, std::string offer);

}  // namespace qv::host
