/*
 * Coroutines that carry messages between a viewer's connection and the session's queues, each
 * running until its source or its destination ends. Incoming data is opened with a record cipher,
 * decoded and queued with an awaited send, so a full queue holds the reader back. Outgoing data
 * leaves through a single writer that picks one message per round and sends it over the direct
 * path while it has one, otherwise over the stream. The starter and the task wrapper spawn
 * coroutines detached, so a pump reports its end only by destroying the queue ends and the
 * one-shot sender it owns.
 */
#include "host/core/session_pumps.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/async_waits.hpp"
#include "common/e2e.hpp"
#include "common/frames.hpp"
#include "common/select.hpp"
#include "host/video/video_frames.hpp"

namespace qv::host {

namespace asio = boost::asio;
using common::Bytes;
using common::WireMsg;

asio::awaitable<void> pump_socket_in(std::shared_ptr<common::ByteStream> reader, common::RecordCipher receive,
                                     MsgSender inbound) {
    for (;;) {
        auto msg = co_await common::read_secure_message(*reader, receive, kMaxSessionMessage);
        if (!msg) co_return;
        const bool queued = co_await common::send(inbound, std::move(*msg));
        if (!queued) co_return;
    }
}

asio::awaitable<void> pump_session_out(std::shared_ptr<common::ByteStream> writer, common::RecordCipher send,
                                       OutSources src) {
    std::optional<DirectPathSender> direct;
    bool handoff_open = true;
    bool file_open = true;
    for (;;) {
        // A source passed as null is left out of the wait. Once the hand-over or file queue has
        // closed it must stay out, because a closed queue would keep waking the loop with nothing
        // to take. The other three need no such flag, since their closing ends the pump.
        auto woke = co_await common::wait_any_ready(handoff_open ? &src.handoff : nullptr, &src.control, &src.audio,
                                                    &src.video, file_open ? &src.file : nullptr);
        if (!woke) co_return;

        std::optional<WireMsg> msg;
        // Looked at before a message is taken, so a path that has just arrived already carries the
        // next one. A later hand-over replaces the sender held so far.
        if (handoff_open) {
            auto h = src.handoff.try_recv();
            if (h.status == common::QueueStatus::Item) {
                direct.emplace(std::move(*h.item));
                continue;
            }
            if (h.status == common::QueueStatus::Closed) handoff_open = false;
        }
        // At most one message is taken per round and the search restarts here after each write, so
        // a new control message waits behind no more than the write in progress. With one control,
        // one sound and two picture messages queued, they leave in that order.
        if (auto c = src.control.try_recv(); c.status == common::QueueStatus::Item) {
            msg.emplace(common::wire::Json{std::move(*c.item)});
        } else if (c.status == common::QueueStatus::Closed) {
            co_return;
        }
        if (!msg) {
            if (auto a = src.audio.try_recv(); a.status == common::QueueStatus::Item) {
                msg = std::move(a.item);
            } else if (a.status == common::QueueStatus::Closed) {
                co_return;
            }
        }
        if (!msg) {
            if (auto v = src.video.try_recv(); v.status == common::QueueStatus::Item) {
                msg = std::move(v.item);
            } else if (v.status == common::QueueStatus::Closed) {
                co_return;
            }
        }
        if (!msg && file_open) {
            if (auto f = src.file.try_recv(); f.status == common::QueueStatus::Item) {
                msg = std::move(f.item);
            } else if (f.status == common::QueueStatus::Closed) {
                file_open = false;
            }
        }
        // Nothing to send is normal here, for example when the wake-up only told of the hand-over
        // or file queue closing.
        if (!msg) continue;

        if (direct) {
            const Bytes encoded = common::encode_message(*msg);
            bool sent = false;
            // A message that encodes to nothing counts as unsent and takes the same fallback as a
            // failed send.
            if (!encoded.empty()) sent = co_await direct_path_send(*direct, encoded);
            if (sent) continue;
            // The path is given up after one failure, and only a new hand-over brings another.
            // `msg` is still whole, because only its encoded copy went to the path, so the write
            // below can send it again.
            direct.reset();
            h264_keyframe_request.store(true);
        }
        auto w = co_await common::write_secure_message(*writer, send, *msg);
        if (!w) co_return;
    }
}

asio::awaitable<void> forward_session_channel(common::QueueReceiver<common::FileChunk> events, MsgSender file_out) {
    for (;;) {
        auto next = co_await common::recv(events);
        if (next.status != common::QueueStatus::Item) co_return;
        // The next chunk is taken only after this one is accepted, so a full file channel leaves
        // the rest waiting in `events`.
        const bool queued = co_await common::send(file_out, WireMsg{std::move(*next.item)});
        if (!queued) co_return;
    }
}

// `running` is never given a value. It lives in the coroutine's frame and is destroyed with it, so
// the handle completes on every way out.
asio::awaitable<void> pump_direct_in(common::RecordCipher receive, common::QueueReceiver<Bytes> records,
                                     MsgSender direct_inbound, common::OneShotSender<bool> running) {
    for (;;) {
        auto next = co_await common::recv(records);
        if (next.status != common::QueueStatus::Item) co_return;
        auto plain = common::e2e_open(receive, *next.item);
        if (!plain) co_return;
        auto msg = common::decode_message(*plain);
        if (!msg) co_return;
        const bool queued = co_await common::send(direct_inbound, std::move(*msg));
        if (!queued) co_return;
    }
}

DirectInPumpStarter make_direct_in_starter(asio::any_io_executor executor, MsgSender direct_inbound) {
    // A std::function can be copied, so the sender sits behind a shared pointer: all copies see
    // the same optional, and a call through one uses it up for the others.
    return [executor, sender = std::make_shared<std::optional<MsgSender>>(std::move(direct_inbound))](
               common::QueueReceiver<Bytes> records, common::RecordCipher receive) -> InboundPumpDone {
        auto [running, done] = common::make_oneshot<bool>();
        // Returning here destroys `running`, which is what makes the handle of a repeated call
        // complete at once.
        if (!*sender) return std::move(done);
        MsgSender tx = std::move(**sender);
        sender->reset();
        asio::co_spawn(executor,
                       pump_direct_in(std::move(receive), std::move(records), std::move(tx), std::move(running)),
                       asio::detached);
        return std::move(done);
    };
}

// `keep` takes the signal and the body as parameters instead of captures. Parameters move into the
// coroutine's frame, while captures would stay in the lambda object, which is gone when the
// constructor returns.
PumpTask::PumpTask(asio::any_io_executor executor, asio::awaitable<void> body)
    : signal_(std::make_shared<asio::cancellation_signal>()) {
    // The task keeps the signal alive for as long as it runs.
    auto keep = [](std::shared_ptr<asio::cancellation_signal>, asio::awaitable<void> b) -> asio::awaitable<void> {
        co_await std::move(b);
    };
    asio::co_spawn(executor, keep(signal_, std::move(body)),
                   asio::bind_cancellation_slot(signal_->slot(), asio::detached));
}

// Terminal is the cancellation type a spawned coroutine reacts to by default. The signal does no
// locking of its own, so emit it where the task cannot be running at the same moment.
void PumpTask::abort() { signal_->emit(asio::cancellation_type::terminal); }

}  // namespace qv::host
