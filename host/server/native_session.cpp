/*
 * Turns an accepted TCP socket or a TLS stream into a ConnectionHalves and runs the native session
 * on it. The two halves share the connection through a shared_ptr, so it exists until its last
 * holder lets go. TCP connections also get a `closed` coroutine that notices the peer leaving
 * without consuming data; TLS connections get none. The run functions only split where needed and
 * pass their arguments on.
 */
#include "host/server/native_session.hpp"

#include "common/tcp_halves.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

namespace qv::host {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using common::Expected;

// One half of a TLS stream shared with the other half. The TLS layer allows one read and one write in
// flight at a time, which is exactly what the two halves do.
class TlsHalf final : public common::ByteStream {
public:
    // Either half could read or write, as both forward to the same stream. Keeping one to reads
    // and the other to writes is up to the user of the halves.
    explicit TlsHalf(std::shared_ptr<common::TlsStream> stream) : stream_(std::move(stream)) {}

    asio::awaitable<common::IoResult> read_some(std::span<std::uint8_t> buffer) override {
        co_return co_await stream_->read_some(buffer);
    }
    asio::awaitable<common::IoResult> write_some(std::span<const asio::const_buffer> buffers) override {
        co_return co_await stream_->write_some(buffers);
    }

private:
    std::shared_ptr<common::TlsStream> stream_;
};

// Looks at the socket without reading from it: it has ended when it is readable with nothing to read. Bytes
// that wait unread hide a close behind them, so then it waits until cancelled.
asio::awaitable<bool> wait_until_peer_closes(std::shared_ptr<tcp::socket> socket) {
    for (;;) {
        // The wait only reports readiness and takes no bytes. as_tuple delivers an error as a
        // value instead of an exception, so cancellation can be told apart: it answers false, any
        // other error counts as closed.
        auto [ec] = co_await socket->async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return false;
        if (ec) co_return true;
        std::uint8_t byte = 0;
        boost::system::error_code peek_ec;
        // Peeking leaves the byte queued for the read half, which would otherwise miss it. If the
        // socket says would_block, there is neither data nor an end, so the wait starts over.
        const std::size_t n = socket->receive(asio::buffer(&byte, 1), tcp::socket::message_peek, peek_ec);
        if (peek_ec == asio::error::would_block || peek_ec == asio::error::try_again) continue;
        // Zero bytes for a one-byte buffer means the end of the stream. A peer that closed with
        // nothing queued gives true here; one waiting byte gives n = 1 and goes on to the timer.
        if (peek_ec || n == 0) co_return true;
        // Waiting for readability again would complete at once as long as the bytes stay unread,
        // and the loop would spin. A timer that never expires sleeps until it is cancelled
        // instead.
        asio::steady_timer never(socket->get_executor(), asio::steady_timer::time_point::max());
        auto [wait_ec] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)wait_ec;
        co_return false;
    }
}

}  // namespace

ConnectionHalves split_tcp(tcp::socket socket) {
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    ConnectionHalves halves{common::make_tcp_half(shared, false), common::make_tcp_half(shared, true)};
    // The weak pointer keeps an unused `closed` from holding the socket open; once both halves are
    // gone, the lock fails and that counts as closed. While the watch runs it does hold the
    // socket, so it must be cancelled to let go. The lambda reads its capture only when the
    // coroutine first runs, so the function object must live until then.
    halves.closed = [weak = std::weak_ptr<tcp::socket>(shared)]() -> asio::awaitable<bool> {
        auto socket = weak.lock();
        if (!socket) co_return true;
        co_return co_await wait_until_peer_closes(std::move(socket));
    };
    return halves;
}

ConnectionHalves split_tls(common::TlsStream stream) {
    auto shared = std::make_shared<common::TlsStream>(std::move(stream));
    return ConnectionHalves{std::make_unique<TlsHalf>(shared), std::make_unique<TlsHalf>(shared)};
}

// The arguments are taken by value because the coroutine starts only when awaited and then
// suspends; its frame owns them for the whole session.
asio::awaitable<Expected<void>> run_native_session_direct(tcp::socket socket, std::string peer_text,
                                                          std::string lockout_source,
                                                          std::shared_ptr<const HostContext> host,
                                                          std::function<void()> login_over) {
    co_return co_await run_native_session(split_tcp(std::move(socket)), std::move(peer_text), std::move(lockout_source),
                                          std::move(host), std::move(login_over));
}

// No login_over is passed on here, unlike for a direct connection, so run_native_session uses its
// default.
asio::awaitable<Expected<void>> run_native_session_relayed(common::TlsStream stream, std::string peer_text,
                                                           std::string lockout_source,
                                                           std::shared_ptr<const HostContext> host) {
    co_return co_await run_native_session(split_tls(std::move(stream)), std::move(peer_text), std::move(lockout_source),
                                          std::move(host));
}

asio::awaitable<Expected<void>> run_native_session_relayed(ConnectionHalves connection, std::string peer_text,
                                                           std::string lockout_source,
                                                           std::shared_ptr<const HostContext> host) {
    co_return co_await run_native_session(std::move(connection), std::move(peer_text), std::move(lockout_source),
                                          std::move(host));
}

}  // namespace qv::host
