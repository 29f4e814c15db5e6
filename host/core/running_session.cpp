/*
 * Drives one viewer's session in a single coroutine that waits on three things at once: the
 * session's own queues, the session core and a periodic tick. The waits themselves take nothing;
 * once one has won, the loop fetches with non-blocking calls, so a wait that lost the race has
 * lost no data. Pictures pass the send window and then the outlet, core events go straight to the
 * outlet, and incoming messages go to route_viewer_message, whose acknowledgements make room in
 * that same window. The tick checks for silence and revives a stalled window.
 */
#include "host/core/running_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/async_waits.hpp"
#include "common/select.hpp"
#include "host/core/dispatch.hpp"
#include "host/core/session_loop.hpp"
#include "host/core/session_uploads.hpp"
#include "host/input/input.hpp"
#include "common/logging.hpp"

namespace qv::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Error;
using common::Expected;
using common::WireMsg;

void route_viewer_message(HostSession& session, WireMsg msg, const std::string& label) {
    if (auto* input = std::get_if<common::InputEvent>(&msg)) {
        apply_input(session, std::move(*input));
    } else if (auto* chunk = std::get_if<common::FileChunk>(&msg)) {
        receive_file_chunk(session, std::move(*chunk));
    } else if (auto* ack = std::get_if<common::wire::Ack>(&msg)) {
        ack_frames(session.window, ack->seq);
    } else if (auto* audio = std::get_if<common::wire::AudioOn>(&msg)) {
        set_audio(session, audio->on, false);
    } else if (auto* json = std::get_if<common::wire::Json>(&msg)) {
        auto r = dispatch_viewer_message(session, json->text);
        // A message that fails costs a debug line only; the session goes on.
        if (!r)
            common::component_logger("quorvane_host::server")
                ->debug("{}: message error: {}", label, r.error().full_text());
    }
}

asio::awaitable<Expected<void>> run_session_loop(HostSession& session, std::optional<FrameReceiver>& frames,
                                                 SessionInbound& in, SessionOutlet& outlet, const std::string& label,
                                                 SessionLoopTimers timers) {
    auto last_packet_at = std::chrono::steady_clock::now();
    auto next_tick = last_packet_at;
    // Cleared once the direct queue closes. From then on the wait gets null in its place and the
    // loop stops reading it, while the session continues over `inbound`.
    bool direct_open = true;

    for (;;) {
        auto own = common::wait_any_ready(frames ? &*frames : nullptr, &in.inbound,
                                          direct_open ? &in.direct_inbound : nullptr);
        auto core = wait_session_core(session);
        auto ticking = common::sleep_until(next_tick);
        // The index follows the operand order: 0 for the session's queues, 1 for the core, 2 for
        // the tick. The first to finish cancels the other two.
        auto fired = co_await (std::move(own) || std::move(core) || std::move(ticking));

        if (fired.index() == 2) {
            // Counts on from the previous deadline, not from now, and other wake-ups leave it
            // alone, so steady traffic cannot push the tick back. With the default tick the
            // deadlines are 0, 1, 2 s and so on after the start.
            next_tick += timers.tick;
            if (silent_too_long(std::chrono::steady_clock::now() - last_packet_at, timers.silence_limit)) {
                co_return Error("no packets for " + std::to_string(kViewerSilenceLimit.count()) +
                                " s; connection lost");
            }
            // Both are called without a check because each returns at once for the other kind of
            // viewer.
            resume_after_stall(session.window);
            ask_again_while_stalled(session.window);
            continue;
        }
        if (fired.index() == 1) {
            std::optional<CoreEvent> taken = take_session_event(session);
            if (!taken) continue;
            CoreEvent& event = *taken;
            if (auto* sound = std::get_if<core_event::SoundPacket>(&event)) {
                outlet.offer_sound(*sound->packet);
            } else if (auto* text = std::get_if<core_event::SendText>(&event)) {
                outlet.offer_text(std::move(text->text));
            } else if (std::holds_alternative<core_event::EndSession>(event)) {
                session.registration.said_bye = true;
                co_await outlet.send_end_notice(host_shutting_down());
                co_await common::sleep_for(timers.end_notice_grace);
                co_return Expected<void>{};
            }
            continue;
        }

        // One of the session's own sources is ready; take from each that has something.
        if (frames) {
            auto f = frames->try_recv();
            if (f.status == common::BroadcastStatus::Closed) {
                co_return Expected<void>{};
            } else if (f.status == common::BroadcastStatus::Lagged) {
                // A lag means this receiver missed pictures, so the window stalls and asks for a
                // key picture instead of sending on across the gap.
                note_congestion(session.window);
            } else if (f.status == common::BroadcastStatus::Item && window_allows_frame(session.window, *f.item)) {
                switch (outlet.offer_picture(*f.item)) {
                case common::TrySend::Sent:
                    // Only a picture the outlet accepted is recorded as in flight. One that found
                    // no room never reaches the viewer, so no acknowledgement would clear it.
                    note_frame_sent(session.window, f.item);
                    break;
                case common::TrySend::Full:
                    note_congestion(session.window);
                    break;
                case common::TrySend::Closed:
                    co_return Expected<void>{};
                }
            }
        }
        auto msg = in.inbound.try_recv();
        if (msg.status == common::QueueStatus::Closed) co_return Expected<void>{};
        if (msg.status == common::QueueStatus::Item) {
            // Any message on either path restarts the silence clock, whether or not its handler
            // succeeds.
            last_packet_at = std::chrono::steady_clock::now();
            route_viewer_message(session, std::move(*msg.item), label);
        }
        if (direct_open) {
            auto d = in.direct_inbound.try_recv();
            if (d.status == common::QueueStatus::Closed) {
                direct_open = false;
            } else if (d.status == common::QueueStatus::Item) {
                last_packet_at = std::chrono::steady_clock::now();
                route_viewer_message(session, std::move(*d.item), label);
            }
        }
    }
}

}  // namespace qv::host
