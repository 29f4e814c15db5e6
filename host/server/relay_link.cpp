/*
 * Keeps the host registered at the relay for as long as its task runs: read the settings, serve
 * one connection, publish the outcome, wait, start over. The settings signal races against both
 * the serving and the waiting, so newly saved settings take effect without sitting out a back-off.
 * RelayBackoff turns the way a connection ended, and then the way the wait ended, into the length
 * of the next wait.
 */
#include "host/server/relay_link.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "common/async_waits.hpp"
#include "common/logging.hpp"
#include "host/server/relay_online.hpp"
#include "host/status/status.hpp"
#include "host/server/server_log.hpp"

namespace qv::host {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// True when the settings signal came before the time ran out.
asio::awaitable<bool> wait_or_signal(RelayTimes::Duration limit) {
    // Subscribes before the first suspension, so a raise that comes while the timer is being set
    // up still counts.
    auto signal = relay_settings_changed().listen();
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto raised = common::changed(signal);
    // Whichever finishes first cancels the other; index 1 is the signal.
    auto first = co_await (std::move(expiry) || std::move(raised));
    co_return first.index() == 1;
}

}  // namespace

void RelaySettingsSignal::raise() const {
    // The number itself means nothing; it only has to differ so that receivers notice a change.
    generation_.modify([](std::uint64_t& n) { ++n; });
}

common::WatchReceiver<std::uint64_t> RelaySettingsSignal::listen() const { return generation_.subscribe(); }

RelaySettingsSignal& relay_settings_changed() {
    static RelaySettingsSignal signal;
    return signal;
}

void reset_relay_link_state() {
    // Must come before the raise: a link woken first could still read the old decision.
    forget_relay_certificate_decision();
    relay_settings_changed().raise();
}

void RelayBackoff::after_connection(const std::optional<std::string>& error, bool lived_long) {
    // No error means the signal ended the connection, so the next attempt follows without delay. A
    // rejection sets 300 s, and any other error keeps the current length.
    if (!error) {
        seconds = 0;
    } else if (error->rfind("registration rejected", 0) == 0) {
        seconds = kRejected;
    }
    // Comes last, so a long-lived connection resets the wait to 2 s whatever ended it.
    if (lived_long) seconds = 2;
}

void RelayBackoff::after_wait(bool signalled) {
    // Repeated failures wait 2, 4, 8, 16 and then 30 s, since 32 is capped. After a rejection's
    // 300 s the next value is also 30, and a wait of 0 is followed by 2. A signal sets 4.
    seconds = signalled ? 4 : std::min<std::uint64_t>(std::max<std::uint64_t>(2 * seconds, 2), kLongest);
}

asio::awaitable<void> run_relay_link(std::string computer_id, std::string host_secret, std::string computer_name,
                                     std::shared_ptr<const HostContext> host) {
    RelayLinkOptions options;
    options.host = std::move(host);
    co_await run_relay_link(std::move(computer_id), std::move(host_secret), std::move(computer_name),
                            std::move(options));
}

asio::awaitable<void> run_relay_link(std::string computer_id, std::string host_secret, std::string computer_name,
                                     RelayLinkOptions options) {
    RelayBackoff backoff;
    // Handed by reference to register_and_serve_relay, which sets it on success. Only a failure
    // clears it here, so a reconnect caused by the signal does not announce "Online" a second
    // time.
    bool online = false;
    const auto now = [&options] { return options.now ? options.now() : Clock::now(); };
    for (;;) {
        // Read afresh on each pass, which is how saved settings reach the next connection.
        const std::optional<RelaySettings> settings = options.settings ? options.settings() : relay_settings();
        if (!settings) {
            update_host_status([](HostStatus& s) {
                s.relay_server.reset();
                s.web_url.reset();
                s.relay_error.reset();
                s.online = false;
            });
            (void)co_await wait_or_signal(options.times.idle_check);
            continue;
        }
        const std::string web_url = public_web_url(settings->server);
        update_host_status([&](HostStatus& s) {
            s.relay_server = settings->server;
            s.web_url = web_url;
        });

        const Clock::time_point start = now();
        // Taken before serving starts, so a change during connecting or registration also ends the
        // attempt.
        auto signal = relay_settings_changed().listen();
        auto serve = register_and_serve_relay(computer_id, host_secret, computer_name, *settings, online, options);
        auto raised = common::changed(signal);
        auto outcome = co_await (std::move(serve) || std::move(raised));
        // Runs for both outcomes, so the status shows offline during the back-off even if the
        // signal ended the connection.
        update_host_status([](HostStatus& s) { s.online = false; });

        std::optional<std::string> failure;
        if (outcome.index() == 0) {
            failure = std::get<0>(outcome).full_text();
            if (online) {
                print_status_line("Lost connection to the server: " + *failure);
            } else {
                server_log()->warn("cannot reach the server ({}): {}", settings->server, *failure);
            }
            update_host_status([&](HostStatus& s) { s.relay_error = failure; });
            online = false;
        } else {
            server_log()->info("relay connection closed; reconnecting");
        }
        // The measured time includes connecting and registering, and exactly 60 s does not yet
        // count as long by default.
        backoff.after_connection(failure, now() - start > options.times.long_connection);
        const bool signalled = co_await wait_or_signal(backoff.seconds * options.times.backoff_second);
        backoff.after_wait(signalled);
    }
}

}  // namespace qv::host
