#include "host/server/server.hpp"

#include "host/core/screens.hpp"
#include "host/p2p/direct_path.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/beacon.hpp"
#include "common/env.hpp"
#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/protocol.hpp"
#include "common/text.hpp"
#include "common/tls.hpp"
#include "host/auth/auth.hpp"
#include "host/server/banner.hpp"
#include "host/files/files.hpp"
#include "host/files/uploads.hpp"
#include "host/lib/host_env.hpp"
#include "host/server/listener.hpp"
#include "host/server/native_session.hpp"
#include "host/server/relay_link.hpp"
#include "host/status/status.hpp"
#include "host/web/web_server.hpp"
#include "host/lib/computer.hpp"

namespace qv::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Error;

std::shared_ptr<spdlog::logger> server_log() {
    static auto log = common::component_logger("quorvane_host::server");
    return log;
}

// Interface names of the IPv4 default routes, from the kernel's route table.
std::optional<std::set<std::string>> default_route_interfaces() {
    std::ifstream in("/proc/net/route");
    if (!in) return std::nullopt;
    std::set<std::string> out;
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination;
        if (fields >> iface >> destination && destination == "00000000") out.insert(iface);
    }
    return out;
}

}  // namespace

std::string read_computer_name() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "computer";
    std::string_view name(buf);
    return common::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

std::string local_network_address() {
    auto routes = default_route_interfaces();
    if (!routes || routes->empty()) return "127.0.0.1";
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "127.0.0.1";
    std::string found;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !routes->contains(a->ifa_name)) continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
            found = text;
            break;
        }
    }
    freeifaddrs(list);
    return found.empty() ? "127.0.0.1" : found;
}

std::string bind_host_from_env(const char* name, std::string_view fallback) {
    if (auto v = env_text(name)) return *v;
    return std::string(fallback);
}

std::uint64_t native_session_limit() {
    const auto value = common::env_unsigned("QV_MAX_NATIVE_SESSIONS", kMaxSessionLimit);
    return value && *value != 0 ? *value : kDefaultNativeSessionLimit;
}

bool auto_accept_flag() {
    return common::env_flag("QUORVANE_AUTO_ACCEPT");
}

std::shared_ptr<SessionLimit> SessionLimit::make(std::uint64_t permits) {
    return std::shared_ptr<SessionLimit>(new SessionLimit(permits));
}

std::optional<SessionLimit::Permit> SessionLimit::try_acquire() {
    std::uint64_t n = available_.load(std::memory_order_acquire);
    while (n > 0) {
        if (available_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
            return Permit(shared_from_this());
        }
    }
    return std::nullopt;
}

std::string peer_address_text(const tcp::endpoint& peer) {
    const auto addr = peer.address();
    if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(peer.port());
    return addr.to_string() + ":" + std::to_string(peer.port());
}

asio::awaitable<void> serve_native_connection(tcp::socket socket, tcp::endpoint peer, SessionLimit::Permit permit) {
    common::tune_tcp(socket);
    const std::string peer_text = peer_address_text(peer);
    server_log()->info("native client: {}", peer_text);
    // Wrong passwords count per IP address: each connection comes from a new port.
    const std::string lockout_source = peer.address().to_string();
    auto result = co_await run_native_session_direct(std::move(socket), peer_text, lockout_source);
    if (!result) {
        server_log()->warn("native client {} closed: {}", peer_text, result.error().full_text());
    }
}

asio::awaitable<Error> run_host(bool new_password, bool show_banner) {
    auto executor = co_await asio::this_coro::executor;

    // Steps 1 and 2 of a Windows start (DPI awareness, the TLS layer's provider) have nothing to do here:
    // OpenSSL needs no installation.
    const std::string name = read_computer_name();
    record_computer_name(name);
    const InitPasswordResult password = init_password(new_password);
    const bool lan = lan_enabled();
    const std::string default_bind = lan ? "0.0.0.0" : "127.0.0.1";
    const std::string native_bind = bind_host_from_env("QV_NATIVE_BIND", default_bind);
    const std::uint16_t native_port = env_u16("QV_NATIVE_PORT", common::kDefaultNativePort);
    const std::string listen_address = native_bind + ":" + std::to_string(native_port);

    auto bound = co_await bind_listener(listen_address);
    if (!bound) {
        co_return Error("cannot listen on " + listen_address +
                            " (is Quorvane already running? set QV_NATIVE_PORT to use another port)",
                        std::move(bound).error());
    }
    tcp::acceptor listener = std::move(*bound);

    const std::string computer_id = common::load_or_create_host_id();
    const std::string host_secret = common::load_or_create_host_secret();
    // Uploads cut short by an earlier run's abrupt end left their hidden partial files behind.
    sweep_partial_files(received_files_dir());
    const std::uint16_t web_port = env_u16("QV_HTTP_PORT", common::kDefaultWebPort);
    const std::string local_address = local_network_address();
    const std::string web_bind = bind_host_from_env("QV_WEB_BIND", default_bind);
    const std::optional<RelaySettings> relay = relay_settings();
    const bool auto_accept = auto_accept_flag();

    std::optional<std::string> public_url;
    if (relay) public_url = public_web_url(relay->server);
    const std::string local_url = lan ? "http://" + local_address + ":" + std::to_string(web_port) : std::string();
    update_host_status([&](HostStatus& s) {
        s.name = name;
        s.id = computer_id;
        s.password = password.text;
        s.password_from_env = password.from_env;
        s.relay_server = relay ? std::optional<std::string>(relay->server) : std::nullopt;
        s.web_url = public_url;
        s.local_url = local_url;
        s.auto_accept = auto_accept;
    });

    if (show_banner) {
        print_banner(BannerInfo{name, computer_id, password.text, password.from_env, relay, local_address, web_port,
                                auto_accept, native_bind});
    }

    asio::co_spawn(asio::make_strand(executor), run_relay_link(computer_id, host_secret, name), asio::detached);
    asio::co_spawn(asio::make_strand(executor), run_web_server(web_bind, name, web_port), asio::detached);
    if (direct_path_allowed()) check_direct_path_stack();
    if (lan) {
        try {
            std::thread(common::lan_beacon_thread, name, native_port).detach();
        } catch (const std::system_error& e) {
            co_return Error("failed to start the local network announcer", Error(e.what()));
        }
    }

    auto limit = SessionLimit::make(native_session_limit());
    for (;;) {
        // Each connection's tasks share one strand, so its pumps and session never run at once.
        auto strand = asio::make_strand(executor);
        auto [ec, socket] = co_await listener.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Error(ec.message());
        boost::system::error_code peer_ec;
        const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
        if (peer_ec) continue;  // gone before we looked at it
        auto permit = limit->try_acquire();
        if (!permit) {
            server_log()->warn("native session limit reached; rejected {}", peer_address_text(peer));
            socket.close(peer_ec);
            continue;
        }
        asio::co_spawn(strand, serve_native_connection(std::move(socket), peer, std::move(*permit)), asio::detached);
    }
}

}  // namespace qv::host
