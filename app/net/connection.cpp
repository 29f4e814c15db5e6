/*
 * Carries one connect request from start to finish on its own thread, while the caller steers it
 * through a ViewerSession. start_connection builds the shared state, the outgoing queue and the
 * stop signal first, then moves the receiving ends into a thread that runs connection_task on a
 * private io_context. That task takes the relay for a computer ID and timed TCP for an address,
 * and writes a failure into the shared state. The stop has to be requested before the thread is
 * joined, or the join could wait for as long as the session lasts.
 */
#include "app/net/connection.hpp"

#include <system_error>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/config.hpp"
#include "common/env.hpp"
#include "common/logging.hpp"
#include "common/tcp_halves.hpp"

namespace qv::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using common::Error;
using common::Expected;

namespace {

// One timer covers name lookup and connect together, so a slow lookup leaves less time for the
// connect.
asio::awaitable<Expected<std::shared_ptr<tcp::socket>>> connect_tcp(std::string target, Clock::duration limit) {
    auto parts = split_host_port(target);
    if (!parts) co_return Error("invalid address: " + target);
    const auto executor = co_await asio::this_coro::executor;
    auto socket = std::make_shared<tcp::socket>(executor);
    tcp::resolver resolver(executor);
    asio::steady_timer timer(executor, limit);
    // Failures come back as error codes, not exceptions: the || below waits for an operand that
    // finishes without throwing, so a thrown refusal would be held back until the timer ran out.
    auto attempt = [&]() -> asio::awaitable<boost::system::error_code> {
        auto [rec, endpoints] =
            co_await resolver.async_resolve(parts->first, parts->second, asio::as_tuple(asio::use_awaitable));
        if (rec) co_return rec;
        auto [cec, chosen] = co_await asio::async_connect(*socket, endpoints, asio::as_tuple(asio::use_awaitable));
        co_return cec;
    };
    auto connecting = attempt();
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // The loser is cancelled and has finished before this resumes, so the references held by
    // attempt stay valid throughout. Index 0 is the attempt, index 1 the timer.
    auto first = co_await (std::move(connecting) || std::move(expiry));
    if (first.index() == 1) co_return Error("connection timed out (computer offline or wrong address: " + target + ")");
    const boost::system::error_code ec = std::get<0>(first);
    if (ec) co_return Error("cannot connect to " + target, Error(ec.message()));
    // A socket that can't switch off send coalescing still works, so this failure doesn't end the
    // connection.
    boost::system::error_code ignored;
    socket->set_option(tcp::no_delay(true), ignored);
    co_return socket;
}

asio::awaitable<void> connection_task(ConnectRequest request, StopReceiver stop, ViewerSharedPtr shared,
                                      OutgoingReceiver outgoing, asio::thread_pool& blocking) {
    Expected<void> result;
    if (is_computer_id(request.target)) {
        const common::RvConfig config = common::effective_relay_config();
        std::optional<std::string> fingerprint;
        // A non-empty environment value wins over the configured fingerprint; with neither, the
        // relay call gets nullopt.
        if (auto pinned = common::env_text("QV_RV_FP"); pinned && !pinned->empty()) {
            fingerprint = *pinned;
        } else if (!config.fp.empty()) {
            fingerprint = config.fp;
        }
        const std::string relay = request.relay_address.empty() ? config.server : request.relay_address;
        std::string id;
        // The relay gets bare digits: "123 456-789" becomes "123456789".
        for (char ch : request.target) {
            if (ch >= '0' && ch <= '9') id.push_back(ch);
        }
        result = co_await connect_via_relay(fingerprint, relay, id, std::move(request.password), shared,
                                            std::move(outgoing), std::move(stop), blocking, request.options);
    } else {
        auto socket = co_await connect_tcp(request.target, request.connect_limit);
        if (!socket) {
            result = std::move(socket).error();
        } else {
            // Both halves are built from the same shared socket, one per direction.
            ViewerConnection c{common::make_tcp_half(*socket, false),
                               common::make_tcp_half(*socket, true),
                               std::move(request.password),
                               std::move(stop),
                               shared,
                               std::move(outgoing)};
            result = co_await run_viewer_session(std::move(c), blocking, request.options.session);
        }
    }
    if (!result) {
        const std::string text = result.error().full_text();
        {
            auto s = shared->lock();
            // A session that already finished keeps its more precise text, such as the "Rejected:
            // ..." set during login; the error is then just logged.
            if (!s->finished) {
                s->status_text = "Error: " + text;
                s->finished = true;
            }
        }
        common::component_logger("quorvane::net")->warn("connection closed: {}", text);
    }
}

}  // namespace

// Counts digits and ignores spaces and dashes wherever they stand: "123-456 789" passes, while
// eight digits, any letter or an empty text fail.
bool is_computer_id(std::string_view target) {
    if (target.find_first_of(":.") != std::string_view::npos) return false;
    std::size_t digits = 0;
    for (char ch : target) {
        if (ch >= '0' && ch <= '9') {
            ++digits;
        } else if (ch != ' ' && ch != '-') {
            return false;
        }
    }
    return digits == 9;
}

std::optional<std::pair<std::string, std::string>> split_host_port(std::string_view target) {
    // The last colon separates the port, so an IPv6 address needs its brackets: "[::1]:5000" gives
    // "::1" and "5000". "host:" and ":5000" give none. The port's text isn't checked here.
    const std::size_t colon = target.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= target.size()) return std::nullopt;
    std::string host(target.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty()) return std::nullopt;
    return std::pair{host, std::string(target.substr(colon + 1))};
}

// Blocks until the connection thread has ended. Destroying a std::thread that is still joinable
// would terminate the program.
ViewerSession::~ViewerSession() {
    end_viewer_session(*this);
    if (thread.joinable()) thread.join();
}

std::unique_ptr<ViewerSession> start_connection(ConnectRequest request) {
    auto session = std::make_unique<ViewerSession>();
    session->shared = make_viewer_shared(request.device_token, request.sound_wanted);
    auto [out_tx, out_rx] = make_outgoing_queue();
    session->outgoing.emplace(std::move(out_tx));
    session->stop.emplace(0);
    // Subscribed before the thread starts and before the caller holds the session, so no stop can
    // be requested ahead of the receiver.
    StopReceiver stop = session->stop->subscribe();
    try {
        session->thread = std::thread([request = std::move(request), stop = std::move(stop), shared = session->shared,
                                       out_rx = std::move(out_rx)]() mutable {
            asio::io_context io(1);
            asio::thread_pool blocking(2);
            asio::co_spawn(io,
                           connection_task(std::move(request), std::move(stop), shared, std::move(out_rx), blocking),
                           asio::detached);
            // Returns once no work is left on the io_context, including coroutines spawned beside
            // the task. The pool is a local that those coroutines refer to, so it is joined
            // afterwards.
            io.run();
            blocking.join();
        });
    } catch (const std::system_error& e) {
        // The window shows the failed connection like any other.
        auto s = session->shared->lock();
        s->status_text = fmt::format("Error: cannot start the connection: {}", e.what());
        s->finished = true;
    }
    return session;
}

void end_viewer_session(ViewerSession& session) {
    // The request must go out before the sender is dropped. Emptying the optional makes a second
    // call, such as the destructor's after an explicit end, skip it.
    if (session.stop) request_stop(*session.stop);
    session.stop.reset();
    session.outgoing.reset();
}

}  // namespace qv::app
