/*
 * Takes one viewer's connection from login to the end of its session. run_native_session logs the
 * viewer in, asks for admission, writes the accepting messages itself and then passes the streams,
 * keys and registration on. run_accepted_session gives the streams to a reader and a writer pump
 * and runs the session loop between them, joined by bounded queues. Until that hand-over messages
 * are written directly to the stream; afterwards the writer pump owns the sending cipher, so
 * nothing else may write.
 */
#include "host/core/native_core.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/async_waits.hpp"
#include "common/control_messages.hpp"
#include "common/frames.hpp"
#include "host/core/admission_flow.hpp"
#include "host/core/host_session.hpp"
#include "host/core/native_login.hpp"
#include "host/core/running_session.hpp"
#include "host/input/input.hpp"
#include "common/logging.hpp"
#include "host/core/welcome.hpp"
#include "host/video/encoder_threads.hpp"

namespace qv::host {

namespace asio = boost::asio;
using common::Bytes;
using common::Error;
using common::Expected;
using common::WireMsg;

namespace {

std::uint64_t unix_millis_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 here. Without this check a count of -5 ms would turn into
    // 18446744073709551611 in the unsigned result.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// Returns encoded text and not a WireMsg, because the control queue it is sent on carries strings.
std::string end_notice_text(bool host_closing) {
    const char* msg =
        host_closing ? "Quorvane was closed on the remote computer" : "the remote computer's user ended the session";
    return common::encode_host_message(common::EndedMsg{msg});
}

// Admission replies as sealed messages on the connection.
class NativeReplies final : public AdmissionReplies {
public:
    // Keeps references to the stream and the cipher, so both must outlive this object. The cipher
    // has to be the session's own and not a copy, since the messages after admission are sealed
    // with it too.
    NativeReplies(common::ByteStream& out, common::RecordCipher& send,
                  std::function<asio::awaitable<bool>()> closed)
        : out_(out), send_(send), closed_(std::move(closed)) {}

    asio::awaitable<Expected<void>> send_waiting() override {
        const WireMsg waiting{common::wire::Waiting{}};
        auto w = co_await common::write_secure_message(out_, send_, waiting);
        co_return w;
    }
    asio::awaitable<Expected<void>> send_rejected(std::string reason) override {
        const WireMsg rejected{common::wire::Rejected{std::move(reason)}};
        auto w = co_await common::write_secure_message(out_, send_, rejected);
        co_return w;
    }
    asio::awaitable<bool> wait_viewer_gone() override {
        // A connection may come without a way to watch for its closing. Calling an empty
        // std::function would throw, so the base class's wait is used then.
        if (!closed_) co_return co_await AdmissionReplies::wait_viewer_gone();
        co_return co_await closed_();
    }

private:
    common::ByteStream& out_;
    common::RecordCipher& send_;
    std::function<asio::awaitable<bool>()> closed_;
};

// The running session's output as native messages on the writer's channels.
class NativeOutlet final : public SessionOutlet {
public:
    NativeOutlet(common::QueueSender<std::string> control, MsgSender video, MsgSender audio)
        : control_(std::move(control)), video_(std::move(video)), audio_(std::move(audio)) {}

    // Copies the encoded bytes into a message of its own, since the frame is only borrowed. The
    // timestamp is the moment of the offer, not of the capture. The queue's answer goes back to
    // the caller, which can tell whether the picture was taken; with room for two, a slow
    // connection soon shows here.
    common::TrySend offer_picture(const EncodedFrame& frame) override {
        common::VideoFrame vf;
        vf.seq = frame.seq;
        vf.width = frame.width;
        vf.height = frame.height;
        vf.codec = common::VideoCodec::H264;
        vf.data = Bytes(frame.data.begin(), frame.data.end());
        vf.ts = unix_millis_now();
        return video_.try_send(WireMsg{std::move(vf)});
    }
    // Never waits: a packet the queue does not take is dropped, so sound cannot hold up the
    // session loop.
    void offer_sound(const AudioPacket& p) override {
        (void)audio_.try_send(WireMsg{common::AudioChunk{p.seq, Bytes(p.opus.begin(), p.opus.end())}});
    }
    void offer_text(std::string text) override { (void)control_.try_send(std::move(text)); }
    // Awaits the queue, where offer_text only tries it, so a full control queue does not by itself
    // lose the notice.
    asio::awaitable<void> send_end_notice(bool host_closing) override {
        (void)co_await common::send(control_, end_notice_text(host_closing));
    }

private:
    common::QueueSender<std::string> control_;
    MsgSender video_;
    MsgSender audio_;
};

}  // namespace

// Builds everything the loop needs in order of dependence: pumps and queues, the direct path's
// parts, the picture feed, then the session core. Each sender is moved to the part that uses it.
// The pumps run beside this coroutine, so every return after they start has to abort them.
asio::awaitable<Expected<void>> run_accepted_session(ConnectionHalves connection, common::SessionKeys keys,
                                                     SessionHandle registration, std::string label,
                                                     std::shared_ptr<const HostContext> host) {
    auto executor = co_await asio::this_coro::executor;
    std::shared_ptr<common::ByteStream> reader(std::move(connection.reader));
    std::shared_ptr<common::ByteStream> writer(std::move(connection.writer));

    // The reader and writer pumps.
    auto [inbound_tx, inbound_rx] = common::make_bounded_queue<WireMsg>(kInboundCapacity);
    PumpTask reader_task(executor, pump_socket_in(std::move(reader), std::move(keys.receive), std::move(inbound_tx)));
    auto [control_tx, control_rx] = common::make_bounded_queue<std::string>(kControlOutCapacity);
    auto [video_tx, video_rx] = common::make_bounded_queue<WireMsg>(kVideoOutCapacity);
    auto [audio_tx, audio_rx] = common::make_bounded_queue<WireMsg>(kAudioOutCapacity);
    auto [handoff_tx, handoff_rx] = common::make_bounded_queue<DirectPathSender>(kHandoffCapacity);
    auto [file_tx, file_rx] = common::make_bounded_queue<WireMsg>(kFileOutCapacity);
    OutSources sources{std::move(handoff_rx), std::move(control_rx), std::move(audio_rx), std::move(video_rx),
                       std::move(file_rx)};
    // The writer takes the receiving ends of all five outgoing queues, so pictures, sound, control
    // text, file chunks and the direct path's hand-off are sealed by one task with one cipher.
    PumpTask writer_task(executor, pump_session_out(std::move(writer), std::move(keys.send), std::move(sources)));

    // The direct path's inbound queue and its one-shot starter, which holds the only sender.
    auto [direct_tx, direct_rx] = common::make_bounded_queue<WireMsg>(kInboundCapacity);
    auto setup = std::make_shared<DirectPathHandover>(
        DirectPathHandover{make_direct_in_starter(executor, std::move(direct_tx)), std::move(keys.direct_send),
                           std::move(keys.direct_receive), std::move(handoff_tx)});

    // The H.264 feed and the send window.
    auto feed = start_h264_thread();
    // The forwarding task does not exist yet and no viewer input has been handled, so aborting the
    // two pumps is all the cleanup this return needs.
    if (!feed) {
        reader_task.abort();
        writer_task.abort();
        co_return std::move(feed).error();
    }
    std::optional<FrameReceiver> frames;
    frames.emplace(feed->subscribe());
    SendWindow window = new_send_window(false);

    // The session core and the download channel.
    HostSession session = new_host_session(std::move(registration), std::move(window), control_tx,
                                           DirectPathKit{std::static_pointer_cast<void>(setup)}, std::move(host));
    // Gives up the local reference, so the hand-over, with the queue senders inside it, is not
    // kept alive by this coroutine for the whole session.
    setup.reset();
    auto [events_tx, events_rx] = common::make_bounded_queue<common::FileChunk>(kSessionEventsCapacity);
    set_event_sender(session, std::move(events_tx));
    // Turns the session's file chunks into messages for the writer. Both queues hold 4, so up to 8
    // chunks can be queued before the session's side finds no room, which bounds the memory a
    // download takes.
    PumpTask forward_task(executor, forward_session_channel(std::move(events_rx), std::move(file_tx)));

    // Moves the control sender away, so this has to stay below new_host_session, which is given a
    // copy of it.
    NativeOutlet outlet(std::move(control_tx), std::move(video_tx), std::move(audio_tx));
    SessionInbound inbound{std::move(inbound_rx), std::move(direct_rx)};
    // The result is kept and returned at the end, so the cleanup below also runs when the loop
    // ends with an error.
    Expected<void> result = co_await run_session_loop(session, frames, inbound, outlet, label);

    reader_task.abort();
    writer_task.abort();
    forward_task.abort();
    // Input the viewer still held when the loop ended would otherwise stay pressed on this
    // computer.
    release_held_input();
    common::component_logger("quorvane_host::server")->info("{}: session closed", label);
    co_return result;
}

asio::awaitable<Expected<void>> run_native_session(ConnectionHalves connection, std::string peer_text,
                                                   std::string lockout_source, std::shared_ptr<const HostContext> host,
                                                   std::function<void()> login_over) {
    if (!host) host = default_host_context();
    // These refer to the streams themselves, not to the pointers in the connection, which is moved
    // into the running session at the end.
    common::ByteStream& in = *connection.reader;
    common::ByteStream& out = *connection.writer;
    auto login = co_await run_native_login(in, out, lockout_source, *host);
    // Called before the result is checked, so a failed login reports too, and before admission,
    // whose wait for an answer is therefore not counted as login time.
    if (login_over) login_over();
    if (!login) co_return std::move(login).error();
    LoginState& state = *login;

    // Who the viewer is, and whether it comes in.
    ViewerIdentity viewer;
    // Text that does not parse gives a default AuthMessage, so a malformed message does not end
    // the connection here; admission decides on the defaults.
    viewer.auth = parse_auth_message(state.auth_text).value_or(AuthMessage{});
    // The label is worked out while the device is still in the login state; the next line but one
    // after it would find it moved away.
    viewer.label = viewer_label(state.device, viewer.auth, peer_text);
    viewer.device = std::move(state.device);
    viewer.peer_text = peer_text;
    viewer.desktop_app = true;
    // The connection's closing watch is copied, not moved, because the connection is passed on
    // whole later.
    NativeReplies replies(out, state.keys.send, connection.closed);
    auto admitted = co_await admit_viewer(viewer, replies, *host);
    if (!admitted) co_return std::move(admitted).error();

    // Accepted and the welcome; a failed write drops the new registration again.
    SessionHandle registration = std::move(admitted->registration);
    set_session_can_switch(registration.id, viewer.auth.switch_sides);
    if (auto w = co_await common::write_secure_message(out, state.keys.send, WireMsg{common::wire::Accepted{}}); !w) {
        co_return std::move(w).error();
    }
    // The welcome is built from the grant and the registration, so it has to come before the
    // registration is moved into the session.
    const WireMsg welcome{common::wire::Json{compact_json(make_welcome_message(false, admitted->grant, registration))}};
    if (auto w = co_await common::write_secure_message(out, state.keys.send, welcome); !w) {
        co_return std::move(w).error();
    }
    common::component_logger("quorvane_host::server")->info("{}: session started", viewer.label);
    // The sending cipher has already sealed the messages above, and the writer pump continues with
    // that same one. The replies object refers to the moved keys and must not be used past this
    // point.
    co_return co_await run_accepted_session(std::move(connection), std::move(state.keys), std::move(registration),
                                            viewer.label, std::move(host));
}

}  // namespace qv::host
