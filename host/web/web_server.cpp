#include "host/web/web_server.hpp"

namespace qv::host {

// The web server is not built yet: browsers cannot reach this host.
boost::asio::awaitable<void> run_web_server(std::string bind_host, std::string computer_name, std::uint16_t port) {
    co_return;
}

}  // namespace qv::host
