#include "host/p2p/direct_path.hpp"

namespace qv::host {

boost::asio::awaitable<void> run_p2p_session(DirectPathKit kit, OutgoingSender outgoing, std::uint64_t session_id,
                                             std::string label, std::string offer) {
    co_return;
}

}  // namespace qv::host
