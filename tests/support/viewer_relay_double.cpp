/*
 * Runs a scripted TLS relay as one coroutine, spawned by the constructor, that goes round once per
 * connection: accept, handshake, read the first message, send the replies, then hand over or keep
 * reading. Two halves over one shared TLS stream let reading and writing be owned apart. The
 * coroutine works on the object's own members, so the object has to outlive it. It changes the
 * message list and the handshake counter without a lock, so other threads must not read them while
 * it runs.
 */
#include "tests/support/viewer_relay_double.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/frames.hpp"
#include "common/stream.hpp"

namespace qv::testing {

namespace {
using SslStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
}

class PairingRelay::Half final : public common::ByteStream {
public:
    explicit Half(std::shared_ptr<SslStream> s) : s_(std::move(s)) {}
    boost::asio::awaitable<common::IoResult> read_some(std::span<std::uint8_t> buffer) override {
        auto [ec, n] = co_await s_->async_read_some(boost::asio::buffer(buffer.data(), buffer.size()),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return common::IoResult{ec, n};
    }
    boost::asio::awaitable<common::IoResult> write_some(std::span<const boost::asio::const_buffer> b) override {
        auto [ec, n] = co_await s_->async_write_some(b, boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return common::IoResult{ec, n};
    }

private:
    std::shared_ptr<SslStream> s_;
};

PairingRelay::PairingRelay(boost::asio::io_context& io, const Credential& credential,
                           std::vector<common::RvMsg> replies, OnPaired on_paired)
    : acceptor_(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
      context_(std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server)),
      replies_(std::move(replies)),
      on_paired_(std::move(on_paired)) {
    // OpenSSL takes its own references to the certificate and key, so the credential may go away
    // after construction.
    SSL_CTX_use_certificate(context_->native_handle(), credential.cert.get());
    SSL_CTX_use_PrivateKey(context_->native_handle(), credential.key.get());
    boost::asio::co_spawn(io, serve(), boost::asio::detached);
}

// Defined here because the header only declares the TLS context, and unique_ptr needs the full
// type to delete it.
PairingRelay::~PairingRelay() = default;

void PairingRelay::stop() {
    boost::system::error_code ignored;
    // Makes a pending accept fail, which ends serve(); a connection already being served goes on
    // until it finishes.
    acceptor_.close(ignored);
}

boost::asio::awaitable<void> PairingRelay::serve() {
    for (;;) {
        auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;
        auto stream = std::make_shared<SslStream>(std::move(socket), *context_);
        auto [hs] = co_await stream->async_handshake(boost::asio::ssl::stream_base::server,
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
        if (hs) continue;
        ++handshakes;
        StreamEnds ends{std::make_unique<Half>(stream), std::make_unique<Half>(stream)};
        auto hello = co_await common::read_rv_msg(*ends.reader);
        if (!hello) continue;  // a probe, or a viewer that gave up
        read.push_back(*hello);
        bool paired = false;
        // Every reply is sent before the hand-over, even those scripted after Paired.
        for (const common::RvMsg& reply : replies_) {
            (void)co_await common::write_rv_msg(*ends.writer, reply);
            if (std::holds_alternative<common::rv::Paired>(reply)) paired = true;
        }
        if (paired && on_paired_) {
            // No other viewer is accepted until this returns. The local stream pointer keeps the
            // socket open meanwhile, even if the callback drops both halves.
            co_await on_paired_(std::move(ends));
        } else {
            // Holds the connection until the viewer leaves.
            for (;;) {
                auto more = co_await common::read_rv_msg(*ends.reader);
                if (!more) break;
                read.push_back(*more);
            }
        }
    }
}

}  // namespace qv::testing
