/*
 * Opens TCP listeners from address text, sorts accept errors and limits how many places one
 * address may hold. bind_listener repeats try_bind while the address is in use, until its deadline
 * passes. HandshakeGate counts places under a mutex: try_enter adds one and returns a Place, whose
 * release gives it back through leave.
 */
#include "host/lib/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <string>
#include <vector>

#include "host/lib/host_env.hpp"

namespace qv::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Error;
using common::Expected;

// Once try_bind returns, either acceptor or error is set; bind_listener relies on this when it
// dereferences error.
struct Attempt {
    std::optional<tcp::acceptor> acceptor;
    std::optional<Error> error;
    bool in_use = false;
};

Error io_error(const boost::system::error_code& ec) { return Error(ec.message()); }

asio::awaitable<Attempt> try_bind(std::string_view address) {
    auto executor = co_await asio::this_coro::executor;
    Attempt out;
    // The last colon separates the port, so the colons inside a bracketed IPv6 address stay with
    // the host.
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) {
        out.error = Error("invalid socket address");
        co_return out;
    }
    std::string host(address.substr(0, colon));
    const auto port = parse_u16(address.substr(colon + 1));
    // A leading '+' is refused here, whatever parse_u16 makes of it.
    if (!port || address.substr(colon + 1).starts_with('+')) {
        out.error = Error("invalid port value");
        co_return out;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    // An empty name is no address at all (the resolver would read it as "any address").
    if (host.empty()) {
        out.error = io_error(asio::error::host_not_found);
        co_return out;
    }
    std::vector<tcp::endpoint> endpoints;
    boost::system::error_code parse_ec;
    // A literal address needs no resolver; only a name is looked up, and it may yield several
    // endpoints.
    const auto literal = asio::ip::make_address(host, parse_ec);
    if (!parse_ec) {
        endpoints.emplace_back(literal, *port);
    } else {
        tcp::resolver resolver(executor);
        auto [ec, results] =
            co_await resolver.async_resolve(host, std::to_string(*port), asio::as_tuple(asio::use_awaitable));
        if (ec) {
            out.error = io_error(ec);
            co_return out;
        }
        for (const auto& r : results) endpoints.push_back(r.endpoint());
    }
    if (endpoints.empty()) {
        out.error = Error("could not resolve to any address");
        co_return out;
    }
    // The first endpoint that can be opened, bound and listened on wins. Each step runs only if
    // the one before succeeded, so ec keeps the first failure.
    for (const auto& ep : endpoints) {
        tcp::acceptor acceptor(executor);
        boost::system::error_code ec;
        acceptor.open(ep.protocol(), ec);
        if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec) acceptor.bind(ep, ec);
        if (!ec) acceptor.listen(128, ec);
        if (!ec) {
            out.acceptor.emplace(std::move(acceptor));
            out.error.reset();
            out.in_use = false;
            co_return out;
        }
        out.error = io_error(ec);
        // Each failure overwrites the one before, so the last endpoint alone decides whether
        // bind_listener tries again.
        out.in_use = ec == asio::error::address_in_use;
    }
    co_return out;
}

}  // namespace

asio::awaitable<Expected<tcp::acceptor>> bind_listener(std::string_view address) {
    // Retries happen after suspensions, so they use this copy rather than the caller's buffer.
    const std::string text(address);
    const auto deadline = std::chrono::steady_clock::now() + kBindRetryFor;
    for (;;) {
        Attempt attempt = co_await try_bind(text);
        if (attempt.acceptor) co_return std::move(*attempt.acceptor);
        // The deadline is checked after an attempt, so there is at least one. Errors other than
        // address in use are returned at once.
        if (!attempt.in_use || std::chrono::steady_clock::now() >= deadline) co_return std::move(*attempt.error);
        asio::steady_timer pause(co_await asio::this_coro::executor, kBindRetryPause);
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

bool accept_error_is_temporary(const boost::system::error_code& ec) {
    // The numbers below are errno values, which have that meaning only in the system category.
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
    // The first four are shortages of descriptors or memory, so accept may keep failing until some
    // are freed.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
    case EAGAIN:
    // Network errors of the connection being taken, which Linux may report at accept.
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
        return true;
    default:
        return false;
    }
}

std::shared_ptr<HandshakeGate> HandshakeGate::make(std::size_t per_address) {
    // The gate must be owned by a shared_ptr, because try_enter calls shared_from_this, which
    // throws otherwise.
    return std::shared_ptr<HandshakeGate>(new HandshakeGate(per_address));
}

std::optional<HandshakeGate::Place> HandshakeGate::try_enter(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(address);
    const std::size_t n = it == counts_.end() ? 0 : it->second;
    // The check and the increment share one lock, so concurrent callers cannot exceed the limit.
    // With a limit of 2, a third entry gets nullopt until a place is released.
    if (n >= per_address_) return std::nullopt;
    counts_[address] = n + 1;
    return Place(shared_from_this(), address);
}

std::size_t HandshakeGate::count(const std::string& address) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(address);
    return it == counts_.end() ? 0 : it->second;
}

void HandshakeGate::leave(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(address);
    if (it == counts_.end()) return;
    // Dropping an address at zero keeps the map to those that hold a place now, instead of growing
    // with each one ever seen.
    if (--it->second == 0) counts_.erase(it);
}

void HandshakeGate::Place::release() {
    // Moving gate_ out leaves it empty, so a second release does nothing and a place is given back
    // only once.
    if (auto gate = std::move(gate_)) gate->leave(address_);
}

}  // namespace qv::host
