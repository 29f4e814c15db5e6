#include "host/p2p/p2p_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "common/async_waits.hpp"
#include "common/blocking.hpp"
#include "common/control_messages.hpp"
#include "common/logging.hpp"
#include "host/lib/runtime.hpp"
#include "host/p2p/stun_client.hpp"
#include "host/sessions/sessions.hpp"
#include "host/status/status.hpp"
#include "host/video/video_frames.hpp"
#include "platform/net_routes.hpp"

namespace qv::host {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using common::Error;
using common::Expected;
using platform::SdpOutcome;

struct EngineAnswer {
    std::shared_ptr<platform::WebRtcEngine> engine;
    SdpOutcome outcome;
};

asio::thread_pool& blocking_of(const DirectPathPlatform& platform) {
    return platform.blocking ? *platform.blocking : blocking_pool();
}

constexpr auto kSessionCheckEvery = std::chrono::seconds(1);

// Waits, taking nothing, until a record from the viewer waits in `inbound`: false when the path ended first or
// the session's writer went away.
asio::awaitable<bool> first_record_arrived(common::QueueReceiver<common::Bytes>& inbound,
                                           const common::QueueSender<DirectPathSender>& switch_over) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        // Ready with nothing waiting: the data loop has ended.
        if (inbound.ready()) co_return inbound.size() > 0;
        if (switch_over.closed()) co_return false;
        auto record = common::async_wait_ready(inbound, asio::as_tuple(asio::use_awaitable));
        auto pause = common::sleep_for(kSessionCheckEvery);
        (void)co_await (std::move(record) || std::move(pause));
    }
}

}  // namespace

DirectPathPlatform real_direct_path_platform() {
    return DirectPathPlatform{
        platform::webrtc_available,
        platform::default_route_ipv4_addresses,
        platform::make_webrtc_engine,
        resolve_stun_server,
    };
}

std::optional<std::string> sdp_shape_error(std::string_view sdp) {
    bool first = true;
    bool media = false;
    std::size_t at = 0;
    while (at < sdp.size()) {
        auto end = sdp.find('\n', at);
        if (end == std::string_view::npos) end = sdp.size();
        std::string_view line = sdp.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (first) {
            if (line != "v=0") return "no version line";
            first = false;
            continue;
        }
        if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') return "malformed line";
        media = media || line[0] == 'm';
    }
    if (first) return "empty description";
    if (!media) return "no media section";
    return std::nullopt;
}

asio::awaitable<Expected<platform::WebRtcEndpoint>> prepare_direct_socket(const DirectPathPlatform& platform,
                                                                          std::optional<udp::endpoint> stun_server) {
    // The local address.
    const Expected<std::vector<std::string>> addresses = platform.local_addresses();
    if (!addresses) co_return Error("no local network address", addresses.error());
    if (addresses->empty()) co_return Error("no local network address");
    boost::system::error_code ec;
    const auto local_address = asio::ip::make_address_v4(addresses->front(), ec);
    if (ec) co_return Error("no local network address", Error(ec.message()));

    // A socket on it, the system choosing the port.
    udp::socket socket(co_await asio::this_coro::executor);
    if (socket.open(udp::v4(), ec); ec) co_return Error("cannot open a UDP socket", Error(ec.message()));
    if (socket.bind(udp::endpoint(local_address, 0), ec); ec) {
        co_return Error("cannot bind a UDP socket to " + local_address.to_string(), Error(ec.message()));
    }
    const udp::endpoint local = socket.local_endpoint(ec);
    if (ec) co_return Error("cannot read the UDP socket's address", Error(ec.message()));
    platform::WebRtcEndpoint endpoint{local.address().to_string(), local.port(), std::nullopt};

    // Our public address, when the STUN server tells one that differs.
    if (stun_server) {
        const std::optional<udp::endpoint> mapped = co_await query_stun(socket, *stun_server);
        if (!mapped) {
            common::component_logger("quorvane_host::p2p")
                ->debug("STUN {}:{} did not answer", stun_server->address().to_string(), stun_server->port());
        } else if (*mapped != local) {
            endpoint.reflexive.emplace(mapped->address().to_string(), mapped->port());
        }
    }
    co_return endpoint;
}

asio::awaitable<Expected<DirectAnswer>> answer_direct_offer(std::string offer, std::optional<udp::endpoint> stun_server,
                                                            const DirectPathPlatform& platform) {
    if (auto shape = sdp_shape_error(offer)) co_return Error("invalid offer", Error(*shape));
    // The first check starts the stack, which takes a while: never on the runtime's threads.
    auto available = co_await common::run_blocking(blocking_of(platform), platform.available);
    if (!available) co_return std::move(available).error();

    auto endpoint = co_await prepare_direct_socket(platform, stun_server);
    if (!endpoint) co_return std::move(endpoint).error();

    // The engine starts and answers on the blocking pool: it waits for its candidates.
    auto job = [make = platform.make_engine, endpoint = *endpoint,
                offer = std::move(offer)]() -> Expected<EngineAnswer> {
        auto made = make(endpoint);
        if (!made) return std::move(made).error();
        std::shared_ptr<platform::WebRtcEngine> engine(std::move(*made));
        SdpOutcome outcome = engine->answer_offer(offer);
        return EngineAnswer{std::move(engine), std::move(outcome)};
    };
    Expected<EngineAnswer> answered = co_await common::run_blocking(blocking_of(platform), std::move(job));
    if (!answered) co_return std::move(answered).error();
    switch (answered->outcome.status) {
    case SdpOutcome::Status::Done:
        break;
    case SdpOutcome::Status::Unparsable:
        co_return Error("invalid offer", Error(answered->outcome.detail));
    case SdpOutcome::Status::Refused:
        co_return Error("offer not accepted", Error(answered->outcome.detail));
    }

    auto [opened_tx, opened_rx] = common::make_oneshot<DirectPathOpened>();
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    DirectLoopOptions options;
    options.blocking = platform.blocking;
    asio::co_spawn(strand,
                   run_direct_path_loop(std::move(answered->engine), std::move(opened_tx), std::nullopt,
                                        std::move(options)),
                   asio::detached);
    co_return DirectAnswer{std::move(answered->outcome.sdp), std::move(opened_rx)};
}

asio::awaitable<void> run_p2p_session(DirectPathHandover handover, common::QueueSender<std::string> outgoing,
                                      std::uint64_t session_id, std::string who, std::string offer,
                                      DirectPathPlatform platform) {
    auto log = common::component_logger("quorvane_host::core");

    // Answering: the STUN server, the answer, or the refusal. An offer that is no description at all is refused
    // before the name lookup, which may take long.
    Expected<DirectAnswer> answer = Error("invalid offer");
    if (auto shape = sdp_shape_error(offer)) {
        answer = Error("invalid offer", Error(*shape));
    } else {
        auto lookup = platform.stun_server;
        Expected<std::optional<udp::endpoint>> stun =
            co_await common::run_blocking(blocking_of(platform), std::move(lookup));
        std::optional<udp::endpoint> stun_server = stun ? *stun : std::nullopt;
        answer = co_await answer_direct_offer(std::move(offer), stun_server, platform);
    }
    if (!answer) {
        log->info("{}: no direct connection: {}", who, answer.error().full_text());
        std::string off = common::encode_host_message(common::P2pOffMsg{});
        (void)co_await common::send(outgoing, std::move(off));
        co_return;
    }

    // Opening: the answer goes out, then the channel opens or the loop gives up.
    std::string text = common::encode_host_message(common::P2pAnswerMsg{answer->sdp});
    (void)co_await common::send(outgoing, std::move(text));
    common::OneShotRecv<DirectPathOpened> notice = co_await common::recv(answer->opened);
    if (notice.status != common::OneShotStatus::Value) {
        log->info("{}: no direct path (staying on the relay)", who);
        co_return;
    }

    // The viewer's limit counts from its offer and this side's from later, so the path can open here after the
    // viewer gave it up. The session's pictures move to it only once it has carried something from the viewer,
    // whose writer sends its pings there from its own hand-over on; until then they stay on the connection.
    common::QueueReceiver<common::Bytes> inbound = std::move(notice.value->inbound);
    const bool heard = co_await first_record_arrived(inbound, handover.switch_over);
    if (!heard) {
        log->info("{}: no direct path (staying on the relay)", who);
        co_return;
    }

    // Handover: the session takes the path over.
    InboundPumpDone pump_done = handover.attach_inbound(std::move(inbound), std::move(handover.receive_cipher));
    DirectPathSender sender{std::move(handover.send_cipher), std::move(notice.value->records)};
    const bool handed = co_await common::send(handover.switch_over, std::move(sender));
    if (!handed) co_return;

    // Direct: shown as such until the inbound pump ends.
    set_session_direct(session_id, true);
    h264_keyframe_request.store(true);
    print_status_line(who + ": direct connection (peer-to-peer)");
    (void)co_await common::recv(pump_done);
    set_session_direct(session_id, false);
}

}  // namespace qv::host
