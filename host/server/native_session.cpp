#include "host/server/native_session.hpp"

#include "common/tcp_halves.hpp"

#include <boost/asio/as_tuple.hpp>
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

}  // namespace

ConnectionHalves split_tcp(tcp::socket socket) {
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    return ConnectionHalves{common::make_tcp_half(shared, false), common::make_tcp_half(shared, true)};
}

ConnectionHalves split_tls(common::TlsStream stream) {
    auto shared = std::make_shared<common::TlsStream>(std::move(stream));
    return ConnectionHalves{std::make_unique<TlsHalf>(shared), std::make_unique<TlsHalf>(shared)};
}

asio::awaitable<Expected<void>> run_native_session_direct(tcp::socket socket, std::string peer_text,
                                                          std::string lockout_source,
                                                          std::shared_ptr<const HostContext> host,
                                                          std::function<void()> login_over) {
    co_return co_await run_native_session(split_tcp(std::move(socket)), std::move(peer_text), std::move(lockout_source),
                                          std::move(host), std::move(login_over));
}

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
