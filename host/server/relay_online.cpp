/*
 * Registers the host at the relay and then turns each acceptable viewer request into a separate
 * dial-back connection. After registration the connection is divided: the online loop alone reads,
 * while a writer task owns the writing half and receives refusals through a bounded queue. That
 * writer is stopped when the loop ends, by whatever path. Viewer sessions are spawned detached on
 * the host's task executor, so the loss of the registered connection does not by itself end them.
 */
#include "host/server/relay_online.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>

#include "common/async_waits.hpp"
#include "common/frames.hpp"
#include "common/ids.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "host/auth/lockout.hpp"
#include "host/server/native_session.hpp"
#include "host/status/status.hpp"
#include "host/web/relay_browser.hpp"
#include "host/server/server_log.hpp"

namespace qv::host {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Error;
using common::Expected;
using common::RvMsg;
using Clock = std::chrono::steady_clock;

// The next relay message. The relay closing the connection reads as "early eof" whether it closed between
// frames or inside one: the person sees one text for the same event.
asio::awaitable<Expected<RvMsg>> read_relay_message(common::ByteStream& in) {
    auto message = co_await common::read_rv_msg(in);
    // Recognised by its text, so this literal has to match the one read_rv_msg produces.
    if (!message && message.error().full_text() == "unexpected end of file") co_return Error("early eof");
    co_return message;
}

// One relay message, or none when `limit` passed first.
asio::awaitable<std::optional<Expected<RvMsg>>> read_within(common::ByteStream& in, RelayTimes::Duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // If the timer wins, the read is cancelled and may have stopped inside a frame. The stream
    // must not be read again after that; both callers end the connection.
    auto outcome = co_await (read_relay_message(in) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

// Stops the writer task when the connection's operation ends, however it ends.
struct WriterStop {
    // Shared with the writer's completion handler, which keeps the signal alive until that task is
    // over.
    std::shared_ptr<asio::cancellation_signal> signal;
    ~WriterStop() {
        if (signal) signal->emit(asio::cancellation_type::terminal);
    }
};

// The false in the answer marks the request as not approved. The caller never waits here, so a
// slow writer cannot hold up the reading loop.
void refuse(const common::QueueSender<RvMsg>& queue, const std::string& request) {
    RvMsg refusal{common::rv::ApprovalAnswer{request, false}};
    (void)queue.try_push(refusal);  // a full or closed queue drops it
}

}  // namespace

std::string relay_viewer_label(std::string_view clean_peer, std::string_view kind) {
    // A kind shorter than three characters, even an empty one, simply does not match and is
    // labelled as an app.
    if (kind.substr(0, 3) == "web") return std::string(clean_peer) + " (via internet)";
    return "app " + std::string(clean_peer) + " (via internet)";
}

asio::awaitable<void> relay_writer_loop(common::QueueReceiver<RvMsg> queue, std::unique_ptr<common::ByteStream> writer,
                                        RelayTimes::Duration keepalive_every) {
    asio::steady_timer ticker(co_await asio::this_coro::executor);
    // Already due, so the first pass sends a KeepAlive before it looks at the queue.
    Clock::time_point next_tick = Clock::now();
    for (;;) {
        RvMsg out;
        // The tick is tested before the queue, so a steady flow of messages cannot push the
        // keep-alives aside.
        if (Clock::now() >= next_tick) {
            out = common::rv::KeepAlive{};
            // Advances from the planned time, not from now, so the period does not drift. With 20
            // s, a write that blocks from second 5 to 45 is followed by the keep-alives due at 20
            // and 40 back to back, and the next is due at 60.
            next_tick += keepalive_every;
        } else {
            auto got = queue.try_recv();
            if (got.status == common::QueueStatus::Closed) co_return;
            if (got.status == common::QueueStatus::Empty) {
                ticker.expires_at(next_tick);
                // Sleeps until a message arrives or the tick is due. Which of them it was does not
                // matter, because the next pass checks both again.
                auto woke = co_await (common::async_wait_ready(queue, asio::as_tuple(asio::use_awaitable)) ||
                                      ticker.async_wait(asio::as_tuple(asio::use_awaitable)));
                (void)woke;
                // With as_tuple a cancelled wait returns instead of throwing, so the stop sent by
                // WriterStop has to be looked up here to leave the loop.
                asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none) co_return;
                continue;
            }
            out = std::move(*got.item);
        }
        auto written = co_await common::write_rv_msg(*writer, out);
        if (!written) co_return;
    }
}

// All parameters are taken by value, because this detached task can outlive the connection whose
// request started it.
asio::awaitable<void> serve_relay_viewer(RelaySettings settings, common::RelayToken token, std::string kind,
                                         std::string host_id, std::string host_secret, std::string label,
                                         std::string peer, RelayLinkOptions options) {
    auto connected = co_await connect_relay(settings, options);
    // The failure is only logged; no refusal goes back over the registered connection.
    if (!connected) {
        server_log()->warn("{}: dial-back failed: {}", label, connected.error().full_text());
        co_return;
    }
    ConnectionHalves connection = std::move(*connected);
    // Must be the first message on the new connection: the token from the request tells the relay
    // which viewer it belongs to.
    const RvMsg connect_back{common::rv::ConnectBack{token, std::move(host_id), std::move(host_secret)}};
    auto sent = co_await common::write_rv_msg(*connection.writer, connect_back);
    if (!sent) {
        server_log()->warn("{}: could not send ConnectBack", label);
        co_return;
    }
    server_log()->info("{}: dial-back established ({})", label, clean_relay_peer_text(kind));
    // Only these two exact kinds get a browser session, with the flag true for "web-jpeg". Any
    // other kind runs as a native session, even one that relay_viewer_label treats as web.
    if (kind == "web-jpeg" || kind == "web") {
        co_await run_relay_browser_session(std::move(connection), std::move(peer), kind == "web-jpeg", options.host);
        co_return;
    }
    // The label is moved into the session below, so a copy is kept for the log line after it.
    const std::string shown = label;
    auto ended = co_await run_native_session_relayed(std::move(connection), std::move(label),
                                                     relay_lockout_source(peer), options.host);
    if (!ended) server_log()->warn("{}: {}", shown, ended.error().full_text());
}

// Coroutine with a reference to the caller's online flag, which must outlive it. Every way out
// returns an Error, since a served connection has no successful end.
asio::awaitable<Error> register_and_serve_relay(std::string host_id, std::string host_secret, std::string computer_name,
                                                RelaySettings settings, bool& online, RelayLinkOptions options) {
    auto connected = co_await connect_relay(settings, options);
    if (!connected) co_return std::move(connected).error();
    ConnectionHalves connection = std::move(*connected);

    const RvMsg register_msg{common::rv::Register{host_id, computer_name, host_secret, settings.register_key}};
    auto registered = co_await common::write_rv_msg(*connection.writer, register_msg);
    if (!registered) co_return std::move(registered).error();
    // Three layers: none means the time ran out, an error means the read failed, and otherwise
    // there is a message to inspect.
    auto reply = co_await read_within(*connection.reader, options.times.register_reply);
    if (!reply) co_return Error("registration timed out");
    if (!*reply) co_return std::move(*reply).error();
    if (auto* rejected = std::get_if<common::rv::RegisterRejected>(&**reply)) {
        // RelayBackoff::after_connection looks for this prefix to choose its long wait. The reason
        // is text from the relay, so control characters are removed before it reaches the log and
        // the console.
        co_return Error("registration rejected: " + common::strip_control_chars(rejected->reason));
    }
    if (!std::holds_alternative<common::rv::Registered>(**reply))
        co_return Error("unexpected reply during registration");

    server_log()->info("registered with the relay (ID: {})", common::format_id(host_id));
    // Still true when the settings signal ended the previous connection; the person is then not
    // told again.
    if (!online) {
        server_log()->info("online via {}", settings.server);
        print_status_line("Online: reachable from anywhere");
    }
    update_host_status([](HostStatus& s) {
        s.online = true;
        s.relay_error.reset();
    });
    online = true;

    auto executor = co_await asio::this_coro::executor;
    auto [queue, outgoing] = common::make_bounded_queue<RvMsg>(kRelayOutgoingQueue);
    auto stop = std::make_shared<asio::cancellation_signal>();
    // From here on only this task writes, so keep-alives and refusals cannot mix inside a frame.
    // It runs on the same executor as the reader, as the two halves of a connection require.
    asio::co_spawn(executor,
                   relay_writer_loop(std::move(outgoing), std::move(connection.writer), options.times.keepalive_every),
                   asio::bind_cancellation_slot(stop->slot(), [stop](std::exception_ptr) {}));
    // Declared after the spawn and destroyed on each exit, including an exception from
    // cancellation; without it the writer could go on holding its half of the connection.
    WriterStop writer_stop{stop};

    // Until the relay has sent a first KeepAlive, reads have no time limit, so a relay that sends
    // none is not dropped for being quiet. Afterwards any message, not just a KeepAlive, starts
    // the silence limit anew.
    bool keepalive_seen = false;
    for (;;) {
        Expected<RvMsg> next = Error("");
        if (keepalive_seen) {
            auto within = co_await read_within(*connection.reader, options.times.silence);
            if (!within) co_return Error("no answer from the server for 70 s");
            next = std::move(*within);
        } else {
            next = co_await read_relay_message(*connection.reader);
        }
        if (!next) co_return std::move(next).error();
        if (std::holds_alternative<common::rv::KeepAlive>(*next)) {
            keepalive_seen = true;
            continue;
        }
        auto* request = std::get_if<common::rv::ApprovalRequest>(&*next);
        // Other message types are skipped without ending the connection.
        if (request == nullptr) continue;

        const std::string label = relay_viewer_label(clean_relay_peer_text(request->peer), request->kind);
        // A request that names no protocol at all is refused too, since an empty optional never
        // equals the expected text.
        if (request->proto != std::optional<std::string>("qv-e2e")) {
            server_log()->warn("{}: unencrypted request refused (outdated page or app)", label);
            refuse(queue, request->request);
            continue;
        }
        // Uses the peer text as received, not the cleaned one. serve_relay_viewer derives the
        // source for a native session from the same text, so both refer to the same lockout entry.
        const LockoutStatus locked = lockout_status(relay_lockout_source(request->peer));
        if (locked.locked) {
            server_log()->warn("{}: locked for {} s after wrong passwords", label, locked.seconds);
            refuse(queue, request->request);
            continue;
        }
        // An accepted request gets no answer on this connection; the dial-back with its token
        // takes that place. Each viewer has a strand of its own, which keeps both halves of its
        // connection in order without tying it to other viewers or to this loop.
        asio::co_spawn(asio::make_strand(options.context().tasks),
                       serve_relay_viewer(settings, request->token, request->kind, host_id, host_secret, label,
                                          request->peer, options),
                       asio::detached);
    }
}

}  // namespace qv::host
