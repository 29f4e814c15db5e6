/*
 * Wraps one shared TCP socket in byte streams whose reads and writes return their error code in an
 * IoResult instead of throwing it. Each half holds a share of the socket, so the socket lives
 * until its last owner goes, and the write_half flag changes only what destruction does.
 */
#include "common/tcp_halves.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::common {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

class TcpHalf final : public ByteStream {
public:
    TcpHalf(std::shared_ptr<tcp::socket> socket, bool write_half)
        : socket_(std::move(socket)), write_half_(write_half) {}
    ~TcpHalf() override {
        // Only the sending direction ends here, so the other half can go on reading. A failure is
        // ignored, since a destructor has nobody to report it to.
        if (write_half_) {
            boost::system::error_code ignored;
            socket_->shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override {
        auto [ec, n] = co_await socket_->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                         asio::as_tuple(asio::use_awaitable));
        co_return IoResult{ec, n};
    }

    asio::awaitable<IoResult> write_some(std::span<const asio::const_buffer> buffers) override {
        auto [ec, n] = co_await socket_->async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
        co_return IoResult{ec, n};
    }

private:
    std::shared_ptr<tcp::socket> socket_;
    bool write_half_;
};

}  // namespace

std::unique_ptr<ByteStream> make_tcp_half(std::shared_ptr<tcp::socket> socket, bool write_half) {
    return std::make_unique<TcpHalf>(std::move(socket), write_half);
}

}  // namespace qv::common
