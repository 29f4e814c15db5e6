/*
 * Accepts a direct-path offer, logs its size at debug level and finishes at once, leaving `kit`
 * and `outgoing` unused.
 */
#include "host/direct_path.hpp"

#include <spdlog/spdlog.h>

namespace qv::host {

boost::asio::awaitable<void> run_p2p_session(DirectPathKit kit, OutgoingSender outgoing, std::uint64_t session_id,
                                             std::string label, std::string offer) {
    spdlog::debug("{}: direct path offered ({} bytes); this host has no direct-path transport", label, offer.size());
    co_return;
}

}  // namespace qv::host
