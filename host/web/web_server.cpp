// The only file that uses the HTTP and WebSocket library: it compiles slowly, so everything that does
// not need it lives in the Beast-free modules beside it.
#include "host/web/web_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "host/lib/listener.hpp"
#include "host/status/status.hpp"
#include "host/web/browser_session.hpp"
#include "host/web/origin.hpp"
#include "host/web/page.hpp"
#include "host/web/security_headers.hpp"
#include "host/web/web_state.hpp"
#include "host/web/web_log.hpp"

namespace qv::host {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using common::Error;
using common::Expected;
using Clock = std::chrono::steady_clock;

namespace {

// The largest message a browser may send: a 409,600-byte JSON text sealed, with room to spare.
constexpr std::size_t kMaxBrowserMessage = 410'624;
// Bounds the wait for the next HTTP request, idle time on a kept-open connection included, and
// separately the WebSocket accept in serve_ws.
constexpr auto kRequestReadLimit = std::chrono::seconds(30);
constexpr auto kCloseLimit = std::chrono::seconds(5);

using WsStream = websocket::stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;

// Closes the socket at the deadline unless cancelled first: ends a read that would wait too long.
class Deadline {
public:
    // Holds the stream weakly, so the timer never extends a connection's life. Closing the socket
    // makes the pending operation complete with an error, which the awaiting coroutine sees as its
    // ec. Callers pass the connection's strand, so the close does not run alongside their own work
    // on the stream.
    Deadline(asio::any_io_executor executor, Clock::time_point at, std::weak_ptr<WsStream> ws)
        : timer_(std::move(executor), at) {
        timer_.async_wait([ws = std::move(ws)](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto s = ws.lock()) {
                boost::system::error_code ignored;
                beast::get_lowest_layer(*s).socket().close(ignored);
            }
        });
    }
    ~Deadline() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

class WsIn final : public BrowserLinkIn {
public:
    explicit WsIn(std::shared_ptr<WsStream> ws) : ws_(std::move(ws)) {}

    // Any read error gives nullopt: a close from the page, a lost connection, a passed deadline or
    // a message above read_message_max. The buffer is new for each call, so it holds exactly one
    // message. got_text() describes the message just read and must be asked before the next read.
    asio::awaitable<std::optional<BrowserMessage>> next() override {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws_->async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return std::nullopt;
        const auto data = buffer.cdata();
        const auto* p = static_cast<const std::uint8_t*>(data.data());
        co_return BrowserMessage{ws_->got_text(), common::Bytes(p, p + data.size())};
    }
    asio::awaitable<std::optional<std::string>> next_handshake_text(Clock::time_point deadline) override {
        std::optional<BrowserMessage> msg;
        {
            // The inner block ends the limit as soon as the message is in; otherwise the timer
            // could close the socket during the session that follows.
            Deadline limit(co_await asio::this_coro::executor, deadline, ws_);
            msg = co_await next();
        }
        // A timeout, a binary message and a text above kMaxHandshakeText give the same nullopt; a
        // text of exactly that size passes.
        if (!msg || !msg->text || msg->data.size() > kMaxHandshakeText) co_return std::nullopt;
        co_return std::string(msg->data.begin(), msg->data.end());
    }

private:
    std::shared_ptr<WsStream> ws_;
};

class WsOut final : public BrowserLinkOut {
public:
    explicit WsOut(std::shared_ptr<WsStream> ws) : ws_(std::move(ws)) {}

    asio::awaitable<Expected<void>> send_text(std::string_view text) override {
        co_return co_await write(true, asio::buffer(text.data(), text.size()));
    }
    asio::awaitable<Expected<void>> send_binary(std::span<const std::uint8_t> bytes) override {
        co_return co_await write(false, asio::buffer(bytes.data(), bytes.size()));
    }
    asio::awaitable<void> close() override {
        // A page that never answers the close message does not hold the connection.
        Deadline limit(co_await asio::this_coro::executor, Clock::now() + kCloseLimit, ws_);
        (void)co_await ws_->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    }

private:
    // text() sets the type of the message that async_write sends next. The stream allows one write
    // at a time, so a caller must await the result before sending again, and keep the bytes alive
    // until then because the buffer does not copy them.
    asio::awaitable<Expected<void>> write(bool text, asio::const_buffer buffer) {
        ws_->text(text);
        auto [ec, n] = co_await ws_->async_write(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return Error(ec.message());
        co_return Expected<void>{};
    }

    std::shared_ptr<WsStream> ws_;
};

std::string header_text(const Request& req, http::field field) {
    auto it = req.find(field);
    return it == req.end() ? std::string() : std::string(it->value());
}

// Keeps a missing header (nullopt) apart from an empty one, which header_text cannot do. The view
// points into req and must not outlive it.
std::optional<std::string_view> header_view(const Request& req, http::field field) {
    auto it = req.find(field);
    if (it == req.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

// The body is empty and prepare_payload sets the length for that. A caller that adds a body must
// call prepare_payload again, as the Origin refusal does.
http::response<http::string_body> plain_answer(const Request& req, http::status status) {
    http::response<http::string_body> res{status, req.version()};
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
}

// The opening handshake as the WebSocket protocol defines it; the status of the refusal when it is not.
std::optional<http::status> handshake_refusal(const Request& req) {
    if (!websocket::is_upgrade(req)) return http::status::bad_request;
    // A WebSocket key is 16 bytes in base64, which makes 24 characters; only the length is checked
    // here.
    if (header_text(req, http::field::sec_websocket_key).size() != 24) return http::status::bad_request;
    if (header_text(req, http::field::sec_websocket_version) != "13") return http::status::upgrade_required;
    return std::nullopt;
}

// One answer with a body shown by reference (the page) or owned (the "/info" text).
template <class Stream>
asio::awaitable<bool> write_document(Stream& stream, const Request& req, std::string_view content_type,
                                     std::string_view body) {
    // span_body refers to the content without copying it, so the text behind body must outlive the
    // await.
    http::response<http::span_body<const char>> res{http::status::ok, req.version()};
    res.set(http::field::content_type, content_type);
    add_security_headers(res);
    res.keep_alive(req.keep_alive());
    // A HEAD answer carries the length GET would have, but no body. split(true) makes the
    // serializer hand out the header on its own.
    if (req.method() == http::verb::head) {
        res.content_length(body.size());
        http::response_serializer<http::span_body<const char>> sr(res);
        sr.split(true);
        auto [ec, n] = co_await http::async_write_header(stream, sr, asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }
    res.body() = boost::span<const char>(body.data(), body.size());
    res.prepare_payload();
    auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

template <class Stream, class Body>
asio::awaitable<bool> write_answer(Stream& stream, http::response<Body>& res) {
    auto [ec, n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

std::string address_text(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
}

// "/ws": the handshake's own checks, the Origin rule, one permit, then the session.
asio::awaitable<void> serve_ws(beast::tcp_stream stream, Request req, const WebState& state,
                               std::shared_ptr<const HostContext> host) {
    if (auto refused = handshake_refusal(req)) {
        auto res = plain_answer(req, *refused);
        res.keep_alive(false);
        if (*refused == http::status::upgrade_required) res.set(http::field::sec_websocket_version, "13");
        (void)co_await write_answer(stream, res);
        co_return;
    }
    if (!origin_allowed(header_view(req, http::field::origin), header_view(req, http::field::host))) {
        web_log()->warn("local WebSocket origin rejected");
        auto res = plain_answer(req, http::status::forbidden);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set("x-content-type-options", "nosniff");
        res.body() = origin_refusal_text(header_view(req, http::field::origin));
        res.prepare_payload();
        res.keep_alive(false);
        (void)co_await write_answer(stream, res);
        co_return;
    }
    // Taken before the upgrade, so a full host can still answer with a plain HTTP 503. The permit
    // stays in this coroutine's frame and goes back when serve_ws returns, whether the accept
    // failed or the session ended.
    std::optional<SessionPermit> permit = state.session_permits->try_take();
    if (!permit) {
        auto res = plain_answer(req, http::status::service_unavailable);
        res.keep_alive(false);
        (void)co_await write_answer(stream, res);
        co_return;
    }

    boost::system::error_code ec;
    // Has to be asked before the stream moves into the WebSocket. It can fail when the peer is
    // already gone, and then there is nobody to serve.
    const tcp::endpoint peer = stream.socket().remote_endpoint(ec);
    if (ec) co_return;
    stream.expires_never();
    auto ws = std::make_shared<WsStream>(std::move(stream));
    ws->read_message_max(kMaxBrowserMessage);
    // One record, one frame, one write: cut into the default 4 KiB frames, a picture took dozens of writes.
    ws->auto_fragment(false);
    ws->set_option(
        websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(http::field::server); }));
    {
        // serve_connection has already read the request, so async_accept takes it as an argument
        // and has just the answer to write. The limit ends with the block and does not cut the
        // session short.
        Deadline limit(co_await asio::this_coro::executor, Clock::now() + kRequestReadLimit, ws);
        auto [accept_ec] = co_await ws->async_accept(req, asio::as_tuple(asio::use_awaitable));
        if (accept_ec) co_return;
    }
    BrowserLink link{std::make_unique<WsIn>(ws), std::make_unique<WsOut>(ws)};
    // From here the two halves own the stream, and the socket closes once the session has dropped
    // both. A reference kept here would hold it open until the session returned.
    ws.reset();
    std::string peer_ip = address_text(peer.address());
    co_await run_local_browser_session(std::move(link), std::move(peer_ip), std::move(host));
}

asio::awaitable<void> serve_connection(tcp::socket socket, WebState state, std::shared_ptr<const HostContext> host) {
    // The host's end shuts the connection if it is still open then, and waits for this task to end.
    std::optional<OpenConnections::Entry> tracked;
    // The handle must be read before the socket moves into the stream. The entry lasts until this
    // coroutine ends, a WebSocket session included, since serve_ws is awaited from here.
    if (host->connections) tracked.emplace(host->connections, socket.native_handle());
    beast::tcp_stream stream(std::move(socket));
    // Lives outside the loop because a read may take in the start of the next request, which the
    // next pass then finds here.
    beast::flat_buffer buffer;
    for (;;) {
        Request req;
        stream.expires_after(kRequestReadLimit);
        auto [ec, n] = co_await http::async_read(stream, buffer, req, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        stream.expires_never();

        std::string_view target(req.target().data(), req.target().size());
        // "/info?x=1" becomes "/info"; without a "?", find gives npos and the whole target stays.
        target = target.substr(0, target.find('?'));
        const bool get = req.method() == http::verb::get;
        const bool head = req.method() == http::verb::head;
        bool open = false;
        if (target == "/ws") {
            if (get) {
                co_await serve_ws(std::move(stream), std::move(req), state, std::move(host));
                co_return;
            }
            auto res = plain_answer(req, http::status::method_not_allowed);
            open = co_await write_answer(stream, res);
        } else if (target == "/" && (get || head)) {
            open = co_await write_document(stream, req, "text/html; charset=utf-8", browser_page());
        } else if (target == "/info" && (get || head)) {
            const std::string body = info_json(state.computer_name);
            open = co_await write_document(stream, req, "application/json", body);
        } else if (target == "/" || target == "/info") {
            auto res = plain_answer(req, http::status::method_not_allowed);
            open = co_await write_answer(stream, res);
        } else {
            auto res = plain_answer(req, http::status::not_found);
            open = co_await write_answer(stream, res);
        }
        if (!open || !req.keep_alive()) break;
    }
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

asio::awaitable<void> run_web_server(std::string bind_host, std::string computer_name, std::uint16_t port,
                                     std::shared_ptr<const HostContext> host) {
    if (!host) host = default_host_context();
    const std::string address = bind_host + ":" + std::to_string(port);
    // The limit is read from the environment once, at the start. Connections get copies of state,
    // but the copies share one permit pool through its shared_ptr.
    WebState state{std::move(computer_name), SessionPermits::make(web_session_limit_from_env())};
    auto bound = co_await bind_listener(address);
    if (!bound) {
        const Error failed = bound.error().context("cannot open web port " + address);
        print_status_line("Local web page unavailable: " + failed.full_text());
        co_return;
    }
    tcp::acceptor listener = std::move(*bound);
    web_log()->info("web server: {}", address);
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Each connection gets its own strand: its coroutine and its Deadline timers run one at a
        // time, while different connections can run in parallel if the executor has several
        // threads.
        auto strand = asio::make_strand(executor);
        auto [ec, socket] = co_await listener.async_accept(strand, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            // Cancellation or a closed listener ends the server; other errors count as passing and
            // are retried after the pause.
            if (ec == asio::error::operation_aborted || !listener.is_open()) co_return;
            // Out of descriptors and the like: wait a moment rather than spin.
            asio::steady_timer pause(executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        // Not awaited, so a slow client does not hold up the next accept. The coroutine gets its
        // own copies of state and host and can outlive this loop.
        asio::co_spawn(strand, serve_connection(std::move(socket), state, host), asio::detached);
    }
}

}  // namespace qv::host
