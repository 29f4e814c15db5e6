/*
 * Finds the relay host's STUN endpoint and asks it how a given UDP socket looks from outside. The
 * two steps wait differently: resolve_stun_server blocks its thread on the name lookup, while
 * query_stun suspends its coroutine. The answer holds for the socket that asked, so the caller
 * passes one bound to the local port it wants mapped. All attempts share one transaction id, so a
 * late answer to an earlier request still counts.
 */
#include "host/p2p/stun_client.hpp"

#include <array>
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_waits.hpp"
#include "common/config.hpp"
#include "common/protocol.hpp"
#include "common/random.hpp"
#include "common/stun.hpp"
#include "common/text.hpp"
#include "host/lib/host_env.hpp"

namespace qv::host {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::udp;

constexpr int kAttempts = 3;
constexpr auto kAttemptWait = std::chrono::milliseconds(500);
constexpr std::size_t kReplyBuffer = 600;

std::string relay_host() {
    std::string server;
    if (auto env = env_text("QV_RV_SERVER"); env && !common::trim_unicode(*env).empty()) {
        server = *env;
    } else {
        server = common::effective_relay_config().server;
    }
    std::string text = common::trim_unicode(server);
    // The port goes first, then any brackets: both "name:443" and "[name]:443" give "name". Text
    // of brackets alone gives an empty host, which the caller takes as no server.
    if (const auto colon = text.rfind(':'); colon != std::string::npos) text.resize(colon);
    const auto first = text.find_first_not_of("[]");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of("[]");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::optional<udp::endpoint> resolve_stun_server() {
    const std::string host = relay_host();
    if (host.empty()) return std::nullopt;
    const std::uint16_t port = env_u16("QV_STUN_PORT", common::kDefaultStunPort);
    // This context is not run: the synchronous resolve does its work on the calling thread.
    asio::io_context io;
    udp::resolver resolver(io);
    boost::system::error_code ec;
    const auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec) return std::nullopt;
    for (const auto& entry : results) {
        if (entry.endpoint().address().is_v4()) return entry.endpoint();
    }
    return std::nullopt;
}

asio::awaitable<std::optional<udp::endpoint>> query_stun(udp::socket& socket, udp::endpoint server) {
    common::StunTransactionId id;
    common::random_fill(id);
    const auto request = common::stun_binding_request(id);
    std::array<std::uint8_t, kReplyBuffer> reply{};
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        (void)co_await socket.async_send_to(asio::buffer(request), server, asio::as_tuple(asio::use_awaitable));
        // Fixed once per attempt, so ignored datagrams do not lengthen the wait; three silent
        // attempts take about 1.5 s.
        const auto deadline = std::chrono::steady_clock::now() + kAttemptWait;
        for (;;) {
            udp::endpoint from;
            auto receive = socket.async_receive_from(asio::buffer(reply), from, asio::as_tuple(asio::use_awaitable));
            // The first to finish cancels the other, and index 1 is the timer. A receive error
            // arrives as a value, not an exception, and ends this attempt early.
            auto outcome = co_await (std::move(receive) || common::sleep_until(deadline));
            if (outcome.index() == 1) break;
            const auto [ec, n] = std::get<0>(outcome);
            if (ec) break;
            if (from != server) continue;
            const auto mapped = common::parse_stun_response(std::span(reply.data(), n), id);
            if (!mapped || mapped->family != common::StunAddress::Family::Ipv4) continue;
            asio::ip::address_v4::bytes_type bytes{};
            std::copy_n(mapped->address.begin(), 4, bytes.begin());
            co_return udp::endpoint(asio::ip::address_v4(bytes), mapped->port);
        }
    }
    co_return std::nullopt;
}

}  // namespace qv::host
