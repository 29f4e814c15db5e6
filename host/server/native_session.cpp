#include "host/server/native_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <variant>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "common/blocking.hpp"
#include "common/select.hpp"
#include "common/e2e.hpp"
#include "common/frames.hpp"
#include "host/approval/admission.hpp"
#include "host/auth/auth.hpp"
#include "host/core/auth_message.hpp"
#include "host/approval/console_prompt.hpp"
#include "host/core/dispatch.hpp"
#include "host/video/encoder_threads.hpp"
#include "host/files/files.hpp"
#include "host/core/host_session.hpp"
#include "host/input/input.hpp"
#include "host/core/session_loop.hpp"
#include "host/sessions/sessions.hpp"
#include "host/video/video_frames.hpp"
#include "host/sessions/welcome.hpp"
#include "host/auth/lockout.hpp"
#include "host/lib/logging.hpp"
#include "host/lib/runtime.hpp"

namespace qv::host {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using common::Bytes;
using common::Error;
using common::Expected;
using common::WireMsg;


// One half of a TCP socket shared with the other half.
class TcpHalf final : public common::ByteStream {
public:
    TcpHalf(std::shared_ptr<tcp::socket> socket, bool write_half) : socket_(std::move(socket)), write_half_(write_half) {}
    ~TcpHalf() override {
        if (write_half_) {
            boost::system::error_code ignored;
            socket_->shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    asio::awaitable<common::IoResult> read_some(std::span<std::uint8_t> buffer) override {
        auto [ec, n] = co_await socket_->async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                         asio::as_tuple(asio::use_awaitable));
        co_return common::IoResult{ec, n};
    }

    asio::awaitable<common::IoResult> write_some(std::span<const asio::const_buffer> buffers) override {
        auto [ec, n] = co_await socket_->async_write_some(buffers, asio::as_tuple(asio::use_awaitable));
        co_return common::IoResult{ec, n};
    }

private:
    std::shared_ptr<tcp::socket> socket_;
    bool write_half_;
};

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The operation's result, or none when the time ran out first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, asio::awaitable<T> op) {
    auto outcome = co_await (std::move(op) || sleep_for(limit));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
}

asio::awaitable<Expected<Bytes>> read_reply(common::ByteStream& in) {
    auto reply = co_await within(kHandshakeReplyWait, common::read_blob(in, kMaxHandshakeReply));
    if (!reply) co_return Error("handshake timed out");
    co_return std::move(*reply);
}

// Wrapped so that a failed exchange is told apart from a job that did not run.
struct KeyExchange {
    Expected<common::HostHandshake> result;
};

Error authentication_failed() { return Error("authentication failed"); }

// What a good login hands to the approval and the running session.
struct LoginState {
    common::SessionKeys keys;
    std::optional<DeviceLogin> device;  // none for a password login
    std::string auth_text;
};

asio::awaitable<Expected<LoginState>> run_login(common::ByteStream& in, common::ByteStream& out,
                                                const std::string& lockout_source) {
    // 1-2: the password snapshot and the hello.
    const std::optional<CurrentPassword> password = current_password();
    if (!password) co_return Error("password not initialized");
    common::HandshakeOffer offer = common::make_e2e_password_offer(password->normalize);
    if (auto w = co_await common::write_blob(out, common::encode_e2e_hello(offer)); !w) co_return std::move(w).error();

    // 3-4: the reply, then the lock-out.
    auto first = co_await read_reply(in);
    if (!first) co_return std::move(first).error();
    const LockoutStatus locked = lockout_status(lockout_source);
    if (locked.locked) {
        const Bytes refusal = common::encode_e2e_result(
            2, "too many wrong attempts; try again in " + std::to_string(locked.seconds) + " s");
        if (auto w = co_await common::write_blob(out, refusal); !w) co_return std::move(w).error();
        co_return authentication_failed();
    }

    Bytes answer = std::move(*first);
    std::optional<DeviceKey> device;
    std::optional<DeviceLogin> device_login;
    std::optional<common::HandshakeOffer> device_offer;
    if (auto device_id = common::parse_device_record(answer)) {
        device = take_switch_token(*device_id);
        if (!device) {
            record_login_result(lockout_source, false);
            const Bytes refusal = common::encode_e2e_result(
                3, "this device is no longer trusted by the remote computer; enter the password");
            if (auto w = co_await common::write_blob(out, refusal); !w) co_return std::move(w).error();
            co_return authentication_failed();
        }
        device_login = DeviceLogin{*device_id, device->label, device->switched, device->no_ask};
        device_offer = common::make_e2e_device_offer(device->salt);
        if (auto w = co_await common::write_blob(out, common::encode_e2e_hello(*device_offer)); !w) {
            co_return std::move(w).error();
        }
        auto second = co_await read_reply(in);
        if (!second) co_return std::move(second).error();
        answer = std::move(*second);
    }

    auto reply = common::parse_e2e_reply(answer);
    if (!reply) co_return std::move(reply).error();

    // 9: the key exchange on the blocking pool.
    std::function<KeyExchange()> exchange;
    if (device) {
        exchange = [offer = std::make_shared<common::HandshakeOffer>(std::move(*device_offer)),
                    key = std::make_shared<DeviceKey>(std::move(*device)), reply = std::move(*reply)]() {
            return KeyExchange{common::e2e_host_handshake(*offer, key->key.span(), reply)};
        };
    } else {
        exchange = [offer = std::make_shared<common::HandshakeOffer>(std::move(offer)), text = password->text,
                    reply = std::move(*reply)]() { return KeyExchange{common::e2e_password_handshake(*offer, text, reply)}; };
    }
    Expected<KeyExchange> job = co_await common::run_blocking(blocking_pool(), std::move(exchange));
    if (!job) co_return std::move(job).error();
    Expected<common::HostHandshake> handshake = std::move(job->result);
    if (!handshake) {
        record_login_result(lockout_source, false);
        co_await sleep_for(kFailedProofPause);
        const Bytes refusal = common::encode_e2e_result(1, device_login ? "device key rejected" : "wrong password");
        if (auto w = co_await common::write_blob(out, refusal); !w) {
            co_return std::move(w).error();
        }
        co_return authentication_failed();
    }
    record_login_result(lockout_source, true);
    if (auto w = co_await common::write_blob(out, common::encode_e2e_ok(handshake->host_proof)); !w) {
        co_return std::move(w).error();
    }
    if (!device_login) password_used_flag().store(true);

    LoginState state{std::move(handshake->keys), std::move(device_login), {}};

    // 10-11: Login with this host's protocol version.
    auto login = co_await within(kLoginMessageWait,
                                 common::read_secure_message(in, state.keys.receive, kMaxLoginMessage));
    if (!login) co_return Error("handshake timed out");
    if (!*login) co_return std::move(*login).error();
    const auto* first_msg = std::get_if<common::Login>(&**login);
    if (!first_msg) co_return Error("unexpected first packet");
    if (first_msg->version != common::kProtocolVersion) {
        const WireMsg rejected = common::wire::Rejected{"version mismatch (computer " +
                                                        std::to_string(common::kProtocolVersion) + ", app " +
                                                        std::to_string(first_msg->version) + "): update Quorvane on both"};
        if (auto w = co_await common::write_secure_message(out, state.keys.send, rejected); !w) {
            co_return std::move(w).error();
        }
        co_return Error("protocol version mismatch");
    }

    // 12: the "auth" control message.
    auto auth = co_await within(kLoginMessageWait,
                                common::read_secure_message(in, state.keys.receive, kMaxLoginMessage));
    if (!auth || !*auth) co_return Error("no login message");
    const auto* json = std::get_if<common::wire::Json>(&**auth);
    if (!json) co_return Error("no login message");
    state.auth_text = json->text;
    co_return state;
}

// ---- Pumps between the connection and the session's channels.

using MsgSender = common::QueueSender<WireMsg>;
using MsgReceiver = common::QueueReceiver<WireMsg>;

asio::awaitable<void> pump_socket_in(std::shared_ptr<common::ByteStream> reader, common::RecordCipher receive,
                                     MsgSender inbound) {
    for (;;) {
        auto msg = co_await common::read_secure_message(*reader, receive, kMaxSessionMessage);
        if (!msg) co_return;
        const bool queued = co_await inbound.send(std::move(*msg));
        if (!queued) co_return;
    }
}

struct OutSources {
    common::QueueReceiver<OpenDirectPath> handoff;
    common::QueueReceiver<std::string> control;
    MsgReceiver audio;
    MsgReceiver video;
    MsgReceiver file;
};

asio::awaitable<void> pump_session_out(std::shared_ptr<common::ByteStream> writer, common::RecordCipher send,
                                       OutSources src) {
    std::optional<OpenDirectPath> direct;
    bool handoff_open = true;
    bool file_open = true;
    for (;;) {
        auto woke = co_await common::wait_any_ready(handoff_open ? &src.handoff : nullptr, &src.control, &src.audio,
                                                    &src.video, file_open ? &src.file : nullptr);
        if (!woke) co_return;

        std::optional<WireMsg> msg;
        if (handoff_open) {
            auto h = src.handoff.try_recv();
            if (h.status == common::QueueStatus::Item) {
                direct.emplace(std::move(*h.item));
                continue;
            }
            if (h.status == common::QueueStatus::Closed) handoff_open = false;
        }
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
        if (!msg) continue;

        if (direct) {
            const Bytes encoded = common::encode_message(*msg);
            bool sent = false;
            if (!encoded.empty()) sent = co_await direct_path_send(*direct, encoded);
            if (sent) continue;
            direct.reset();
        }
        auto w = co_await common::write_secure_message(*writer, send, *msg);
        if (!w) co_return;
    }
}

asio::awaitable<void> forward_session_channel(common::QueueReceiver<common::FileChunk> events, MsgSender file_out) {
    for (;;) {
        auto next = co_await events.recv();
        if (next.status != common::QueueStatus::Item) co_return;
        const bool queued = co_await file_out.send(WireMsg{std::move(*next.item)});
        if (!queued) co_return;
    }
}

asio::awaitable<void> pump_direct_in(common::RecordCipher receive, common::QueueReceiver<Bytes> records,
                                     MsgSender direct_inbound) {
    for (;;) {
        auto next = co_await records.recv();
        if (next.status != common::QueueStatus::Item) co_return;
        auto plain = common::e2e_open(receive, *next.item);
        if (!plain) co_return;
        auto msg = common::decode_message(*plain);
        if (!msg) co_return;
        const bool queued = co_await direct_inbound.send(std::move(*msg));
        if (!queued) co_return;
    }
}

// A spawned task that the session can abort. The signal lives as long as the task.
class PumpTask {
public:
    template <class Executor>
    PumpTask(Executor executor, asio::awaitable<void> body) : signal_(std::make_shared<asio::cancellation_signal>()) {
        auto keep = [](std::shared_ptr<asio::cancellation_signal>, asio::awaitable<void> b) -> asio::awaitable<void> {
            co_await std::move(b);
        };
        asio::co_spawn(executor, keep(signal_, std::move(body)),
                       asio::bind_cancellation_slot(signal_->slot(), asio::detached));
    }
    void abort() { signal_->emit(asio::cancellation_type::terminal); }

private:
    std::shared_ptr<asio::cancellation_signal> signal_;
};

std::uint64_t unix_millis_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void note_congestion(SendWindow& window) {
    window.stalled = true;
    if (!window.jpeg_viewer) congestion_count.fetch_add(1, std::memory_order_relaxed);
    const auto now = std::chrono::steady_clock::now();
    if (!window.last_key_request || now - *window.last_key_request > key_request_spacing) {
        window.last_key_request = now;
        if (window.jpeg_viewer) {
            jpeg_refresh_request.store(true);
        } else {
            h264_keyframe_request.store(true);
        }
    }
}

std::string end_notice_text() {
    const char* msg = host_shutting_down() ? "Quorvane was closed on the remote computer"
                                           : "the remote computer's user ended the session";
    return common::encode_host_message(common::EndedMsg{msg});
}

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
        if (!r) component_logger("quorvane_host::server")->debug("{}: message error: {}", label, r.error().full_text());
    }
}

// The running session, from the first channel to its end.
asio::awaitable<Expected<void>> run_accepted_session(ConnectionHalves connection, common::SessionKeys keys,
                                                     SessionHandle registration, std::string label) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<common::ByteStream> reader(std::move(connection.reader));
    std::shared_ptr<common::ByteStream> writer(std::move(connection.writer));

    // 1-2: the reader and writer pumps.
    auto [inbound_tx, inbound_rx] = common::make_bounded_queue<WireMsg>(kInboundCapacity);
    PumpTask reader_task(executor, pump_socket_in(std::move(reader), std::move(keys.receive), std::move(inbound_tx)));
    auto [control_tx, control_rx] = common::make_bounded_queue<std::string>(kControlOutCapacity);
    auto [video_tx, video_rx] = common::make_bounded_queue<WireMsg>(kVideoOutCapacity);
    auto [audio_tx, audio_rx] = common::make_bounded_queue<WireMsg>(kAudioOutCapacity);
    auto [handoff_tx, handoff_rx] = common::make_bounded_queue<OpenDirectPath>(kHandoffCapacity);
    auto [file_tx, file_rx] = common::make_bounded_queue<WireMsg>(kFileOutCapacity);
    OutSources sources{std::move(handoff_rx), std::move(control_rx), std::move(audio_rx), std::move(video_rx),
                       std::move(file_rx)};
    PumpTask writer_task(executor, pump_session_out(std::move(writer), std::move(keys.send), std::move(sources)));

    // 3: the direct path's inbound queue and its one-shot starter.
    auto [direct_tx, direct_rx] = common::make_bounded_queue<WireMsg>(kInboundCapacity);
    auto setup = std::make_shared<DirectPathSetup>();
    setup->spawn_direct_in_pump = [executor, sender = std::make_shared<std::optional<MsgSender>>(direct_tx)](
                                      common::QueueReceiver<Bytes> records, common::RecordCipher receive) {
        if (!*sender) return;
        MsgSender tx = std::move(**sender);
        sender->reset();
        asio::co_spawn(executor, pump_direct_in(std::move(receive), std::move(records), std::move(tx)),
                       asio::detached);
    };
    { MsgSender drop = std::move(direct_tx); }  // the starter holds the only sender
    setup->direct_send.emplace(std::move(keys.direct_send));
    setup->direct_receive.emplace(std::move(keys.direct_receive));
    setup->handoff.emplace(handoff_tx);
    { common::QueueSender<OpenDirectPath> drop = std::move(handoff_tx); }

    // 4-5: the H.264 feed and the send window.
    std::optional<FrameReceiver> frames;
    if (auto feed = start_h264_thread()) {
        frames.emplace(feed->subscribe());
    } else {
        component_logger("quorvane_host::server")->warn("{}: {}", label, feed.error().full_text());
    }
    SendWindow window = new_send_window(false);

    // 6-7: the session core and the download channel.
    HostSession session = new_host_session(std::move(registration), std::move(window), control_tx,
                                           DirectPathKit{std::static_pointer_cast<void>(setup)});
    setup.reset();
    auto [events_tx, events_rx] = common::make_bounded_queue<common::FileChunk>(kSessionEventsCapacity);
    set_event_sender(session, std::move(events_tx));
    PumpTask forward_task(executor, forward_session_channel(std::move(events_rx), file_tx));
    { MsgSender drop = std::move(file_tx); }

    // 8: the silence clock and its ticker.
    auto last_packet_at = std::chrono::steady_clock::now();
    auto next_tick = last_packet_at;
    bool direct_open = true;
    Expected<void> result;

    for (;;) {
        auto tick = [](std::chrono::steady_clock::time_point at) -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, at);
            co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        };
        auto own = common::wait_any_ready(frames ? &*frames : nullptr, &inbound_rx, direct_open ? &direct_rx : nullptr);
        auto core = run_session_core(session);
        auto ticking = tick(next_tick);
        auto fired = co_await (std::move(own) || std::move(core) || std::move(ticking));

        if (fired.index() == 2) {
            next_tick += std::chrono::seconds(1);
            if (std::chrono::steady_clock::now() - last_packet_at > kViewerSilenceLimit) {
                result = Error("no packets for " + std::to_string(kViewerSilenceLimit.count()) +
                               " s; connection lost");
                break;
            }
            continue;
        }
        if (fired.index() == 1) {
            CoreEvent event = std::get<1>(std::move(fired));
            if (auto* sound = std::get_if<core_event::SoundPacket>(&event)) {
                const AudioPacket& p = *sound->packet;
                (void)audio_tx.try_send(WireMsg{common::AudioChunk{p.seq, Bytes(p.opus.begin(), p.opus.end())}});
            } else if (auto* text = std::get_if<core_event::SendText>(&event)) {
                (void)control_tx.try_send(std::move(text->text));
            } else if (std::holds_alternative<core_event::EndSession>(event)) {
                session.registration.said_bye = true;
                (void)co_await control_tx.send(end_notice_text());
                co_await sleep_for(kEndNoticeGrace);
                break;
            }
            continue;
        }

        // One of the session's own sources is ready; take from each that has something.
        bool end = false;
        if (frames) {
            auto f = frames->try_recv();
            if (f.status == common::BroadcastStatus::Closed) {
                end = true;
            } else if (f.status == common::BroadcastStatus::Lagged) {
                note_congestion(session.window);
            } else if (f.status == common::BroadcastStatus::Item && window_allows_frame(session.window, *f.item)) {
                common::VideoFrame vf;
                vf.seq = f.item->seq;
                vf.width = f.item->width;
                vf.height = f.item->height;
                vf.codec = common::VideoCodec::H264;
                vf.data = Bytes(f.item->data.begin(), f.item->data.end());
                vf.ts = unix_millis_now();
                switch (video_tx.try_send(WireMsg{std::move(vf)})) {
                case common::TrySend::Sent:
                    note_frame_sent(session.window, f.item);
                    break;
                case common::TrySend::Full:
                    note_congestion(session.window);
                    break;
                case common::TrySend::Closed:
                    end = true;
                    break;
                }
            }
        }
        if (end) break;
        auto in = inbound_rx.try_recv();
        if (in.status == common::QueueStatus::Closed) break;
        if (in.status == common::QueueStatus::Item) {
            last_packet_at = std::chrono::steady_clock::now();
            route_viewer_message(session, std::move(*in.item), label);
        }
        if (direct_open) {
            auto d = direct_rx.try_recv();
            if (d.status == common::QueueStatus::Closed) {
                direct_open = false;
            } else if (d.status == common::QueueStatus::Item) {
                last_packet_at = std::chrono::steady_clock::now();
                route_viewer_message(session, std::move(*d.item), label);
            }
        }
    }

    reader_task.abort();
    writer_task.abort();
    forward_task.abort();
    release_held_input();
    component_logger("quorvane_host::server")->info("{}: session closed", label);
    co_return result;
}

}  // namespace

asio::awaitable<bool> direct_path_send(OpenDirectPath& path, const Bytes& message) {
    auto sealed = common::e2e_seal(path.send, message);
    if (!sealed) co_return false;
    co_return co_await path.records.send(std::move(*sealed));
}

ConnectionHalves split_tcp(tcp::socket socket) {
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    return ConnectionHalves{std::make_unique<TcpHalf>(shared, false), std::make_unique<TcpHalf>(shared, true)};
}

asio::awaitable<Expected<void>> run_native_session(ConnectionHalves connection, std::string peer_text,
                                                   std::string lockout_source) {
    common::ByteStream& in = *connection.reader;
    common::ByteStream& out = *connection.writer;
    auto login = co_await run_login(in, out, lockout_source);
    if (!login) co_return std::move(login).error();
    LoginState& state = *login;
    const bool password_login = !state.device;

    // 13-17: who the viewer is, and whether it comes in.
    const AuthMessage auth = parse_auth_message(state.auth_text).value_or(AuthMessage{});
    const std::string label = viewer_label(state.device, auth, peer_text);
    const Admission admission = admit_device(state.device, auth, label, peer_text, true);
    ApprovalDecision decision = ApprovalDecision::Deny;
    if (const auto* question = std::get_if<ApprovalQuestion>(&admission)) {
        // Automatic acceptance answers at once: the viewer is not told to wait.
        if (!auto_accept_enabled()) {
            const WireMsg waiting{common::wire::Waiting{}};
            if (auto w = co_await common::write_secure_message(out, state.keys.send, waiting); !w) {
                co_return std::move(w).error();
            }
        }
        auto ask = [q = *question] { return ask_connection_approval(q); };
        auto answered = co_await common::run_blocking(blocking_pool(), std::move(ask));
        if (answered) decision = *answered;
    } else {
        decision = std::get<ApprovalDecision>(admission);
    }
    const std::optional<TrustGrant> grant = apply_approval_decision(decision, state.device, auth, label);
    if (!admits(decision)) {
        const WireMsg rejected{common::wire::Rejected{"the remote computer denied the connection"}};
        if (auto w = co_await common::write_secure_message(out, state.keys.send, rejected); !w) {
            co_return std::move(w).error();
        }
        note_password_use(password_login, false);
        co_return Error("denied by operator");
    }

    // 18-21: registration, Accepted and the welcome.
    AccessClass access = AccessClass::Ordinary;
    if (password_login) {
        if (decision == ApprovalDecision::Trust) access = AccessClass::Trusted;
    } else if (!state.device->switched) {
        access = state.device->no_ask ? AccessClass::OwnDevice : AccessClass::Trusted;
    }
    SessionHandle registration = register_session(label, peer_text, true, access, password_login);
    set_session_can_switch(registration.id, auth.switch_sides);
    const WireMsg accepted{common::wire::Accepted{}};
    if (auto w = co_await common::write_secure_message(out, state.keys.send, accepted); !w) {
        co_return std::move(w).error();
    }
    const WireMsg welcome{common::wire::Json{compact_json(make_welcome_message(false, grant, registration))}};
    if (auto w = co_await common::write_secure_message(out, state.keys.send, welcome); !w) {
        co_return std::move(w).error();
    }
    component_logger("quorvane_host::server")->info("{}: session started", label);
    co_return co_await run_accepted_session(std::move(connection), std::move(state.keys), std::move(registration),
                                            label);
}

asio::awaitable<Expected<void>> run_native_session_direct(tcp::socket socket, std::string peer_text,
                                                          std::string lockout_source) {
    co_return co_await run_native_session(split_tcp(std::move(socket)), std::move(peer_text),
                                          std::move(lockout_source));
}

}  // namespace qv::host
