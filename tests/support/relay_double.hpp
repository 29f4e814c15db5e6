// A relay server for tests, on 127.0.0.1: TLS with a test certificate, or plain TCP. It keeps its own
// encoder and decoder of the seven relay messages the host uses, written from their byte layout rather
// than taken from common/, so that a shared mistake cannot hide. It records every frame it receives with
// its time, answers registrations with a script, and hands each dial-back (after its ConnectBack) to a
// second script, for instance a test viewer. It runs on a thread of its own and stops in its destructor.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/stream.hpp"
#include "tests/support/test_certificate.hpp"

namespace qv::testing {

namespace relay_codec {

using Bytes = std::vector<std::uint8_t>;
using Token = std::array<std::uint8_t, 16>;

enum Variant : std::uint32_t {
    kKeepAlive = 1,
    kApprovalAnswer = 2,
    kConnectBack = 4,
    kRegistered = 5,
    kRegisterRejected = 6,
    kApprovalRequest = 7,
    kRegister = 15,
};

inline void u32le(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
inline void text(Bytes& b, const std::string& s) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(std::uint64_t(s.size()) >> (8 * i)));
    b.insert(b.end(), s.begin(), s.end());
}
// The u32 big-endian length, then the body.
inline Bytes frame(const Bytes& body) {
    Bytes out;
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

inline Bytes keep_alive() {
    Bytes b;
    u32le(b, kKeepAlive);
    return frame(b);
}
inline Bytes registered() {
    Bytes b;
    u32le(b, kRegistered);
    return frame(b);
}
inline Bytes register_rejected(const std::string& reason) {
    Bytes b;
    u32le(b, kRegisterRejected);
    text(b, reason);
    return frame(b);
}
inline Bytes approval_request(const std::string& request, const std::string& peer, const std::string& kind,
                              const Token& token, const std::optional<std::string>& proto) {
    Bytes b;
    u32le(b, kApprovalRequest);
    text(b, request);
    text(b, peer);
    text(b, kind);
    b.insert(b.end(), token.begin(), token.end());
    b.push_back(proto ? 1 : 0);
    if (proto) text(b, *proto);
    return frame(b);
}
inline Bytes approval_answer(const std::string& request, bool accepted) {
    Bytes b;
    u32le(b, kApprovalAnswer);
    text(b, request);
    b.push_back(accepted ? 1 : 0);
    return frame(b);
}
inline Bytes register_msg(const std::string& id, const std::string& name, const std::string& secret,
                          const std::string& key) {
    Bytes b;
    u32le(b, kRegister);
    text(b, id);
    text(b, name);
    text(b, secret);
    text(b, key);
    return frame(b);
}
inline Bytes connect_back(const Token& token, const std::string& id, const std::string& secret) {
    Bytes b;
    u32le(b, kConnectBack);
    b.insert(b.end(), token.begin(), token.end());
    text(b, id);
    text(b, secret);
    return frame(b);
}

// One message the host sends, decoded from a frame's body.
struct Message {
    std::uint32_t variant = 0;
    std::vector<std::string> texts;  // in wire order
    std::optional<bool> accepted;    // ApprovalAnswer
    Token token{};                   // ConnectBack
    bool valid = false;              // the body was exactly one known message
};

inline Message decode(const Bytes& body) {
    Message m;
    std::size_t at = 0;
    auto need = [&](std::size_t n) { return body.size() - at >= n; };
    auto read_text = [&](std::string& out) {
        if (!need(8)) return false;
        std::uint64_t n = 0;
        for (int i = 0; i < 8; ++i) n |= std::uint64_t(body[at + i]) << (8 * i);
        at += 8;
        if (!need(n)) return false;
        out.assign(body.begin() + at, body.begin() + at + n);
        at += n;
        return true;
    };
    if (!need(4)) return m;
    for (int i = 0; i < 4; ++i) m.variant |= std::uint32_t(body[i]) << (8 * i);
    at = 4;
    std::size_t texts = 0;
    switch (m.variant) {
    case kKeepAlive:
        break;
    case kApprovalAnswer:
        texts = 1;
        break;
    case kConnectBack:
        if (!need(16)) return m;
        std::copy(body.begin() + 4, body.begin() + 20, m.token.begin());
        at = 20;
        texts = 2;
        break;
    case kRegister:
        texts = 4;
        break;
    default:
        return m;
    }
    for (std::size_t i = 0; i < texts; ++i) {
        std::string s;
        if (!read_text(s)) return m;
        m.texts.push_back(std::move(s));
    }
    if (m.variant == kApprovalAnswer) {
        if (!need(1) || body[at] > 1) return m;
        m.accepted = body[at] == 1;
        ++at;
    }
    m.valid = at == body.size();
    return m;
}

}  // namespace relay_codec

class RelayDouble {
public:
    using Clock = std::chrono::steady_clock;
    enum class Transport { Tls, Plain };

    struct Record {
        int connection = 0;
        Clock::time_point at;
        relay_codec::Bytes frame;  // length and body, as received
        relay_codec::Message message;
    };

    // One accepted connection, used from the double's own thread.
    class Link {
    public:
        Link(RelayDouble& owner, int id, boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls)
            : owner_(owner), id_(id) {
            if (tls) {
                tls_.emplace(std::move(socket), *tls);
            } else {
                plain_.emplace(std::move(socket));
            }
        }

        int id() const { return id_; }

        boost::asio::awaitable<bool> handshake() {
            if (!tls_) co_return true;
            auto [ec] = co_await tls_->async_handshake(boost::asio::ssl::stream_base::server,
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
            co_return !ec;
        }

        // The next whole frame, recorded; none at the end of the connection or on a broken one.
        boost::asio::awaitable<std::optional<Record>> read() {
            std::uint8_t head[4];
            if (!co_await read_exact(head, 4)) co_return std::nullopt;
            const std::uint32_t n =
                std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 | std::uint32_t(head[2]) << 8 | head[3];
            if (n > 1'000'000) co_return std::nullopt;
            relay_codec::Bytes body(n);
            if (!co_await read_exact(body.data(), n)) co_return std::nullopt;
            Record r;
            r.connection = id_;
            r.at = Clock::now();
            r.frame.assign(head, head + 4);
            r.frame.insert(r.frame.end(), body.begin(), body.end());
            r.message = relay_codec::decode(body);
            owner_.record(r);
            co_return r;
        }

        boost::asio::awaitable<bool> send(relay_codec::Bytes bytes) {
            auto buffer = boost::asio::buffer(bytes);
            boost::system::error_code ec;
            if (tls_) {
                std::tie(ec, std::ignore) =
                    co_await boost::asio::async_write(*tls_, buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
            } else {
                std::tie(ec, std::ignore) = co_await boost::asio::async_write(
                    *plain_, buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
            }
            co_return !ec;
        }

        // Waits without reading, for at most `limit`.
        boost::asio::awaitable<void> pause(Clock::duration limit) {
            boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, limit);
            co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        }

        // Ends the connection as a relay does: TLS close_notify (or a TCP sending shutdown), then whatever the
        // host still sends is read and dropped until it closes too (at most a few seconds), so that the host
        // reads an orderly end rather than a reset.
        boost::asio::awaitable<void> finish() {
            namespace a = boost::asio;
            using namespace boost::asio::experimental::awaitable_operators;
            a::steady_timer limit(co_await a::this_coro::executor, std::chrono::seconds(5));
            if (tls_) {
                (void)co_await (tls_->async_shutdown(a::as_tuple(a::use_awaitable)) ||
                                limit.async_wait(a::as_tuple(a::use_awaitable)));
            } else {
                boost::system::error_code ignored;
                plain_->shutdown(a::ip::tcp::socket::shutdown_send, ignored);
                std::uint8_t sink[4096];
                for (;;) {
                    auto [ec, n] = co_await plain_->async_read_some(a::buffer(sink), a::as_tuple(a::use_awaitable));
                    if (ec) break;
                }
            }
            close();
        }

        void close() {
            boost::system::error_code ignored;
            if (tls_) tls_->lowest_layer().close(ignored);
            if (plain_) plain_->close(ignored);
        }

        // The connection as two byte streams (one for reading, one for writing) for a test viewer.
        std::pair<std::unique_ptr<common::ByteStream>, std::unique_ptr<common::ByteStream>> streams() {
            if (tls_) {
                return {std::make_unique<common::StreamRef<TlsSocket>>(*tls_),
                        std::make_unique<common::StreamRef<TlsSocket>>(*tls_)};
            }
            return {std::make_unique<common::StreamRef<boost::asio::ip::tcp::socket>>(*plain_),
                    std::make_unique<common::StreamRef<boost::asio::ip::tcp::socket>>(*plain_)};
        }

    private:
        using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

        boost::asio::awaitable<bool> read_exact(std::uint8_t* out, std::size_t n) {
            boost::system::error_code ec;
            auto buffer = boost::asio::buffer(out, n);
            if (tls_) {
                std::tie(ec, std::ignore) =
                    co_await boost::asio::async_read(*tls_, buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
            } else {
                std::tie(ec, std::ignore) = co_await boost::asio::async_read(
                    *plain_, buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
            }
            co_return !ec;
        }

        RelayDouble& owner_;
        int id_;
        std::optional<TlsSocket> tls_;
        std::optional<boost::asio::ip::tcp::socket> plain_;
    };

    // Runs on the double's thread for each connection; its first frame has already been read (and recorded).
    using Script = std::function<boost::asio::awaitable<void>(Link&, const Record& first)>;

    // Registrations are answered with Registered and then read until the host goes, unless a script is set.
    // receive_buffer: the socket receive buffer of every accepted connection, to make a host's writes stall
    // soon when the double stops reading.
    explicit RelayDouble(Transport transport, const Credential* credential = nullptr,
                         std::optional<int> receive_buffer = std::nullopt)
        : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        if (receive_buffer) {
            acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(*receive_buffer));
        }
        if (transport == Transport::Tls) {
            tls_.emplace(boost::asio::ssl::context::tls_server);
            SSL_CTX_use_certificate(tls_->native_handle(), credential->cert.get());
            SSL_CTX_use_PrivateKey(tls_->native_handle(), credential->key.get());
        }
        registration_ = [](Link& link, const Record&) -> boost::asio::awaitable<void> {
            co_await link.send(relay_codec::registered());
            while (co_await link.read()) {
            }
        };
        dial_back_ = [](Link&, const Record&) -> boost::asio::awaitable<void> { co_return; };
        boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    ~RelayDouble() {
        io_.stop();
        thread_.join();
    }

    RelayDouble(const RelayDouble&) = delete;
    RelayDouble& operator=(const RelayDouble&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

    void on_registration(Script script) {
        std::lock_guard lock(mutex_);
        registration_ = std::move(script);
    }
    void on_dial_back(Script script) {
        std::lock_guard lock(mutex_);
        dial_back_ = std::move(script);
    }

    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<Record> records_of(std::uint32_t variant) const {
        std::vector<Record> out;
        for (auto& r : records()) {
            if (r.message.variant == variant) out.push_back(r);
        }
        return out;
    }
    std::size_t count_of(std::uint32_t variant) const {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(records_.begin(), records_.end(),
                                                      [&](const Record& r) { return r.message.variant == variant; }));
    }
    // Connections accepted so far, and those that ended without sending a frame (a fingerprint fetch).
    int accepted() const {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    int silent() const {
        std::lock_guard lock(mutex_);
        return silent_;
    }
    // Of those, the ones whose TLS handshake completed: a client that only looked at the certificate.
    int quiet_after_handshake() const {
        std::lock_guard lock(mutex_);
        return quiet_after_handshake_;
    }

    // Polls `condition` until it holds or `patience` passed.
    template <class F>
    static bool eventually(F condition, Clock::duration patience = std::chrono::seconds(60)) {
        const auto end = Clock::now() + patience;
        while (!condition()) {
            if (Clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    void record(const Record& r) {
        std::lock_guard lock(mutex_);
        records_.push_back(r);
    }

    boost::asio::awaitable<void> accept_loop() {
        for (int id = 1;; ++id) {
            auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
            if (ec) co_return;
            {
                std::lock_guard lock(mutex_);
                ++accepted_;
            }
            auto link = std::make_shared<Link>(*this, id, std::move(socket), tls_ ? &*tls_ : nullptr);
            boost::asio::co_spawn(io_, serve(link), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> serve(std::shared_ptr<Link> link) {
        const bool shook = co_await link->handshake();
        std::optional<Record> first;
        if (shook) first = co_await link->read();
        if (!first) {
            std::lock_guard lock(mutex_);
            ++silent_;
            if (shook) ++quiet_after_handshake_;
            co_return;
        }
        Script script;
        {
            std::lock_guard lock(mutex_);
            script = first->message.variant == relay_codec::kConnectBack ? dial_back_ : registration_;
        }
        co_await script(*link, *first);
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::optional<boost::asio::ssl::context> tls_;
    mutable std::mutex mutex_;
    Script registration_;
    Script dial_back_;
    std::vector<Record> records_;
    int accepted_ = 0;
    int silent_ = 0;
    int quiet_after_handshake_ = 0;
    std::thread thread_;
};

// The PEM form of a certificate, as a test hands a test authority to the TLS client.
inline std::string certificate_pem(const Credential& c) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c.cert.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

}  // namespace qv::testing
