// One byte-stream interface for every carrier of frames (plain TCP, TLS over TCP, in-memory pipes in
// tests), so that the frame operations are compiled once and know nothing of sockets.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace qv::common {

namespace asio = boost::asio;

struct IoResult {
    boost::system::error_code ec;
    std::size_t bytes = 0;
};

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Reads at least one byte unless the stream failed or ended (ec is asio::error::eof then).
    virtual asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) = 0;
    // Writes at least one byte of the buffers, in order, unless the stream failed.
    virtual asio::awaitable<IoResult> write_some(std::span<const asio::const_buffer> buffers) = 0;
};

// Adapts any Asio stream (tcp::socket, ssl::stream<tcp::socket>, ...) that it borrows.
template <class AsyncStream>
class StreamRef final : public ByteStream {
public:
    explicit StreamRef(AsyncStream& stream) : stream_(stream) {}

    asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) override {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                        asio::as_tuple(asio::use_awaitable));
        co_return IoResult{ec, n};
    }

    asio::awaitable<IoResult> write_some(std::span<const asio::const_buffer> buffers) override {
        auto [ec, n] = co_await stream_.async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
        co_return IoResult{ec, n};
    }

    AsyncStream& next_layer() { return stream_; }

private:
    AsyncStream& stream_;
};

template <class AsyncStream>
StreamRef<AsyncStream> stream_ref(AsyncStream& stream) {
    return StreamRef<AsyncStream>(stream);
}

}  // namespace qv::common
