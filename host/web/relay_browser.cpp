/*
 * Carries a browser session over a relay's byte stream by cutting the stream into frames: a kind
 * byte, a four-byte big-endian size and the body. RelayIn and RelayOut wrap the two halves of the
 * connection as a BrowserLink, and run_relay_browser_session hands that link to the secure
 * handshake together with a cleaned peer text and a lock-out key. Reading depends on position, so
 * each body must be read or skipped in full before the next head. After a failed or abandoned read
 * the stream cannot be picked up again.
 */
#include "host/web/relay_browser.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>

#include "common/frames.hpp"
#include "common/text.hpp"
#include "common/async_waits.hpp"

namespace qv::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Bytes;
using common::Error;
using common::Expected;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint8_t kRecordFrame = 0;
constexpr std::uint8_t kTextFrame = 1;
// Checked as soon as a head is read, before read_body allocates, so a peer's size field cannot ask
// for more memory than this.
constexpr std::uint32_t kMaxRelayFrame = 24'000'000;

asio::awaitable<bool> read_exact(common::ByteStream& in, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        auto r = co_await in.read_some(out.subspan(got));
        // An error and an end of stream count alike, and bytes already read are lost to the
        // caller. An empty span succeeds without touching the stream.
        if (r.ec || r.bytes == 0) co_return false;
        got += r.bytes;
    }
    co_return true;
}

struct FrameHead {
    std::uint8_t kind = 0;
    std::uint32_t size = 0;
};

asio::awaitable<std::optional<FrameHead>> read_head(common::ByteStream& in) {
    std::array<std::uint8_t, 5> head{};
    if (!co_await read_exact(in, head)) co_return std::nullopt;
    // The bytes 1, 0, 0, 1, 0 give kind 1 and size 256. Each byte is widened before its shift, so
    // the top one cannot run into a sign bit.
    const std::uint32_t size = (std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) |
                               (std::uint32_t{head[3]} << 8) | std::uint32_t{head[4]};
    if (size > kMaxRelayFrame) co_return std::nullopt;
    co_return FrameHead{head[0], size};
}

// Reads past a body without keeping it.
asio::awaitable<bool> skip_body(common::ByteStream& in, std::uint32_t size) {
    std::array<std::uint8_t, 16384> scratch{};
    std::uint32_t left = size;
    while (left > 0) {
        // A body of 40,000 bytes is read as 16,384, 16,384 and 7,232, so the memory used does not
        // grow with the frame.
        const std::size_t n = std::min<std::size_t>(left, scratch.size());
        if (!co_await read_exact(in, std::span<std::uint8_t>(scratch.data(), n))) co_return false;
        left -= static_cast<std::uint32_t>(n);
    }
    co_return true;
}

asio::awaitable<std::optional<Bytes>> read_body(common::ByteStream& in, std::uint32_t size) {
    // The whole size is allocated before the first byte arrives, so it must come from read_head,
    // which bounds it. Size zero gives an empty body, not none.
    Bytes body(size);
    if (!co_await read_exact(in, body)) co_return std::nullopt;
    co_return body;
}

asio::awaitable<std::optional<std::string>> next_relay_text(common::ByteStream& in) {
    for (;;) {
        auto head = co_await read_head(in);
        if (!head) co_return std::nullopt;
        // Records and unknown kinds are passed over during the handshake. The loop has no limit of
        // its own on how many; recv_relay_text_timeout ends it at the deadline.
        if (head->kind != kTextFrame) {
            if (!co_await skip_body(in, head->size)) co_return std::nullopt;
            continue;
        }
        // The handshake limit is far below the general frame limit and is tested before the body
        // is allocated.
        if (head->size > kMaxHandshakeText) co_return std::nullopt;
        auto body = co_await read_body(in, head->size);
        if (!body || !common::is_valid_utf8(*body)) co_return std::nullopt;
        co_return std::string(body->begin(), body->end());
    }
}

class RelayIn final : public BrowserLinkIn {
public:
    explicit RelayIn(std::unique_ptr<common::ByteStream> in) : in_(std::move(in)) {}

    asio::awaitable<std::optional<BrowserMessage>> next() override {
        for (;;) {
            auto head = co_await read_head(*in_);
            if (!head) co_return std::nullopt;
            // Unknown kinds are skipped rather than ending the link, but their bodies must still
            // be consumed, or the next head would be read from the middle of one.
            if (head->kind != kRecordFrame && head->kind != kTextFrame) {
                if (!co_await skip_body(*in_, head->size)) co_return std::nullopt;
                continue;
            }
            auto body = co_await read_body(*in_, head->size);
            if (!body) co_return std::nullopt;
            // Text is not checked for UTF-8 here, unlike during the handshake, so that is left to
            // whoever takes the message.
            co_return BrowserMessage{head->kind == kTextFrame, std::move(*body)};
        }
    }
    asio::awaitable<std::optional<std::string>> next_handshake_text(Clock::time_point deadline) override {
        co_return co_await recv_relay_text_timeout(*in_, deadline);
    }

private:
    std::unique_ptr<common::ByteStream> in_;
};

class RelayOut final : public BrowserLinkOut {
public:
    explicit RelayOut(std::unique_ptr<common::ByteStream> out) : out_(std::move(out)) {}

    asio::awaitable<Expected<void>> send_text(std::string_view text) override {
        // The pointer is null once close has run, so a late send gets an error instead of a null
        // dereference.
        if (!out_) co_return Error("connection closed");
        co_return co_await send_relay_text(*out_, text);
    }
    asio::awaitable<Expected<void>> send_binary(std::span<const std::uint8_t> bytes) override {
        if (!out_) co_return Error("connection closed");
        co_return co_await common::write_kmsg(*out_, kRecordFrame, bytes);
    }
    // Dropping the writing half ends the sending direction of the stream.
    asio::awaitable<void> close() override {
        // No send may be under way at this point, as it would still hold a reference to the stream
        // destroyed here.
        out_.reset();
        co_return;
    }

private:
    std::unique_ptr<common::ByteStream> out_;
};

}  // namespace

std::string clean_relay_peer_text(std::string_view raw) {
    // Control characters go first, so they do not use up any of the 64 characters kept.
    return common::first_chars(common::strip_control_chars(raw), 64);
}

// Drops the port, so that further connections from one address share a lock-out key although their
// ports differ.
std::string relay_lockout_source(std::string_view peer_text) {
    std::string_view host = peer_text;
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        // "[::1]:443" becomes "::1". Without a closing bracket the text stays whole, fails to
        // parse below and is used as it stands.
        if (close != std::string_view::npos) host = host.substr(1, close - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        host = host.substr(0, host.find(':'));
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::string(peer_text);
    // Printing the parsed address gives one key for different spellings: "0:0:0:0:0:0:0:1" also
    // becomes "::1".
    return address.to_string();
}

asio::awaitable<Expected<void>> send_relay_text(common::ByteStream& out, std::string_view text) {
    co_return co_await common::write_kmsg(out, kTextFrame, common::as_bytes(text));
}

asio::awaitable<std::optional<std::string>> recv_relay_text_timeout(common::ByteStream& in,
                                                                    Clock::time_point deadline) {
    // Whichever finishes first cancels the other. A read cancelled by the deadline may have taken
    // part of a frame, so the stream must not be read again after a time-out.
    auto outcome = co_await (next_relay_text(in) || common::sleep_until(deadline));
    if (outcome.index() != 0) co_return std::nullopt;
    // The result is itself optional, so an end of stream or a refused text also reaches the caller
    // as none.
    co_return std::move(std::get<0>(outcome));
}

BrowserLink relay_browser_link(ConnectionHalves stream) {
    return BrowserLink{std::make_unique<RelayIn>(std::move(stream.reader)),
                       std::make_unique<RelayOut>(std::move(stream.writer))};
}

asio::awaitable<void> run_relay_browser_session(ConnectionHalves stream, std::string peer_text, bool jpeg,
                                                std::shared_ptr<const HostContext> host, BrowserTimers timers) {
    const std::string peer = clean_relay_peer_text(peer_text);
    // The lock-out key is taken from the peer text without the suffix, which would keep the
    // address from parsing.
    BrowserPeer who{peer + " (via internet)", relay_lockout_source(peer), jpeg};
    BrowserLink link = relay_browser_link(std::move(stream));
    co_await run_secure_browser_session(std::move(link), std::move(who), std::move(host), timers);
}

}  // namespace qv::host
