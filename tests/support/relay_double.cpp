/*
 * Accepts connections on a background thread, one coroutine per connection, and lets a script act
 * as the relay. accept_loop() wraps each socket in a Link, and serve() shakes hands, reads one
 * frame and uses its variant to pick the registration, dial-back or service script. Frames read
 * through Link::read() are decoded and appended to the shared records, where the test thread looks
 * at them. One mutex guards the records, the counters and the scripts, and it is released before a
 * script runs.
 */
#include "tests/support/relay_double.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/pem.h>

#include <tuple>

namespace qv::testing {

namespace relay_codec {

// Stops at the first thing that does not fit and returns what it has, with valid still false. A
// kFreeKeyRequest for "ab" is 4 bytes of variant, 8 of little-endian length and 2 of text; at ends
// at 14, the body's size, so it is valid.
Message decode(const Bytes& body) {
    Message m;
    std::size_t at = 0;
    // Since at never passes body.size(), the subtraction cannot wrap, and a huge length from the
    // wire is compared without being added to anything.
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
    case kAccessKeysRequest:
        texts = 2;
        break;
    case kAccessKeysReply:
    case kFreeKeyRequest:
    case kFreeKeyReply:
        texts = 1;
        break;
    // Variants without a case here, such as kRegistered, keep their number but are not valid.
    default:
        return m;
    }
    for (std::size_t i = 0; i < texts; ++i) {
        std::string s;
        if (!read_text(s)) return m;
        m.texts.push_back(std::move(s));
    }
    if (m.variant == kApprovalAnswer) {
        // A flag byte other than 0 or 1 leaves accepted empty rather than counting as true.
        if (!need(1) || body[at] > 1) return m;
        m.accepted = body[at] == 1;
        ++at;
    }
    m.valid = at == body.size();
    return m;
}

}  // namespace relay_codec

namespace {
using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
}

// The constructor fills exactly one of the two, and close() leaves it in place, so the other
// methods can choose by testing tls.
struct RelayDouble::Link::Sockets {
    std::optional<TlsSocket> tls;
    std::optional<boost::asio::ip::tcp::socket> plain;
};

RelayDouble::Link::Link(RelayDouble& owner, int id, boost::asio::ip::tcp::socket socket, boost::asio::ssl::context* tls)
    : owner_(owner), id_(id), sockets_(std::make_unique<Sockets>()) {
    if (tls) {
        sockets_->tls.emplace(std::move(socket), *tls);
    } else {
        sockets_->plain.emplace(std::move(socket));
    }
}

RelayDouble::Link::~Link() = default;

boost::asio::awaitable<bool> RelayDouble::Link::handshake() {
    auto& tls = sockets_->tls;
    if (!tls) co_return true;
    auto [ec] = co_await tls->async_handshake(boost::asio::ssl::stream_base::server,
                                              boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
}

// The four head bytes give the body length, high byte first: 0, 0, 1, 2 means 258 bytes. A
// connection that ends inside a frame yields nullopt and leaves no record.
boost::asio::awaitable<std::optional<RelayDouble::Record>> RelayDouble::Link::read() {
    std::uint8_t head[4];
    if (!co_await read_exact(head, 4)) co_return std::nullopt;
    const std::uint32_t n =
        std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 | std::uint32_t(head[2]) << 8 | head[3];
    // Checked before the body is allocated; a longer frame ends the reading unrecorded.
    if (n > 1'000'000) co_return std::nullopt;
    relay_codec::Bytes body(n);
    if (!co_await read_exact(body.data(), n)) co_return std::nullopt;
    Record r;
    r.connection = id_;
    r.at = Clock::now();
    r.frame.assign(head, head + 4);
    r.frame.insert(r.frame.end(), body.begin(), body.end());
    r.message = relay_codec::decode(body);
    // Recorded whether or not decode() found it valid, and before the script sees it.
    owner_.record(r);
    co_return r;
}

// Taking bytes by value keeps them in the coroutine frame, so the buffer stays good while the
// write is suspended. They go out as given, so a frame's length must already be in front.
boost::asio::awaitable<bool> RelayDouble::Link::send(relay_codec::Bytes bytes) {
    auto& tls = sockets_->tls;
    auto& plain = sockets_->plain;
    auto buffer = boost::asio::buffer(bytes);
    boost::system::error_code ec;
    if (tls) {
        std::tie(ec, std::ignore) =
            co_await boost::asio::async_write(*tls, buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    } else {
        std::tie(ec, std::ignore) =
            co_await boost::asio::async_write(*plain, buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return !ec;
}

boost::asio::awaitable<void> RelayDouble::Link::pause(Clock::duration limit) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, limit);
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

boost::asio::awaitable<void> RelayDouble::Link::finish() {
    namespace a = boost::asio;
    using namespace boost::asio::experimental::awaitable_operators;
    auto& tls = sockets_->tls;
    auto& plain = sockets_->plain;
    a::steady_timer limit(co_await a::this_coro::executor, std::chrono::seconds(5));
    // Whichever finishes first cancels the other, so a peer that never answers the close_notify
    // does not hold the link beyond the timer.
    if (tls) {
        (void)co_await (tls->async_shutdown(a::as_tuple(a::use_awaitable)) ||
                        limit.async_wait(a::as_tuple(a::use_awaitable)));
    } else {
        boost::system::error_code ignored;
        // Only the sending side is shut, so the peer reads an end of stream while its own bytes
        // can still be drained below. Closing with unread data could reset the connection.
        plain->shutdown(a::ip::tcp::socket::shutdown_send, ignored);
        std::uint8_t sink[4096];
        for (;;) {
            auto [ec, n] = co_await plain->async_read_some(a::buffer(sink), a::as_tuple(a::use_awaitable));
            if (ec) break;
        }
    }
    close();
}

// Errors are ignored, so a second call does no harm: answer_then_close() makes one after finish()
// has already closed.
void RelayDouble::Link::close() {
    boost::system::error_code ignored;
    if (sockets_->tls) sockets_->tls->lowest_layer().close(ignored);
    if (sockets_->plain) sockets_->plain->close(ignored);
}

std::pair<std::unique_ptr<common::ByteStream>, std::unique_ptr<common::ByteStream>> RelayDouble::Link::streams() {
    if (auto& tls = sockets_->tls) {
        return {std::make_unique<common::StreamRef<TlsSocket>>(*tls),
                std::make_unique<common::StreamRef<TlsSocket>>(*tls)};
    }
    auto& plain = sockets_->plain;
    return {std::make_unique<common::StreamRef<boost::asio::ip::tcp::socket>>(*plain),
            std::make_unique<common::StreamRef<boost::asio::ip::tcp::socket>>(*plain)};
}

boost::asio::awaitable<bool> RelayDouble::Link::read_exact(std::uint8_t* out, std::size_t n) {
    auto& tls = sockets_->tls;
    auto& plain = sockets_->plain;
    boost::system::error_code ec;
    auto buffer = boost::asio::buffer(out, n);
    if (tls) {
        std::tie(ec, std::ignore) =
            co_await boost::asio::async_read(*tls, buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    } else {
        std::tie(ec, std::ignore) =
            co_await boost::asio::async_read(*plain, buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    co_return !ec;
}

// Port 0 lets the system choose a free port, which address() reports. The acceptor already listens
// when the constructor returns, so a test can connect at once. Tls needs a credential; Plain never
// looks at it.
RelayDouble::RelayDouble(Transport transport, const Credential* credential, std::optional<int> receive_buffer)
    : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    if (receive_buffer) {
        acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(*receive_buffer));
    }
    if (transport == Transport::Tls) {
        tls_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        SSL_CTX_use_certificate(tls_->native_handle(), credential->cert.get());
        SSL_CTX_use_PrivateKey(tls_->native_handle(), credential->key.get());
    }
    registration_ = [](Link& link, const Record&) -> boost::asio::awaitable<void> {
        co_await link.send(relay_codec::registered());
        while (co_await link.read()) {
        }
    };
    dial_back_ = [](Link&, const Record&) -> boost::asio::awaitable<void> { co_return; };
    service_ = close_at_once();
    // Spawned before the thread starts because run() returns as soon as there is no work; the
    // pending accept then keeps it going.
    boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

// stop() leaves suspended coroutines unresumed, and join() waits for the handler now running, so a
// script must not block the thread.
RelayDouble::~RelayDouble() {
    io_.stop();
    thread_.join();
}

// serve() copies the script when it dispatches a connection, so a change affects only later
// dispatches. The other two setters work likewise.
void RelayDouble::on_registration(Script script) {
    std::lock_guard lock(mutex_);
    registration_ = std::move(script);
}

void RelayDouble::on_dial_back(Script script) {
    std::lock_guard lock(mutex_);
    dial_back_ = std::move(script);
}

void RelayDouble::on_service_request(Script script) {
    std::lock_guard lock(mutex_);
    service_ = std::move(script);
}

RelayDouble::Script RelayDouble::answer(relay_codec::Bytes bytes, Clock::duration delay) {
    return [bytes = std::move(bytes), delay](Link& link, const Record&) -> boost::asio::awaitable<void> {
        if (delay > Clock::duration::zero()) co_await link.pause(delay);
        if (co_await link.send(bytes)) {
            while (co_await link.read()) {
            }
        }
        link.close();
    };
}

RelayDouble::Script RelayDouble::answer_each(std::function<std::string(const std::string& command)> reply) {
    return [reply = std::move(reply)](Link& link, const Record& first) -> boost::asio::awaitable<void> {
        // The command is the last text of either request: the second of two in kAccessKeysRequest,
        // the only one in kFreeKeyRequest.
        const std::string command = first.message.texts.empty() ? std::string() : first.message.texts.back();
        // Runs on the double's thread with the mutex free, so it may call records(). Only the
        // first frame gets a reply; later ones are just recorded.
        const std::string text = reply(command);
        const relay_codec::Bytes bytes = first.message.variant == relay_codec::kFreeKeyRequest
                                             ? relay_codec::free_key_reply(text)
                                             : relay_codec::access_keys_reply(text);
        if (co_await link.send(bytes)) {
            while (co_await link.read()) {
            }
        }
        link.close();
    };
}

RelayDouble::Script RelayDouble::answer_then_close(relay_codec::Bytes bytes) {
    return [bytes = std::move(bytes)](Link& link, const Record&) -> boost::asio::awaitable<void> {
        if (co_await link.send(bytes)) co_await link.finish();
        link.close();
    };
}

RelayDouble::Script RelayDouble::keep_silent() {
    return [](Link& link, const Record&) -> boost::asio::awaitable<void> {
        while (co_await link.read()) {
        }
        link.close();
    };
}

RelayDouble::Script RelayDouble::close_at_once() {
    return [](Link& link, const Record&) -> boost::asio::awaitable<void> { co_await link.finish(); };
}

std::vector<RelayDouble::Record> RelayDouble::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

// Takes no lock itself: records() locks, and std::mutex cannot be locked twice by one thread.
std::vector<RelayDouble::Record> RelayDouble::records_of(std::uint32_t variant) const {
    std::vector<Record> out;
    for (auto& r : records()) {
        if (r.message.variant == variant) out.push_back(r);
    }
    return out;
}

std::size_t RelayDouble::count_of(std::uint32_t variant) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(records_.begin(), records_.end(), [&](const Record& r) { return r.message.variant == variant; }));
}

int RelayDouble::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

int RelayDouble::silent() const {
    std::lock_guard lock(mutex_);
    return silent_;
}

int RelayDouble::quiet_after_handshake() const {
    std::lock_guard lock(mutex_);
    return quiet_after_handshake_;
}

void RelayDouble::record(const Record& r) {
    std::lock_guard lock(mutex_);
    records_.push_back(r);
}

boost::asio::awaitable<void> RelayDouble::accept_loop() {
    for (int id = 1;; ++id) {
        auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) co_return;
        {
            std::lock_guard lock(mutex_);
            ++accepted_;
        }
        auto link = std::make_shared<Link>(*this, id, std::move(socket), tls_.get());
        // The coroutine's parameter shares ownership of the link, which therefore lives until
        // serve() ends.
        boost::asio::co_spawn(io_, serve(link), boost::asio::detached);
    }
}

boost::asio::awaitable<void> RelayDouble::serve(std::shared_ptr<Link> link) {
    const bool shook = co_await link->handshake();
    std::optional<Record> first;
    if (shook) first = co_await link->read();
    // Also reached when the first frame is cut short or too long. On a failed TLS handshake only
    // silent_ rises; after a completed one both counters do.
    if (!first) {
        std::lock_guard lock(mutex_);
        ++silent_;
        if (shook) ++quiet_after_handshake_;
        co_return;
    }
    // The local copy must outlive the call below, because a script's coroutine reads its captures
    // from this object. It also lets the mutex go first, since the script's reads lock it again in
    // record().
    Script script;
    {
        std::lock_guard lock(mutex_);
        switch (first->message.variant) {
        case relay_codec::kConnectBack:
            script = dial_back_;
            break;
        case relay_codec::kAccessKeysRequest:
        case relay_codec::kFreeKeyRequest:
            script = service_;
            break;
        // Unknown variants and bodies under 4 bytes (variant 0) land here as well.
        default:
            script = registration_;
            break;
        }
    }
    co_await script(*link, *first);
}

std::string certificate_pem(const Credential& c) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, c.cert.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    // data points into the BIO's own memory, with its length in n, so the copy is made before
    // BIO_free().
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
}

}  // namespace qv::testing
