/*
 * Reaches the relay over TLS, gets paired with the computer there and hands the same connection to
 * the viewer session. connect_via_relay awaits pair, which yields a stream, an error or nothing,
 * and then wraps the stream in two halves for run_viewer_session. Without a given fingerprint,
 * pair first tries the public roots; if that fails, it fetches the server's fingerprint, lets
 * ask_for_trust put the question to the user and connects again with the confirmed one as the pin.
 * Connecting and waiting for the relay's messages race against the stop receiver, and progress
 * goes into the shared state.
 */
#include "app/net/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_waits.hpp"
#include "common/config.hpp"
#include "common/frames.hpp"

namespace qv::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Error;
using common::Expected;

namespace {

// One half of the relay connection; both halves share the TLS stream, which one thread drives.
class SharedHalf final : public common::ByteStream {
public:
    explicit SharedHalf(std::shared_ptr<common::TlsStream> stream) : stream_(std::move(stream)) {}
    asio::awaitable<common::IoResult> read_some(std::span<std::uint8_t> buffer) override {
        return stream_->read_some(buffer);
    }
    asio::awaitable<common::IoResult> write_some(std::span<const asio::const_buffer> buffers) override {
        return stream_->write_some(buffers);
    }

private:
    // Each half holds a share, so the stream lives until both the reading and the writing side are
    // gone.
    std::shared_ptr<common::TlsStream> stream_;
};

// Carries no result: in a race the caller learns of the stop from which side finished first.
asio::awaitable<void> wait_for_stop(StopReceiver& stop) {
    common::WatchEnd<std::uint64_t> end(stop);
    (void)co_await common::wait_ready(end);
}

// Checks without suspending, for a caller that has to tell a stop from an ordinary timer tick.
bool stop_requested(StopReceiver& stop) {
    common::WatchEnd<std::uint64_t> end(stop);
    return end.ready();
}

enum class Trust { Yes, No };

// Polls the shared state for the answer, by default in 600 steps of 200 ms, so a question nobody
// answers ends after about 120 seconds. No answer counts as No.
asio::awaitable<Trust> ask_for_trust(ViewerShared& shared, StopReceiver& stop, const std::string& relay,
                                     const std::string& fingerprint, const RelayOptions& options) {
    {
        // The block releases the lock before the first co_await; held through the wait, it would
        // keep the answer from being stored. The old answer is cleared together with the new
        // question, so an earlier one cannot confirm this fingerprint.
        auto s = shared.lock();
        s->status_text = "Waiting for you to confirm the server fingerprint...";
        s->trust_question = TrustQuestion{relay, fingerprint};
        s->trust_answer = TrustAnswer::None;
    }
    TrustAnswer answer = TrustAnswer::None;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int step = 0; step < options.trust_steps && answer == TrustAnswer::None; ++step) {
        timer.expires_after(options.trust_step);
        // as_tuple turns a cancelled timer into a value instead of an exception when the stop wins
        // the race.
        auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto stopped = wait_for_stop(stop);
        (void)co_await (std::move(tick) || std::move(stopped));
        if (stop_requested(stop)) break;
        answer = shared.lock()->trust_answer;
    }
    // The loop's exits all lead here, so the question does not stay up once it is settled.
    auto s = shared.lock();
    s->trust_question.reset();
    s->trust_answer = TrustAnswer::None;
    co_return answer == TrustAnswer::Trust ? Trust::Yes : Trust::No;
}

// The relay connection up to `Paired`; none when the user stopped the session on the way.
asio::awaitable<std::optional<Expected<common::TlsStream>>> pair(std::optional<std::string> expected,
                                                                 const std::string& relay, const std::string& id,
                                                                 ViewerShared& shared, StopReceiver& stop,
                                                                 const RelayOptions& options) {
    shared.lock()->status_text = "Connecting to the server (" + relay + ")...";
    const std::string server_name = relay_server_name(relay);
    std::optional<common::TlsStream> stream;
    if (!expected) {
        auto rooted = common::tls_connect(std::nullopt, relay, server_name, options.tls);
        auto stopped = wait_for_stop(stop);
        auto raced = co_await (std::move(rooted) || std::move(stopped));
        // Index 1 is the side that waits for the stop; the operator has cancelled the connection
        // attempt by then.
        if (raced.index() == 1) co_return std::nullopt;
        auto verified = std::get<0>(std::move(raced));
        if (verified) {
            stream.emplace(std::move(*verified));
        } else {
            // Whatever the failure was, the probe comes next; if the server cannot be reached at
            // all, the probe fails too and no question is asked.
            auto probe = common::fetch_server_fingerprint(relay, server_name, options.tls);
            auto stopped_probe = wait_for_stop(stop);
            auto probed = co_await (std::move(probe) || std::move(stopped_probe));
            if (probed.index() == 1) co_return std::nullopt;
            auto fingerprint = std::get<0>(std::move(probed));
            if (!fingerprint) co_return Expected<common::TlsStream>(Error("cannot connect securely to the server"));
            const Trust trust = co_await ask_for_trust(shared, stop, relay, *fingerprint, options);
            if (trust == Trust::No) {
                shared.lock()->status_text = "The server was not trusted";
                co_return Expected<common::TlsStream>(Error("server not trusted"));
            }
            // Starts from the configuration in effect, so that only the server and its fingerprint
            // change. The outcome of saving is ignored, as this connection takes its pin from the
            // variable set below.
            common::RvConfig config = common::effective_relay_config();
            config.server = relay;
            config.fp = *fingerprint;
            (void)common::save_relay_config(config);
            // Makes the next block connect with the fingerprint the user has just confirmed, so a
            // server that shows another certificate by then fails the pin.
            expected = *fingerprint;
        }
    }
    // Still empty when the caller gave a fingerprint or the user has just confirmed one; a
    // connection verified by the public roots is kept as it is.
    if (!stream) {
        auto pinned = common::tls_connect(expected, relay, server_name, options.tls);
        auto stopped = wait_for_stop(stop);
        auto raced = co_await (std::move(pinned) || std::move(stopped));
        if (raced.index() == 1) co_return std::nullopt;
        auto connected = std::get<0>(std::move(raced));
        if (!connected) co_return Expected<common::TlsStream>(std::move(connected).error());
        stream.emplace(std::move(*connected));
    }

    const common::RvMsg hello{common::rv::Hello{id, std::string("qv-e2e")}};
    auto sent = co_await common::write_rv_msg(*stream, hello);
    if (!sent) co_return Expected<common::TlsStream>(std::move(sent).error());
    // Waiting may come repeatedly and only changes the status; message kinds not named here are
    // passed over. The loop ends with Rejected, Paired, a read error or a stop.
    for (;;) {
        auto reading = common::read_rv_msg(*stream);
        auto stopped = wait_for_stop(stop);
        auto raced = co_await (std::move(reading) || std::move(stopped));
        if (raced.index() == 1) co_return std::nullopt;
        auto msg = std::get<0>(std::move(raced));
        if (!msg) co_return Expected<common::TlsStream>(std::move(msg).error());
        if (std::holds_alternative<common::rv::Waiting>(*msg)) {
            shared.lock()->status_text = "Waiting for the remote computer to accept...";
        } else if (auto* rejected = std::get_if<common::rv::Rejected>(&*msg)) {
            const std::string reason = rejected->reason;
            {
                // One lock covers both fields, so no reader sees the session finished with the
                // status of an earlier step.
                auto s = shared.lock();
                s->status_text = "Rejected: " + reason;
                s->finished = true;
            }
            co_return Expected<common::TlsStream>(Error("rejected: " + reason));
        } else if (std::holds_alternative<common::rv::Paired>(*msg)) {
            // Nothing is read here after Paired: the bytes that follow belong to the session.
            co_return Expected<common::TlsStream>(std::move(*stream));
        }
    }
}

}  // namespace

std::string relay_server_name(std::string_view address) {
    std::string_view host = address;
    // The last ':' splits off the port, since an IPv6 address has colons of its own: "[::1]:443"
    // becomes "[::1]" and then "::1". Without a colon the whole address is the name.
    const std::size_t colon = address.rfind(':');
    if (colon != std::string_view::npos) host = address.substr(0, colon);
    std::string out(host);
    while (!out.empty() && out.front() == '[') out.erase(out.begin());
    while (!out.empty() && out.back() == ']') out.pop_back();
    return out;
}

asio::awaitable<Expected<void>> connect_via_relay(std::optional<std::string> expected_fingerprint,
                                                  std::string relay_address, std::string computer_id,
                                                  std::string password, ViewerSharedPtr shared,
                                                  OutgoingReceiver outgoing, StopReceiver stop,
                                                  asio::thread_pool& blocking, RelayOptions options) {
    auto paired = co_await pair(std::move(expected_fingerprint), relay_address, computer_id, *shared, stop, options);
    // The outer optional is tested first: empty means stopped, while an error sits one level
    // deeper.
    if (!paired) co_return Expected<void>{};
    if (!*paired) co_return std::move(*paired).error();
    auto stream = std::make_shared<common::TlsStream>(std::move(**paired));
    // The stop receiver is moved only now, because pair used it by reference until its end.
    ViewerConnection c{std::make_unique<SharedHalf>(stream),
                       std::make_unique<SharedHalf>(stream),
                       std::move(password),
                       std::move(stop),
                       shared,
                       std::move(outgoing)};
    co_return co_await run_viewer_session(std::move(c), blocking, options.session);
}

}  // namespace qv::app
