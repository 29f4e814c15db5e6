#include "host/server/relay_link.hpp"

namespace qv::host {

// The relay link is not built yet: the host is reachable on its native port only.
boost::asio::awaitable<void> run_relay_link(std::string computer_id, std::string host_secret,
                                            std::string computer_name) {
    co_return;
}

}  // namespace qv::host
