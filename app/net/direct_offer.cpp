/*
 * Prepares a direct peer-to-peer path and returns the offer before the path is open.
 * try_direct_path looks up the STUN server and passes it to offer_direct_path, which prepares the
 * socket, makes the engine's offer on the blocking pool and spawns the data loop. Two one-shot
 * channels then link the caller to that detached loop: the answer goes in, the opened channels
 * come out.
 */
#include "app/net/direct_offer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/blocking.hpp"
#include "common/strict_json.hpp"
#include "host/p2p/direct_loop.hpp"

namespace qv::app {

namespace asio = boost::asio;
using asio::ip::udp;
using common::Error;
using common::Expected;
using platform::SdpOutcome;

namespace {

// Keeps the engine together with its offer, since the data loop needs the same engine that made
// it.
struct EngineOffer {
    std::shared_ptr<platform::WebRtcEngine> engine;
    SdpOutcome outcome;
};

}  // namespace

std::string make_offer_text(const std::string& offer) {
    common::Json message = common::Json::object();
    message["sdp"] = offer;
    message["t"] = "p2p_offer";
    return common::compact_json(message);
}

// Uses platform and blocking by reference across suspensions, so the caller keeps both alive until
// this completes; the pool must also outlast the spawned loop.
asio::awaitable<Expected<DirectOffer>> offer_direct_path(std::optional<udp::endpoint> stun_server,
                                                         const host::DirectPathPlatform& platform,
                                                         asio::thread_pool& blocking) {
    // The first check starts the stack, which takes a while: never on the session's own thread.
    auto available = co_await common::run_blocking(blocking, platform.available);
    if (!available) co_return std::move(available).error();
    auto endpoint = co_await host::prepare_direct_socket(platform, stun_server);
    if (!endpoint) co_return std::move(endpoint).error();

    // The engine gathers its candidates before it gives the offer: a blocking wait.
    auto job = [make = platform.make_engine, endpoint = *endpoint]() -> Expected<EngineOffer> {
        auto made = make(endpoint);
        if (!made) return std::move(made).error();
        std::shared_ptr<platform::WebRtcEngine> engine(std::move(*made));
        SdpOutcome outcome = engine->make_offer();
        return EngineOffer{std::move(engine), std::move(outcome)};
    };
    Expected<EngineOffer> offered = co_await common::run_blocking(blocking, std::move(job));
    if (!offered) co_return std::move(offered).error();
    if (offered->outcome.status != SdpOutcome::Status::Done || offered->outcome.sdp.empty()) {
        co_return Error("cannot create an offer");
    }

    auto [answer_tx, answer_rx] = common::make_oneshot<std::string>();
    auto [ready_tx, ready_rx] = common::make_oneshot<DirectChannels>();
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    host::DirectLoopOptions options;
    // The pool outlives the connection's runtime, and with it the loop.
    options.blocking = std::shared_ptr<asio::thread_pool>(std::shared_ptr<void>(), &blocking);
    asio::co_spawn(strand,
                   host::run_direct_path_loop(std::move(offered->engine), std::move(ready_tx), std::move(answer_rx),
                                              std::move(options)),
                   asio::detached);
    co_return DirectOffer{std::move(offered->outcome.sdp), std::move(answer_tx), std::move(ready_rx)};
}

asio::awaitable<Expected<DirectOffer>> try_direct_path(host::DirectPathPlatform platform, asio::thread_pool& blocking) {
    auto lookup = platform.stun_server;
    auto server = co_await common::run_blocking(blocking, std::move(lookup));
    std::optional<udp::endpoint> stun;
    // A failed lookup isn't fatal: the offer is then tried without a STUN server.
    if (server) stun = *server;
    co_return co_await offer_direct_path(stun, platform, blocking);
}

}  // namespace qv::app
