/*
 * Runs one viewing session from login to its end. After the login, one coroutine writes to the
 * stream and another reads from it, and a main loop takes one event per turn: the user's stop, a
 * message from the stream or the direct path, progress of the direct-path attempt, or a timer tick
 * that checks for silence. Messages become pictures, sound, stored download chunks or status
 * changes, and what the window shows goes into the shared state under its lock. Sending goes
 * through bounded queues to the writer. The loop's own state belongs to this one coroutine and
 * needs no lock.
 */
#include "app/net/viewer_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <mutex>

#include "app/net/direct_offer.hpp"
#include "app/net/video_decode.hpp"
#include "common/async_waits.hpp"
#include "common/blocking.hpp"
#include "common/logging.hpp"
#include "common/random.hpp"
#include "common/select.hpp"
#include "common/strict_json.hpp"
#include "host/files/files.hpp"
#include "host/files/uploads.hpp"

namespace qv::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Error;
using common::Expected;

namespace {

// 2^40 bytes, or 1 TiB, passed as the limit when a download chunk is stored.
constexpr std::uint64_t kDownloadLimit = 1ull << 40;

std::shared_ptr<spdlog::logger> net_log() { return common::component_logger("quorvane::net"); }

// Downloads are stored through the host's transfer table; each session is an owner of its own, far from
// the host's session ids.
std::uint64_t next_download_owner() {
    // Atomic, so that sessions starting on different threads still get different owners: 2^63,
    // then 2^63 + 1 and so on.
    static std::atomic<std::uint64_t> next{0};
    return (1ull << 63) | next.fetch_add(1);
}

// Runs the direct-path attempt beside the loop and hands its outcome over.
asio::awaitable<void> attempt_direct_path(host::DirectPathPlatform platform, asio::thread_pool& blocking,
                                          common::OneShotSender<Expected<DirectOffer>> outcome) {
    auto offered = co_await try_direct_path(std::move(platform), blocking);
    outcome.send(std::move(offered));
}

asio::awaitable<void> wait_for_stop(StopReceiver& stop) {
    common::WatchEnd<std::uint64_t> end(stop);
    (void)co_await common::wait_ready(end);
}

// The session's sound output: opened on the blocking pool at the first packet, because opening a device may
// take seconds and the loop must keep serving pings and acknowledgements meanwhile; packets that arrive before
// it is ready are dropped. Tried once per session.
struct SoundStart {
    // Guards the two fields below, which a pool thread writes and the loop reads. The flag tells a
    // device still being opened from one that could not be opened; both leave the player empty.
    std::mutex mutex;
    bool done = false;
    std::optional<SoundPlayer> player;
};

// Which of the two ways a message came: the session's own connection or the direct path.
enum class Carrier { None, Stream, Direct };

// The host moves its output from one carrier to the other at once, but what was already under way on the old
// one may still arrive after the new one's pictures: a picture of the old screen, decoded after the new
// screen's key picture, would stay on screen while the screen is still. Until a key picture has come on the
// carrier that brought the latest picture, the viewer asks the host for one, at most once a second.
constexpr Clock::duration kKeyAskSpacing = std::chrono::seconds(1);

// What one session keeps between turns. The pool is held by reference and must outlive the
// session.
struct Loop {
    ViewerSharedPtr shared;
    asio::thread_pool& blocking;
    SessionOptions options;
    Clock::time_point session_start;
    Clock::time_point last_inbound;
    Clock::time_point window_start;
    std::uint64_t frames_total = 0;
    std::uint32_t frames_in_window = 0;
    bool first_picture_shown = false;
    H264Decoder decoder;
    std::uint64_t download_owner = next_download_owner();
    common::QueueSender<std::uint64_t> acks;
    common::QueueSender<common::WireMsg> control;
    // Both slots are filled together once an offer has been queued: the first passes the host's
    // answer to the waiting attempt, the second brings the channels when the path is open.
    std::optional<common::OneShotSender<std::string>> answer_slot;
    std::optional<common::OneShotReceiver<DirectChannels>> ready_slot;
    std::shared_ptr<SoundStart> sound_start = {};
    std::optional<SoundPlayer> player = {};
    bool sound_unavailable = false;
    Carrier last_picture_carrier = Carrier::None;
    bool key_wanted = false;
    std::optional<Clock::time_point> last_key_ask = {};
};

void ask_for_key_picture_if_wanted(Loop& loop) {
    if (!loop.key_wanted) return;
    const Clock::time_point now = Clock::now();
    // The first request goes out at once, since no earlier time is stored. The time is noted only
    // after a successful send, so a failed try does not use up the second.
    if (loop.last_key_ask && now - *loop.last_key_ask <= kKeyAskSpacing) return;
    // A full queue only delays the request to a later turn.
    if (loop.control.try_send(common::WireMsg{common::wire::Json{R"({"t":"kf"})"}}) == common::TrySend::Sent) {
        loop.last_key_ask = now;
    }
}

// The first packet only starts the opening, and later ones are dropped until it is done. Then the
// player moves into the loop and packets are played directly, or a failure is remembered so that
// no second opening is tried.
void on_sound_packet(Loop& loop, const common::AudioChunk& chunk) {
    if (loop.player) {
        play_opus_packet(*loop.player, chunk.data);
        return;
    }
    if (loop.sound_unavailable) return;
    if (!loop.sound_start) {
        loop.sound_start = std::make_shared<SoundStart>();
        // The task shares ownership of the start state, so it can finish even if the session ends
        // first. The device is opened before the lock is taken; otherwise the loop would block on
        // the mutex for as long as the opening lasts.
        asio::post(loop.blocking, [start = loop.sound_start, open = loop.options.sound_device] {
            auto player = start_sound_output(open);
            std::lock_guard lock(start->mutex);
            start->player = std::move(player);
            start->done = true;
        });
        return;
    }
    {
        std::lock_guard lock(loop.sound_start->mutex);
        if (!loop.sound_start->done) return;
        loop.player = std::move(loop.sound_start->player);
    }
    loop.sound_start.reset();
    if (!loop.player) {
        loop.sound_unavailable = true;
        return;
    }
    play_opus_packet(*loop.player, chunk.data);
}

void end_with(ViewerShared& shared, std::string text) {
    // Text and flag change under one lock, so the window cannot see a finished session without its
    // reason.
    auto s = shared.lock();
    s->status_text = std::move(text);
    s->finished = true;
}

enum class Next { Go, End };

// A picture, a sound packet, a download chunk or a control message from either path.
asio::awaitable<Expected<Next>> on_message(Loop& loop, common::WireMsg msg, Carrier carrier) {
    // Whatever arrives on either carrier counts as a sign of life, even a message that is ignored
    // further down.
    loop.last_inbound = Clock::now();
    if (auto* frame = std::get_if<common::VideoFrame>(&msg)) {
        // Counting and acknowledging come before decoding, so a frame that cannot be decoded is
        // acknowledged too. The acknowledgement is only tried: a full queue drops it rather than
        // holding up the loop.
        ++loop.frames_in_window;
        ++loop.frames_total;
        (void)loop.acks.try_send(frame->seq);
        // The first picture has no predecessor and is no change of carrier. This test must stay
        // ahead of the key picture test: if the first picture on the new carrier is itself a key
        // picture, the wish set here is cleared again at once.
        if (loop.last_picture_carrier != Carrier::None && loop.last_picture_carrier != carrier) {
            loop.key_wanted = true;
        }
        loop.last_picture_carrier = carrier;
        // A picture in another codec than H.264 also clears the wish, as a JPEG needs no earlier
        // picture.
        if (frame->codec != common::VideoCodec::H264 || holds_idr_picture(frame->data)) loop.key_wanted = false;
        Expected<DecodedPicture> picture = Error("unknown codec");
        if (frame->codec == common::VideoCodec::H264) {
            picture = decode_h264_frame(loop.decoder, frame->data);
            // An H.264 frame without a picture is normal until a key picture comes, so the session
            // goes on. The warning is written for the first nine frames and then only at every
            // hundredth, to keep the log short.
            if (!picture) {
                if (loop.frames_total < 10 || loop.frames_total % 100 == 0) {
                    net_log()->warn("h264 frame skipped: {}", picture.error().full_text());
                }
                co_return Next::Go;
            }
        } else if (frame->codec == common::VideoCodec::Jpeg) {
            picture = decode_jpeg_frame(frame->data);
            // Unlike an H.264 frame, a JPEG that cannot be decoded ends the session with its
            // error.
            if (!picture) co_return std::move(picture).error();
        } else {
            co_return Next::Go;
        }
        {
            // Decoding is finished by now, so the window waits for this lock only during the
            // handover.
            auto s = loop.shared->lock();
            s->screen_width = frame->width;
            s->screen_height = frame->height;
            s->latest_image =
                ViewerImage{std::move(picture->rgba), picture->width, picture->height, frame->width, frame->height};
            const Clock::time_point now = Clock::now();
            const double elapsed = std::chrono::duration<double>(now - loop.window_start).count();
            // The rate is renewed after at least a second and divided by the real time: 45 frames
            // in 1.5 s give 30.
            if (elapsed >= 1.0) {
                s->frame_rate = static_cast<float>(loop.frames_in_window / elapsed);
                loop.frames_in_window = 0;
                loop.window_start = now;
            }
            if (!loop.first_picture_shown) {
                loop.first_picture_shown = true;
                s->status_text = "Connected";
            }
        }
        if (loop.frames_total % 50 == 0) net_log()->info("video: {} frames received", loop.frames_total);
        co_return Next::Go;
    }
    if (auto* audio = std::get_if<common::AudioChunk>(&msg)) {
        on_sound_packet(loop, *audio);
        co_return Next::Go;
    }
    if (auto* chunk = std::get_if<common::FileChunk>(&msg)) {
        {
            // A chunk of another transfer, or one that comes when no download is set, is dropped.
            // The inner scope releases the lock before the co_await below, which must not be
            // reached with the mutex held.
            auto s = loop.shared->lock();
            if (!s->download || s->download->transfer_id != chunk->transfer_id) co_return Next::Go;
        }
        // Both values are read before the chunk is moved into the task. An offset of 65536 with
        // 65536 bytes of data means 131072 bytes reached.
        const std::uint64_t id = chunk->transfer_id;
        const std::uint64_t reached = chunk->offset + chunk->data.size();
        auto store = [owner = loop.download_owner, c = std::move(*chunk)]() mutable {
            return host::store_file_chunk(owner, std::move(c), host::received_files_dir(), kDownloadLimit);
        };
        // The disk work runs on the pool, but this coroutine waits for it, so chunks are stored
        // one after another in the order of arrival.
        auto stored = co_await common::run_blocking(loop.blocking, std::move(store));
        if (!stored) {
            std::string name;
            {
                auto s = loop.shared->lock();
                // The download is looked up anew, because the shared state was unlocked during the
                // wait and may have changed.
                if (s->download) name = s->download->name;
                s->download.reset();
                s->set_notice("Download failed: " + stored.error().full_text());
            }
            // The host keeps sending a download nobody stores unless it is told.
            const common::WireMsg cancel{
                common::wire::Json{R"({"id":)" + std::to_string(id) + R"(,"t":"get_cancel"})"}};
            (void)co_await common::send(loop.control, cancel);
            co_return Next::Go;
        }
        if (std::holds_alternative<host::UploadInProgress>(*stored)) {
            auto s = loop.shared->lock();
            if (s->download) s->download->received = reached;
            co_return Next::Go;
        }
        const std::string path = std::get<host::UploadFinished>(*stored).path.string();
        auto s = loop.shared->lock();
        std::string name;
        if (s->download) name = s->download->name;
        s->download.reset();
        s->set_notice("Downloaded " + name + " to " + path);
        s->last_download_path = path;
        co_return Next::Go;
    }
    if (auto* json = std::get_if<common::wire::Json>(&msg)) {
        const std::string& text = json->text;
        if (text.find("\"p2p_answer\"") != std::string::npos) {
            // The slot is emptied first, so only one answer is used and a second finds nothing to
            // send to. An answer object without a text sdp is still passed on, as an empty text.
            auto slot = std::move(loop.answer_slot);
            loop.answer_slot.reset();
            auto parsed = common::parse_json(text);
            if (slot && parsed) {
                std::string sdp;
                if (parsed->is_object()) {
                    auto it = parsed->find("sdp");
                    if (it != parsed->end() && it->is_string()) sdp = it->get<std::string>();
                }
                slot->send(std::move(sdp));
            }
            co_return Next::Go;
        }
        if (text.find("\"p2p_off\"") != std::string::npos) {
            // Dropping both slots ends the wait for the direct path; the session stays on its
            // stream.
            loop.answer_slot.reset();
            loop.ready_slot.reset();
            co_return Next::Go;
        }
        const bool goes_on = handle_host_message(text, *loop.shared, loop.session_start);
        co_return goes_on ? Next::Go : Next::End;
    }
    co_return Next::Go;
}

}  // namespace

bool host_went_silent(Clock::time_point last_inbound, Clock::time_point now, Clock::duration limit) {
    // The limit itself still passes: with 10 s allowed, exactly 10 s of silence is not yet too
    // long.
    return now - last_inbound > limit;
}

asio::awaitable<Expected<void>> run_viewer_session(ViewerConnection c, asio::thread_pool& blocking,
                                                   SessionOptions options) {
    ViewerShared& shared = *c.shared;
    auto login = run_viewer_login(*c.reader, *c.writer, std::move(c.password), shared, blocking, options.login);
    auto stopped = wait_for_stop(c.stop);
    // The first to finish wins and the other is cancelled. Index 1 is the stop, so leaving during
    // the login counts as a normal end, not as an error.
    auto raced = co_await (std::move(login) || std::move(stopped));
    if (raced.index() == 1) co_return Expected<void>{};  // the user left; the stream goes with this frame
    Expected<common::SessionKeys> keys = std::get<0>(std::move(raced));
    if (!keys) co_return std::move(keys).error();

    const auto executor = co_await asio::this_coro::executor;
    auto [ack_tx, ack_rx] = common::make_bounded_queue<std::uint64_t>(kAckCapacity);
    auto [control_tx, control_rx] = common::make_bounded_queue<common::WireMsg>(kControlCapacity);
    auto [switch_tx, switch_rx] = common::make_bounded_queue<DirectSender>(kSwitchOverCapacity);

    // The values follow the order of the fields, so a new field in the middle of the struct shifts
    // them. The two empty times are set further down, before the loop starts.
    Loop loop{c.shared,   blocking, options, Clock::now(), {}, {}, 0, 0, false, {}, next_download_owner(), ack_tx,
              control_tx, {},       {}};
    // Each signal lives as long as the task it can abort.
    auto writer_abort = std::make_shared<asio::cancellation_signal>();
    auto reader_abort = std::make_shared<asio::cancellation_signal>();
    // From here on the writer owns the sending half of the stream and its cipher; everything else
    // reaches the stream through one of its queues.
    asio::co_spawn(executor,
                   run_session_writer(std::move(c.writer), std::move(keys->send), loop.session_start,
                                      WriterQueues{std::move(switch_rx), std::move(control_rx), std::move(c.outgoing),
                                                   std::move(ack_rx)},
                                      options.writer),
                   asio::bind_cancellation_slot(writer_abort->slot(), [writer_abort](std::exception_ptr) {}));
    auto [inbound_tx, inbound_rx] = common::make_bounded_queue<InboundItem>(kInboundCapacity);
    asio::co_spawn(executor, run_session_reader(std::move(c.reader), std::move(keys->receive), std::move(inbound_tx)),
                   asio::bind_cancellation_slot(reader_abort->slot(), [reader_abort](std::exception_ptr) {}));
    auto [direct_tx, direct_rx] = common::make_bounded_queue<common::WireMsg>(kDirectInboundCapacity);
    // Optional, so that each cipher is given away once: after the first direct path they are
    // empty, and a second one is refused instead of reusing the keys.
    std::optional<common::RecordCipher> direct_send(std::move(keys->direct_send));
    std::optional<common::RecordCipher> direct_receive(std::move(keys->direct_receive));

    std::optional<common::OneShotReceiver<Expected<DirectOffer>>> attempt;
    // The session's end ends an attempt still under way (a STUN probe, say) at once.
    auto attempt_abort = std::make_shared<asio::cancellation_signal>();
    if (options.direct_allowed && options.direct_allowed()) {
        auto [attempt_tx, attempt_rx] = common::make_oneshot<Expected<DirectOffer>>();
        attempt.emplace(std::move(attempt_rx));
        asio::co_spawn(executor, attempt_direct_path(options.direct_platform(), blocking, std::move(attempt_tx)),
                       asio::bind_cancellation_slot(attempt_abort->slot(), [attempt_abort](std::exception_ptr) {}));
    }

    loop.window_start = Clock::now();
    auto decoder = open_h264_decoder();
    // The spawned coroutines do not end with this one, so both exits after this point have to call
    // it.
    auto abort_tasks = [&] {
        writer_abort->emit(asio::cancellation_type::terminal);
        reader_abort->emit(asio::cancellation_type::terminal);
        attempt_abort->emit(asio::cancellation_type::terminal);
    };
    if (!decoder) {
        abort_tasks();
        co_return std::move(decoder).error();
    }
    loop.decoder = std::move(*decoder);
    // The silence is counted from here, so that the time spent on the setup above does not count
    // against the host.
    loop.last_inbound = Clock::now();

    const Clock::time_point tick_start = Clock::now();
    // The first tick is due at once.
    Clock::time_point next_tick = tick_start;
    asio::steady_timer timer(executor);
    common::WatchEnd<std::uint64_t> stop_end(c.stop);
    Expected<void> result;

    for (;;) {
        ask_for_key_picture_if_wanted(loop);
        // Which event this turn serves: the timer when it is due and wins the draw, else a ready source.
        std::vector<common::ReadySource*> sources{&stop_end, &inbound_rx, &direct_rx,
                                                  loop.ready_slot ? &*loop.ready_slot : nullptr,
                                                  attempt ? &*attempt : nullptr};
        // The result is an index into the list above: 0 stop, 1 stream, 2 direct path, 3 path
        // ready, 4 attempt finished. An absent source stays in the list as null, so that the
        // numbers do not shift.
        std::optional<std::size_t> ready = common::first_ready(sources);
        const bool tick_due = Clock::now() >= next_tick;
        // With a message ready as well, a due tick is taken in about one turn of four. A steady
        // flow of messages can therefore delay the silence check but not shut it out, and the
        // ticks do not hold up the messages.
        if (tick_due && (!ready || common::random_below(4) == 0)) {
            // Counted from the planned time rather than from now, so late ticks do not shift the
            // schedule.
            next_tick += options.silence_tick;
            if (host_went_silent(loop.last_inbound, Clock::now(), options.silence_limit)) {
                end_with(
                    shared,
                    "The computer stopped answering (Quorvane may have been closed there, or its network dropped).");
                break;
            }
            continue;
        }
        if (!ready) {
            // The wait only wakes the loop and takes nothing out of a source; the next turn looks
            // again and picks. The tuple form keeps a cancelled timer from throwing.
            timer.expires_at(next_tick);
            auto any = common::wait_any_ready(sources);
            auto tick = timer.async_wait(asio::as_tuple(asio::use_awaitable));
            (void)co_await (std::move(any) || std::move(tick));
            continue;
        }
        if (*ready == 0) {
            net_log()->info("disconnected by user");
            shared.lock()->status_text = "Disconnected";
            break;
        }
        if (*ready == 1) {
            auto got = inbound_rx.try_recv();
            if (got.status == common::QueueStatus::Empty) continue;
            if (got.status == common::QueueStatus::Closed) {
                end_with(shared, "The connection to the computer was closed (Quorvane may have been closed there).");
                break;
            }
            if (auto* failure = std::get_if<InboundError>(&*got.item)) {
                // The closing of the connection is known only by its error text, so this match
                // depends on the wording.
                if (failure->text.find("end of file") != std::string::npos) {
                    end_with(shared, "The computer closed the connection (Quorvane may have been closed there).");
                } else {
                    end_with(shared, "Connection lost: " + failure->text);
                }
                break;
            }
            // The message is handled to its end before the next is taken, which keeps pictures and
            // chunks in order.
            auto next = co_await on_message(loop, std::get<common::WireMsg>(std::move(*got.item)), Carrier::Stream);
            if (!next) {
                result = std::move(next).error();
                break;
            }
            if (*next == Next::End) break;
            continue;
        }
        if (*ready == 2) {
            auto got = direct_rx.try_recv();
            // Unlike the stream's queue, this one never ends the session when it has nothing to
            // give.
            if (got.status != common::QueueStatus::Item) continue;
            auto next = co_await on_message(loop, std::move(*got.item), Carrier::Direct);
            if (!next) {
                result = std::move(next).error();
                break;
            }
            if (*next == Next::End) break;
            continue;
        }
        if (*ready == 4) {
            auto finished = attempt->try_recv();
            // An attempt reports once; without the reset the finished source would stay in the
            // list.
            attempt.reset();
            if (finished.status != common::OneShotStatus::Value) continue;
            if (!*finished.value) {
                net_log()->info("no direct connection: {}", finished.value->error().full_text());
                continue;
            }
            DirectOffer offer = std::move(**finished.value);
            const common::WireMsg offer_msg{common::wire::Json{make_offer_text(offer.offer)}};
            (void)co_await common::send(control_tx, offer_msg);
            // The slots are filled after the offer is queued, yet the answer cannot come too
            // early: this coroutine handles messages itself and takes none before the next turn.
            loop.answer_slot.emplace(std::move(offer.answer));
            loop.ready_slot.emplace(std::move(offer.ready));
            continue;
        }
        // The direct path opened, or its attempt gave up.
        auto delivered = loop.ready_slot->try_recv();
        loop.ready_slot.reset();
        if (delivered.status != common::OneShotStatus::Value || !direct_send || !direct_receive) {
            net_log()->info("no direct path (staying on the relay)");
            continue;
        }
        DirectChannels channels = std::move(*delivered.value);
        asio::co_spawn(
            executor,
            run_direct_path_reader(std::move(*direct_receive), std::move(channels.inbound), direct_tx, c.shared),
            asio::detached);
        // A moved-from optional still holds a value, so it is emptied by hand; the check above
        // relies on it.
        direct_receive.reset();
        DirectSender sender{std::move(*direct_send), std::move(channels.records)};
        direct_send.reset();
        // This fails when the writer no longer takes anything, and then the session is not shown
        // as direct.
        const bool handed = co_await common::send(switch_tx, std::move(sender));
        if (handed) {
            shared.lock()->direct_active = true;
            net_log()->info("direct connection (peer-to-peer)");
        }
    }

    abort_tasks();
    // Still a success unless handling a message failed; a lost connection or a silent host is
    // reported through the status text instead.
    co_return result;
}

}  // namespace qv::app
