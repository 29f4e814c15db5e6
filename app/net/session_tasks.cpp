/*
 * Carries the messages of a running viewer session: one coroutine sends, one reads the stream and
 * one reads the direct path, each with a cipher of its own and with queues towards the rest of the
 * program. The writer starts on the stream, moves to a direct path when the switch_over queue
 * delivers one, and falls back to the stream when a direct send fails. A stream read error is
 * passed on as the reader's last item, whereas the end of the direct path only clears
 * direct_active in the shared state.
 */
#include "app/net/session_tasks.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "common/async_waits.hpp"
#include "common/frames.hpp"
#include "common/select.hpp"
#include "common/strict_json.hpp"

namespace qv::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

common::WireMsg make_ping_message(Clock::time_point session_start, Clock::time_point now) {
    std::uint64_t ms = 0;
    // A time before the start leaves ms at 0; converted to unsigned, the negative difference would
    // become a huge number. Fractions are cut off: 1500.9 ms after the start gives
    // {"t":"ping","ts":1500}.
    if (now > session_start) {
        ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now - session_start).count());
    }
    return common::WireMsg{common::wire::Json{R"({"t":"ping","ts":)" + std::to_string(ms) + "}"}};
}

namespace {

// A repeating tick on the grid start + k × period; every missed tick is delivered, one at a time.
struct Ticker {
    Clock::time_point next;
    Clock::duration period;
    bool due(Clock::time_point now) const { return now >= next; }
    // Adds to the planned time, not to the current one, which keeps the grid. With a period of 100
    // ms and a writer held up until 350 ms, the ticks for 0, 100, 200 and 300 go out one after
    // another and next is 400.
    void take() { next += period; }
};

// Reduces the result to success or failure; the writer ends on failure and does not report the
// error.
asio::awaitable<bool> stream_write(common::ByteStream& out, common::RecordCipher& send, const common::WireMsg& msg) {
    auto wrote = co_await common::write_secure_message(out, send, msg);
    co_return wrote.has_value();
}

}  // namespace

asio::awaitable<void> run_session_writer(std::unique_ptr<common::ByteStream> out, common::RecordCipher send,
                                         Clock::time_point session_start, WriterQueues q, WriterPeriods periods) {
    const Clock::time_point start = Clock::now();
    // Both tickers begin at the start time itself, so a ping of each kind is due as soon as the
    // queues are empty.
    Ticker fast{start, periods.fast};
    Ticker slow{start, periods.slow};
    std::optional<DirectSender> direct;
    bool switch_open = true;
    asio::steady_timer timer(co_await asio::this_coro::executor);

    // Sends over the direct path while one is held; on the stream otherwise and after a failed direct send.
    auto send_msg = [&](const common::WireMsg& msg) -> asio::awaitable<bool> {
        if (direct) {
            const common::Bytes encoded = common::encode_message(msg);
            bool sent = false;
            if (!encoded.empty()) sent = co_await host::direct_path_send(*direct, encoded);
            if (sent) co_return true;
            // Gives up the direct path after one failure, an empty encoding included. The same
            // message then goes out on the stream, and a later item in switch_over can bring a new
            // path.
            direct.reset();
        }
        co_return co_await stream_write(*out, send, msg);
    };

    // Each pass handles at most one item and then starts again from the top, which makes the order
    // a priority: path switch, control, outgoing, acks, fast ping, slow ping. Pings therefore wait
    // while a queue still has items.
    for (;;) {
        if (switch_open) {
            auto got = q.switch_over.try_recv();
            if (got.status == common::QueueStatus::Item) {
                direct.emplace(std::move(*got.item));
                continue;
            }
            // Unlike the other three queues, this one may close without ending the writer; it is
            // just no longer polled.
            if (got.status == common::QueueStatus::Closed) switch_open = false;
        }
        auto control = q.control.try_recv();
        if (control.status == common::QueueStatus::Closed) co_return;
        if (control.status == common::QueueStatus::Item) {
            const bool ok = co_await send_msg(*control.item);
            if (!ok) co_return;
            continue;
        }
        auto outgoing = q.outgoing.try_recv();
        if (outgoing.status == common::QueueStatus::Closed) co_return;
        if (outgoing.status == common::QueueStatus::Item) {
            const bool ok = co_await send_msg(*outgoing.item);
            if (!ok) co_return;
            continue;
        }
        auto ack = q.acks.try_recv();
        if (ack.status == common::QueueStatus::Closed) co_return;
        if (ack.status == common::QueueStatus::Item) {
            const common::WireMsg ack_msg{common::wire::Ack{*ack.item}};
            const bool ok = co_await send_msg(ack_msg);
            if (!ok) co_return;
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (fast.due(now)) {
            fast.take();
            const common::WireMsg ping = make_ping_message(session_start);
            const bool ok = co_await send_msg(ping);
            if (!ok) co_return;
            continue;
        }
        if (slow.due(now)) {
            slow.take();
            const common::WireMsg ping = make_ping_message(session_start);
            // Goes to the stream even while a direct path is held, unlike the fast ping, so the
            // stream keeps carrying traffic.
            const bool ok = co_await stream_write(*out, send, ping);
            if (!ok) co_return;
            continue;
        }
        // Sleeps until the earlier of the two ticks unless a queue wakes it first. Which side won
        // does not matter, since the next pass polls everything again.
        timer.expires_at(std::min(fast.next, slow.next));
        std::vector<common::ReadySource*> sources{switch_open ? &q.switch_over : nullptr, &q.control, &q.outgoing,
                                                  &q.acks};
        auto ready = common::wait_any_ready(std::move(sources));
        auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)co_await (std::move(ready) || std::move(tick));
        const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;  // aborted: the session is ending
    }
}

asio::awaitable<void> run_session_reader(std::unique_ptr<common::ByteStream> in, common::RecordCipher receive,
                                         common::QueueSender<InboundItem> inbound) {
    for (;;) {
        auto msg = co_await common::read_secure_message(*in, receive, kSessionMessageLimit);
        // Noted before the message is moved out, because the loop still needs it after the item is
        // queued.
        const bool failed = !msg;
        InboundItem item = failed ? InboundItem(InboundError{msg.error().text()}) : InboundItem(std::move(*msg));
        // The next message is read only once this one is queued. A false result means that nobody
        // receives any more, which ends the reader as well.
        const bool queued = co_await common::send(inbound, std::move(item));
        if (!queued || failed) co_return;
    }
}

// Opens and decodes the records in the order they arrive. A record that fails either step ends
// this reader without an error item, so the stream's reader is not affected.
asio::awaitable<void> run_direct_path_reader(common::RecordCipher receive, common::QueueReceiver<common::Bytes> records,
                                             common::QueueSender<common::WireMsg> inbound, ViewerSharedPtr shared) {
    for (;;) {
        auto got = co_await common::recv(records);
        if (got.status != common::QueueStatus::Item) break;
        auto plain = common::e2e_open(receive, *got.item);
        if (!plain) break;
        auto msg = common::decode_message(*plain);
        if (!msg) break;
        const bool queued = co_await common::send(inbound, std::move(*msg));
        if (!queued) break;
    }
    // The loop is left by break, not by co_return, so that its exits all clear the flag.
    shared->lock()->direct_active = false;
}

}  // namespace qv::app
