/*
 * Opens one connection to the relay by trying one way of trusting it after another, and returns it
 * split into a reading and a writing half. A configured fingerprint settles the matter alone;
 * without one the order is public roots, plain TCP if the environment permits it, then a
 * fingerprint confirmed by a person. That person's answer lives in one mutex-guarded record shared
 * by the whole process, so later connections reuse it until the decision is forgotten. A yes is
 * also written to the relay configuration; a no lasts only for this run.
 */
#include "host/server/relay_connection.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "common/blocking.hpp"
#include "common/config.hpp"
#include "common/env.hpp"
#include "common/logging.hpp"
#include "host/server/native_session.hpp"
#include "host/status/status.hpp"
#include "host/server/server_log.hpp"

namespace qv::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Error;
using common::Expected;

// Both fields are read and written under the mutex. If both were set, accepted would win, because
// connect_relay looks at it before declined.
struct TrustMemory {
    std::mutex mutex;
    std::optional<std::string> accepted;
    bool declined = false;
};

TrustMemory& trust_memory() {
    static TrustMemory memory;
    return memory;
}

// Called only after an answer came back as no. A question that was given up leaves the record
// alone, so a later attempt can ask again.
void set_declined() {
    std::lock_guard lock(trust_memory().mutex);
    trust_memory().declined = true;
}

std::pair<std::string, std::string> split_host_port(const std::string& address) {
    // The last colon separates the port, so "[::1]:443" gives "::1" and "443", and "relay:21"
    // gives "relay" and "21". Without a colon the port stays empty.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return {address, ""};
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return {host, address.substr(colon + 1)};
}

// Test mode: plain TCP to the first resolved address that answers; no time limit of its own.
asio::awaitable<Expected<tcp::socket>> connect_plain(const std::string& server) {
    auto executor = co_await asio::this_coro::executor;
    const auto [host, port] = split_host_port(server);
    tcp::resolver resolver(executor);
    auto [resolve_ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
    if (resolve_ec || results.empty()) co_return Error("could not resolve to any address");
    std::optional<Error> last;
    for (const auto& entry : results) {
        // Each address gets a fresh socket, so a failed attempt leaves no state behind for the
        // next one.
        tcp::socket socket(executor);
        auto [ec] = co_await socket.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return std::move(socket);
        last = Error(ec.message());
    }
    // The result list was not empty, so a loop that ran out has stored at least one error here.
    co_return *last;
}

// Asks the person on the blocking pool. None: the asking task was given up, so the answer is not used.
asio::awaitable<std::optional<bool>> ask_person(const RelayLinkOptions& options, std::string server,
                                                std::string fingerprint) {
    const HostContext& host = options.context();
    // The closure holds its own copies, because the blocking task may still be running after this
    // coroutine was given up.
    auto ask = [questions = host.questions, server, fingerprint] {
        return questions->ask_trust_relay_certificate(server, fingerprint);
    };
    Expected<bool> answer = co_await common::run_blocking(*host.blocking, std::move(ask));
    // Checked before the answer is read: a cancelled wait must not pass for a no, which
    // connect_relay would remember as declined.
    asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    // A failed call yields false, just as a no from the person does.
    co_return answer&&* answer;
}

void remember_confirmed(const std::string& server, const std::string& fingerprint) {
    // Starts from the configuration in effect, so that only the server and its fingerprint change.
    common::RvConfig config = common::effective_relay_config();
    config.server = server;
    config.fp = fingerprint;
    auto saved = common::save_relay_config(config);
    {
        // The fingerprint is accepted for this run even if saving failed; only a later start would
        // then have to ask again. The inner scope releases the lock before anything is printed.
        std::lock_guard lock(trust_memory().mutex);
        trust_memory().accepted = fingerprint;
    }
    if (saved) {
        print_status_line("Server fingerprint saved; you won't be asked again.");
    } else {
        print_status_line("Could not save the server fingerprint: " + saved.error().full_text());
    }
}

}  // namespace

const HostContext& RelayLinkOptions::context() const {
    if (host) return *host;
    // Made only for a link without a host around it: the default context starts pools of its own.
    static const auto fallback = default_host_context();
    return *fallback;
}

// Returns a copy, so the caller can use the text after the lock is gone.
std::optional<std::string> accepted_relay_fingerprint() {
    std::lock_guard lock(trust_memory().mutex);
    return trust_memory().accepted;
}

bool relay_certificate_declined() {
    std::lock_guard lock(trust_memory().mutex);
    return trust_memory().declined;
}

void forget_relay_certificate_decision() {
    std::lock_guard lock(trust_memory().mutex);
    trust_memory().declined = false;
    trust_memory().accepted.reset();
}

bool plain_relay_allowed() { return common::env_text("QV_PLAIN_OK") == std::optional<std::string>("1"); }

// The coroutine keeps only a reference to options, so the caller must hold them until it has
// finished.
asio::awaitable<Expected<std::string>> fetch_relay_fingerprint(std::string server, std::string server_name,
                                                               const RelayLinkOptions& options) {
    co_return co_await common::fetch_server_fingerprint(std::move(server), std::move(server_name), options.times.tls);
}

asio::awaitable<Expected<ConnectionHalves>> connect_relay(RelaySettings settings, const RelayLinkOptions& options) {
    const common::TlsLimits& tls = options.times.tls;
    // A pinned fingerprint is final: if this connection fails, its error is returned and neither
    // the public roots, plain TCP nor the person is tried.
    if (settings.fp) {
        auto pinned = co_await common::tls_connect(settings.fp, settings.server, settings.server_name, tls);
        if (!pinned) co_return std::move(pinned).error();
        co_return split_tls(std::move(*pinned));
    }
    auto public_roots = co_await common::tls_connect(std::nullopt, settings.server, settings.server_name, tls);
    if (public_roots) co_return split_tls(std::move(*public_roots));

    // In test mode the function returns from this block either way, so the person is never asked.
    if (plain_relay_allowed()) {
        server_log()->warn("!!! connecting to the relay WITHOUT TLS (test mode)");
        auto plain = co_await connect_plain(settings.server);
        if (!plain) co_return std::move(plain).error();
        common::tune_tcp(*plain);
        co_return split_tcp(std::move(*plain));
    }
    server_log()->debug("not verifiable with system roots ({}); trust on first use", public_roots.error().full_text());

    std::optional<std::string> fingerprint = accepted_relay_fingerprint();
    if (!fingerprint) {
        // After a no, each further attempt fails here without another question, until
        // forget_relay_certificate_decision clears the record.
        if (relay_certificate_declined()) co_return Error("server certificate was not trusted");
        auto fetched = co_await fetch_relay_fingerprint(settings.server, settings.server_name, options);
        if (!fetched) co_return std::move(fetched).error();
        const std::optional<bool> trusted = co_await ask_person(options, settings.server, *fetched);
        // The question was given up, so the attempt fails but nothing is recorded.
        if (!trusted) co_return Error("server certificate was not trusted");
        if (!*trusted) {
            set_declined();
            co_return Error("server certificate was not trusted");
        }
        remember_confirmed(settings.server, *fetched);
        fingerprint = std::move(*fetched);
    }
    // Connects anew with the confirmed fingerprint as the pin, so a server that presents another
    // certificate by now is not accepted on the strength of the earlier answer.
    auto confirmed = co_await common::tls_connect(fingerprint, settings.server, settings.server_name, tls);
    if (!confirmed) co_return std::move(confirmed).error();
    co_return split_tls(std::move(*confirmed));
}

}  // namespace qv::host
