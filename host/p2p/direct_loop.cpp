/*
 * Drives one WebRTC data channel in a single coroutine that writes, drains engine events, and then
 * sleeps until something is ready. When the channel opens, it makes two bounded queues and hands
 * their far ends over through a one-shot. From then on a record goes from the outgoing queue
 * through split_record() and the fragment list to the engine, and received fragments go through
 * the Reassembler to the inbound queue. The remote answer, when one is awaited, is applied on a
 * blocking pool. direct_path_send() is the callers' side of the outgoing queue.
 */
#include "host/p2p/direct_loop.hpp"

#include <deque>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_waits.hpp"
#include "common/blocking.hpp"
#include "common/select.hpp"
#include "common/logging.hpp"
#include "host/lib/runtime.hpp"
#include "host/p2p/fragments.hpp"

namespace qv::host {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Bytes;
using common::Error;
using platform::SdpOutcome;
using platform::WebRtcEvent;
using platform::WebRtcWrite;

// Upper bound for one wait. The open limit and receiver_gone() are not among the awaited sources,
// so a quiet loop notices them only on its next turn: a 10 s limit takes effect by about 10.5 s.
constexpr auto kLongestSleep = std::chrono::milliseconds(500);

asio::awaitable<std::optional<Error>> apply_answer(std::shared_ptr<platform::WebRtcEngine> engine, std::string sdp,
                                                   const DirectLoopOptions& options) {
    // The job shares ownership of the engine and owns the text, so both outlive its run on the
    // pool thread.
    auto accept = [engine, sdp = std::move(sdp)] { return engine->accept_answer(sdp); };
    asio::thread_pool& pool = options.blocking ? *options.blocking : blocking_pool();
    common::Expected<SdpOutcome> outcome = co_await common::run_blocking(pool, std::move(accept));
    if (!outcome) co_return Error("answer not accepted", std::move(outcome).error());
    switch (outcome->status) {
    case SdpOutcome::Status::Done:
        co_return std::nullopt;
    case SdpOutcome::Status::Unparsable:
        co_return Error("invalid answer", Error(outcome->detail));
    case SdpOutcome::Status::Refused:
        break;
    }
    co_return Error("answer not accepted", Error(outcome->detail));
}

// The loop's body; gives the error that ended it, or none for a normal end.
asio::awaitable<std::optional<Error>> drive(std::shared_ptr<platform::WebRtcEngine> engine,
                                            common::OneShotSender<DirectPathOpened>& opened,
                                            std::optional<common::OneShotReceiver<std::string>>& answer,
                                            const DirectLoopOptions& options) {
    const auto start = options.now();
    bool connected = false;
    // Holds what is left of one record at most, since the next record is taken only when this is
    // empty.
    std::deque<Bytes> fragments;
    Reassembler joiner;
    std::optional<common::QueueReceiver<Bytes>> outgoing;
    std::optional<common::QueueSender<Bytes>> inbound;

    for (;;) {
        // Writing: as many fragments as the channel takes.
        while (connected && !fragments.empty()) {
            if (!engine->channel_open()) co_return std::nullopt;
            const WebRtcWrite written = engine->write(fragments.front());
            if (written == WebRtcWrite::Error) co_return Error("data channel write failed");
            // The refused fragment stays at the front and is offered again next turn; it is popped
            // only once accepted, so none is lost or reordered.
            if (written == WebRtcWrite::NotAccepted) break;
            fragments.pop_front();
        }

        // Events: what the engine has to tell.
        while (std::optional<WebRtcEvent> event = engine->poll_event()) {
            switch (event->kind) {
            case WebRtcEvent::Kind::IceDisconnected:
            case WebRtcEvent::Kind::Closed:
                co_return std::nullopt;
            case WebRtcEvent::Kind::Error:
                co_return Error(event->error);
            case WebRtcEvent::Kind::Open: {
                // The offering side opens one channel; another one opening later changes nothing.
                if (connected) break;
                connected = true;
                auto [records_tx, records_rx] = common::make_bounded_queue<Bytes>(kDirectOutgoingCapacity);
                auto [inbound_tx, inbound_rx] = common::make_bounded_queue<Bytes>(kDirectInboundCapacity);
                outgoing.emplace(std::move(records_rx));
                inbound.emplace(std::move(inbound_tx));
                // A failed hand-over means that nobody will use the queues, which is a normal end
                // and not an error.
                if (!opened.send(DirectPathOpened{std::move(records_tx), std::move(inbound_rx)})) {
                    co_return std::nullopt;
                }
                break;
            }
            case WebRtcEvent::Kind::Message: {
                auto joined = joiner.add(event->data);
                if (!joined) co_return std::move(joined).error();
                // An empty result means that the record still lacks fragments. A record completed
                // before the channel opened has no queue to go to and is dropped.
                if (!*joined || !inbound) break;
                // The whole loop waits here, writes included, until the send completes.
                const bool queued = co_await common::send(*inbound, std::move(**joined));
                if (!queued) co_return std::nullopt;
                break;
            }
            case WebRtcEvent::Kind::Writable:
                break;
            }
        }

        // Nobody waits for the path any more (the session ended, or gave the attempt up): it ends at once.
        if (!connected && opened.receiver_gone()) co_return std::nullopt;
        // The open limit, and whether records are taken this turn.
        if (!connected && options.now() - start > options.open_limit) {
            co_return Error("no direct path within " + std::to_string(options.open_limit.count()) + " s");
        }
        // While fragments remain or the engine's buffer has reached the limit, records stay in
        // their bounded queue instead of piling up here.
        const bool take = connected && outgoing && fragments.empty() && engine->channel_open() &&
                          engine->buffered_amount() < kDirectIntakeLimit;

        // Waiting: the first of an engine event, a record to send, the answer, the sleep.
        common::ReadySource* records_source = take ? &*outgoing : nullptr;
        common::ReadySource* answer_source = answer ? &*answer : nullptr;
        auto any = common::wait_any_ready(&engine->events(), records_source, answer_source);
        auto nap = common::sleep_for(kLongestSleep);
        (void)co_await (std::move(any) || std::move(nap));

        if (take) {
            auto record = outgoing->try_recv();
            // The wake may have come from another source, so an empty queue is normal here; a
            // closed one ends the path.
            if (record.status == common::QueueStatus::Closed) co_return std::nullopt;
            if (record.status == common::QueueStatus::Item) {
                for (Bytes& fragment : split_record(*record.item)) fragments.push_back(std::move(fragment));
            }
        }
        if (answer) {
            auto text = answer->try_recv();
            if (text.status == common::OneShotStatus::Value) {
                answer.reset();
                auto refused = co_await apply_answer(engine, std::move(*text.value), options);
                if (refused) co_return std::move(*refused);
            } else if (text.status == common::OneShotStatus::Closed) {
                // No answer will come. Resetting removes the closed source from later waits, and
                // the loop runs on until another condition ends it.
                answer.reset();
            }
        }
    }
}

}  // namespace

// Seals before queueing, so the loop carries only sealed bytes. False covers a failed seal as well
// as a failed send. The coroutine starts when awaited, so the sender and the plaintext must stay
// valid until it completes.
asio::awaitable<bool> direct_path_send(DirectPathSender& sender, std::span<const std::uint8_t> plaintext) {
    auto sealed = common::e2e_seal(sender.send_cipher, plaintext);
    if (!sealed) co_return false;
    co_return co_await common::send(sender.records, std::move(*sealed));
}

asio::awaitable<void> run_direct_path_loop(std::shared_ptr<platform::WebRtcEngine> engine,
                                           common::OneShotSender<DirectPathOpened> opened,
                                           std::optional<common::OneShotReceiver<std::string>> answer,
                                           DirectLoopOptions options) {
    // drive() works on references to this frame's parameters, which live until it returns. Its
    // error goes to the debug log and not to the caller.
    std::optional<Error> ended = co_await drive(engine, opened, answer, options);
    auto log = common::component_logger("quorvane_host::p2p");
    if (ended) {
        log->debug("direct path ended: {}", ended->full_text());
    } else {
        log->debug("direct path closed");
    }
}

}  // namespace qv::host
