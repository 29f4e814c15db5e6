/*
 * Checks how the host picks its STUN server, asks it for the mapped address and prepares the
 * socket for a direct path, all over loopback UDP. The query tests put a scripted server coroutine
 * and the code under test on one io_context, so neither makes progress until run drives both. That
 * coroutine has to be spawned and its socket bound before the query starts, and it shares its
 * socket and recorded requests with the test body by reference.
 */
#include "host/p2p/stun_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common/config.hpp"
#include "host/p2p/p2p_session.hpp"
#include "tests/support/async_support.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/test_process.hpp"

namespace qv::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using common::Bytes;

class ResolveStunServerTest : public HostFixture {};

TEST_F(ResolveStunServerTest, RelayHostAtTheStunPort) {
    // One row of the table: the two environment variables, the saved server, and the address that
    // should come out. An empty `expected` means that no server may be resolved at all.
    struct Case {
        std::optional<std::string> relay_env;
        std::optional<std::string> port_env;
        std::string configured;  // rendezvous.json's server
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:33202", std::nullopt, "", "127.0.0.1:3478"},
        {"127.0.0.1", std::nullopt, "", "127.0.0.1:3478"},
        {"   ", std::nullopt, "127.0.0.2:33202", "127.0.0.2:3478"},
        {std::nullopt, std::nullopt, "127.0.0.3:40000", "127.0.0.3:3478"},
        {"127.0.0.1:33202", "+3479", "", "127.0.0.1:3479"},
        {"127.0.0.1:33202", "70000", "", "127.0.0.1:3478"},
        {"127.0.0.1:33202", " 3479", "", "127.0.0.1:3478"},
        {"127.0.0.1:33202", "abc", "", "127.0.0.1:3478"},
        {"[::1]:33202", std::nullopt, "", std::nullopt},
        {"  :33202 ", std::nullopt, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relay_env.value_or("(unset)") + " / " + c.port_env.value_or("(unset)"));
        common::RvConfig config;
        config.server = c.configured;
        // Rows without a saved server say so explicitly, so that a missing relay host cannot be
        // filled in from the configuration.
        config.no_server = c.configured.empty();
        ASSERT_TRUE(common::save_relay_config(config));
        // Both are named objects because the variables must stay in force while
        // resolve_stun_server runs below; an unnamed temporary would be gone by the end of its own
        // line.
        ScopedEnv relay("QV_RV_SERVER", c.relay_env);
        ScopedEnv port("QV_STUN_PORT", c.port_env);
        const auto server = host::resolve_stun_server();
        if (!c.expected) {
            EXPECT_FALSE(server);
            continue;
        }
        ASSERT_TRUE(server);
        EXPECT_EQ(server->address().to_string() + ":" + std::to_string(server->port()), *c.expected);
    }
}

// A STUN server on 127.0.0.1 whose answers the test writes.
class FakeStun {
public:
    // Port 0 lets the system choose a free port, so parallel runs do not collide. Tests must
    // therefore ask endpoint() for the real one.
    explicit FakeStun(asio::io_context& io) : socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}

    // A Binding success answer to `request` that reports `mapped`.
    static Bytes reply(const Bytes& request, const udp::endpoint& mapped) {
        // Type 0x0101 followed by the body length: 12 bytes, made of a 4-byte attribute header and
        // its 8-byte value. The 20-byte STUN header is not counted.
        Bytes out = {0x01, 0x01, 0x00, 12};
        // Bytes 4 to 19 are the magic cookie and the transaction ID, echoed so the client can
        // match the answer. The request must hold at least 20 bytes, or this reads past its end.
        out.insert(out.end(), request.begin() + 4, request.begin() + 20);
        // XOR with the upper half of the magic cookie: port 41000 is 0xA028 and goes out as
        // 0x813A.
        const std::uint16_t port = mapped.port() ^ 0x2112;
        const auto addr = mapped.address().to_v4().to_bytes();
        const Bytes attribute = {0x00,
                                 0x20,
                                 0x00,
                                 8,
                                 0x00,
                                 0x01,
                                 static_cast<std::uint8_t>(port >> 8),
                                 static_cast<std::uint8_t>(port),
                                 static_cast<std::uint8_t>(addr[0] ^ 0x21),
                                 static_cast<std::uint8_t>(addr[1] ^ 0x12),
                                 static_cast<std::uint8_t>(addr[2] ^ 0xA4),
                                 static_cast<std::uint8_t>(addr[3] ^ 0x42)};
        out.insert(out.end(), attribute.begin(), attribute.end());
        return out;
    }

    udp::endpoint endpoint() const { return socket.local_endpoint(); }

    udp::socket socket;
    // Each datagram with its arrival time, in order of receipt; the silent server fills it.
    std::vector<std::pair<Bytes, std::chrono::steady_clock::time_point>> requests;
};

TEST(QueryStunTest, SilentServerGetsThreeIdenticalRequestsHalfASecondApart) {
    asio::io_context io;
    FakeStun stun(io);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (;;) {
                std::array<std::uint8_t, 1500> buffer;
                udp::endpoint from;
                // as_tuple hands the error back as a value, so closing the socket ends the loop
                // through the check below instead of throwing out of a detached coroutine.
                auto [ec, n] = co_await stun.socket.async_receive_from(asio::buffer(buffer), from,
                                                                       asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                stun.requests.emplace_back(Bytes(buffer.begin(), buffer.begin() + n), std::chrono::steady_clock::now());
            }
        },
        asio::detached);
    ComponentLog log("quorvane_host::p2p");
    // Read while the socket is still open: the coroutine below closes it, and local_endpoint would
    // throw afterwards, yet the port is needed for the log check at the end.
    const udp::endpoint server = stun.endpoint();
    host::DirectPathPlatform platform;
    platform.local_addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    const auto started = std::chrono::steady_clock::now();
    // The lambda is called on the spot and its coroutine uses the captures by reference. That
    // holds because the closure lives until the end of this full expression, which includes run.
    auto prepared = run(io, [&]() -> asio::awaitable<common::Expected<platform::WebRtcEndpoint>> {
        auto out = co_await host::prepare_direct_socket(platform, server);
        // Cancels the server's pending receive so that its endless loop finishes too.
        stun.socket.close();
        co_return out;
    }());
    ASSERT_TRUE(prepared);
    // Silence from the server is not a failure: the socket is still prepared with its local
    // address and port, just without a reflexive one.
    EXPECT_FALSE(prepared->reflexive);
    EXPECT_EQ(prepared->address, "127.0.0.1");
    EXPECT_NE(prepared->port, 0);
    ASSERT_EQ(stun.requests.size(), 3u);
    // Repeats carry the same transaction ID, so an answer to an earlier request still matches
    // after a later one was sent.
    for (const auto& [request, at] : stun.requests) {
        EXPECT_EQ(request.size(), 20u);
        EXPECT_EQ(request, stun.requests[0].first);
    }
    // Binding request type 0x0001, body length 0, then the magic cookie 2112A442.
    EXPECT_EQ(Bytes(stun.requests[0].first.begin(), stun.requests[0].first.begin() + 8),
              (Bytes{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42}));
    // Arrival times carry the receiving side's scheduling delays on a loaded machine, so the gaps are only
    // asked to show the requests were not sent together; the sender's own pacing shows in the total time.
    EXPECT_GE(stun.requests[1].second - stun.requests[0].second, std::chrono::milliseconds(250));
    EXPECT_GE(stun.requests[2].second - stun.requests[1].second, std::chrono::milliseconds(250));
    // Two gaps of half a second make only 1000 ms, so this bound also demands a wait after the
    // third request. Three waits come to 1500 ms, less 50 ms of slack.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1450));
    EXPECT_EQ(log.count("debug STUN 127.0.0.1:" + std::to_string(server.port()) + " did not answer"), 1u);
}

TEST(QueryStunTest, OnlyTheServersAnswerToThisTransactionCounts) {
    asio::io_context io;
    FakeStun stun(io);
    // Same address as the server but another port, so only a check of the full source endpoint
    // tells them apart.
    udp::socket stranger(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const udp::endpoint right(asio::ip::make_address_v4("203.0.113.9"), 41000);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            std::array<std::uint8_t, 1500> buffer;
            udp::endpoint from;
            auto [ec, n] = co_await stun.socket.async_receive_from(asio::buffer(buffer), from,
                                                                   asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            Bytes request(buffer.begin(), buffer.begin() + n);
            Bytes other_transaction = request;
            // Byte 19 is the last byte of the transaction ID; the cookie stays intact, so only the
            // ID comparison can reject this answer.
            other_transaction[19] ^= 0xff;
            const udp::endpoint wrong(asio::ip::make_address_v4("198.51.100.1"), 1);
            const Bytes foreign = FakeStun::reply(other_transaction, wrong);
            const Bytes elsewhere = FakeStun::reply(request, wrong);
            // Shorter than the 20-byte header, so its length must be checked before fields are
            // read.
            const Bytes junk(3, 1);
            const Bytes good = FakeStun::reply(request, right);
            // Awaiting each send before the next keeps the good answer last.
            co_await stun.socket.async_send_to(asio::buffer(foreign), from, asio::use_awaitable);
            co_await stranger.async_send_to(asio::buffer(elsewhere), from, asio::use_awaitable);
            co_await stun.socket.async_send_to(asio::buffer(junk), from, asio::use_awaitable);
            co_await stun.socket.async_send_to(asio::buffer(good), from, asio::use_awaitable);
        },
        asio::detached);
    udp::socket socket(io, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    const auto mapped = run(io, host::query_stun(socket, stun.endpoint()));
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, right);
}

TEST(QueryStunTest, MappedAddressEqualToTheLocalOneAddsNothing) {
    for (bool same : {true, false}) {
        asio::io_context io;
        FakeStun stun(io);
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                std::array<std::uint8_t, 1500> buffer;
                udp::endpoint from;
                auto [ec, n] = co_await stun.socket.async_receive_from(asio::buffer(buffer), from,
                                                                       asio::as_tuple(asio::use_awaitable));
                if (ec) co_return;
                // `from` is the client's socket as the server sees it. Over loopback there is no
                // address translation, so reporting it back equals the local address and no
                // reflexive entry is wanted; the other pass reports a different address, which
                // must be kept.
                const udp::endpoint mapped =
                    same ? from : udp::endpoint(asio::ip::make_address_v4("203.0.113.5"), 5000);
                const Bytes answer = FakeStun::reply(Bytes(buffer.begin(), buffer.begin() + n), mapped);
                co_await stun.socket.async_send_to(asio::buffer(answer), from, asio::use_awaitable);
            },
            asio::detached);
        host::DirectPathPlatform platform;
        platform.local_addresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
        auto prepared = run(io, host::prepare_direct_socket(platform, stun.endpoint()));
        ASSERT_TRUE(prepared);
        if (same) {
            EXPECT_FALSE(prepared->reflexive);
        } else {
            ASSERT_TRUE(prepared->reflexive);
            EXPECT_EQ(prepared->reflexive->first, "203.0.113.5");
            EXPECT_EQ(prepared->reflexive->second, 5000);
        }
    }
}

}  // namespace
}  // namespace qv::testing
