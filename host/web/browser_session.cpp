/*
 * Carries a browser connection from its first message to its close. A local page's hello chooses
 * between the encrypted handshake and a plain password login; both lead through admission to
 * run_browser_session. From with_pumps onwards the session touches the carrier only through
 * bounded queues, with one coroutine writing and one reading. Ending is signalled by closing: a
 * finished reader closes the inbound queue, and a finished session drops its channels, which stops
 * the writer. An encrypted page may also move to a direct path, whose sending half reaches the
 * writer through a queue of its own.
 */
#include "host/web/browser_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include <nlohmann/json.hpp>

#include "common/async_waits.hpp"
#include "common/base64.hpp"
#include "common/blocking.hpp"
#include "common/e2e.hpp"
#include "common/logging.hpp"
#include "common/select.hpp"
#include "common/text.hpp"
#include "host/approval/operator.hpp"
#include "host/auth/auth.hpp"
#include "host/auth/lockout.hpp"
#include "host/core/admission_flow.hpp"
#include "host/approval/auth_message.hpp"
#include "host/core/host_session.hpp"
#include "host/core/running_session.hpp"
#include "host/core/session_pumps.hpp"
#include "host/input/input.hpp"
#include "host/p2p/p2p_session.hpp"
#include "host/core/welcome.hpp"
#include "host/status/status.hpp"
#include "host/video/encoder_threads.hpp"
#include "host/web/browser_protocol.hpp"
#include "host/web/web_log.hpp"

namespace qv::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Bytes;
using common::Error;
using common::Expected;
using common::WireMsg;
using Clock = std::chrono::steady_clock;

namespace {

// The next item of the queue before the deadline; none on time-out or when it closed. Only plain
// values pass through the race with the timer.
template <class T>
asio::awaitable<std::optional<T>> recv_until(common::QueueReceiver<T>& queue, Clock::time_point deadline) {
    for (;;) {
        // The queue is tried before the clock is looked at, so an item already waiting is returned
        // even if the deadline has passed.
        auto got = queue.try_recv();
        if (got.status == common::QueueStatus::Item) co_return std::move(*got.item);
        if (got.status == common::QueueStatus::Closed || Clock::now() >= deadline) co_return std::nullopt;
        // The race yields just a readiness flag, and the item is taken by try_recv on the next
        // turn. An item can therefore not be lost inside a branch that the timer cancels.
        auto woke = co_await (common::wait_ready(queue) || common::sleep_until(deadline));
        if (woke.index() != 0 || !std::get<0>(woke)) co_return std::nullopt;
    }
}

// Spawns the task; the receiver closes when it has ended.
common::OneShotReceiver<bool> spawn_tracked(asio::any_io_executor executor, asio::awaitable<void> body) {
    // Nothing is sent through this pair. The sender lives in the spawned coroutine's frame, and
    // its destruction at the end of the task is the signal.
    auto [done_tx, done_rx] = common::make_oneshot<bool>();
    // The lambda captures nothing and takes both values as parameters, which are kept in the
    // coroutine frame. Captures would belong to the lambda object, which is gone once this
    // function returns while the task still runs.
    auto run = [](asio::awaitable<void> b, common::OneShotSender<bool> done) -> asio::awaitable<void> {
        co_await std::move(b);
    };
    asio::co_spawn(executor, run(std::move(body), std::move(done_tx)), asio::detached);
    // A structured binding is not moved implicitly by return, hence the explicit move.
    return std::move(done_rx);
}

// Raises the flag that matches the session's picture format. The flags are shared by the process
// and not tied to a session, and several requests raised before one is served merge into one.
void request_key_picture(bool jpeg) {
    if (jpeg) {
        jpeg_refresh_request.store(true);
    } else {
        h264_keyframe_request.store(true);
    }
}

std::string lockout_text(std::uint64_t seconds) {
    return "too many wrong attempts; try again in " + std::to_string(seconds) + " s";
}

// Admission replies as control texts on the session's JSON channel (sealed by the writer, or plain for
// the legacy page).
class ChannelReplies final : public AdmissionReplies {
public:
    // The inbound queue is held by reference and stays with the caller, who hands it on to the
    // session after admission. It must outlive this object and must not be moved while a reply is
    // pending.
    ChannelReplies(common::QueueSender<std::string> json, common::QueueReceiver<WireMsg>& inbound)
        : json_(std::move(json)), inbound_(inbound) {}
    asio::awaitable<Expected<void>> send_waiting() override {
        std::string text = R"({"t":"wait"})";
        // The send consumes the sender it is given, so a copy is used and json_ remains good for a
        // later reply.
        common::QueueSender<std::string> json = json_;
        const bool sent = co_await common::send(std::move(json), std::move(text));
        if (!sent) co_return Error("connection closed");
        co_return Expected<void>{};
    }
    asio::awaitable<Expected<void>> send_rejected(std::string reason) override {
        std::string text = reject_json(reason);
        common::QueueSender<std::string> json = json_;
        const bool sent = co_await common::send(std::move(json), std::move(text));
        if (!sent) co_return Error("connection closed");
        co_return Expected<void>{};
    }
    // The reader closes the inbound queue when the page's connection ends; a message the page sent
    // meanwhile stays queued for the session, and a close behind it is not seen.
    asio::awaitable<bool> wait_viewer_gone() override {
        const bool ready = co_await common::wait_ready(inbound_);
        if (!ready) co_return false;
        // Ready with nothing queued means the queue was closed, so the page has gone.
        if (inbound_.size() == 0) co_return true;
        // A queued message would keep the queue ready, so waiting on it again would return at
        // once. The base class's wait takes over and the message is left in place.
        co_return co_await AdmissionReplies::wait_viewer_gone();
    }

private:
    common::QueueSender<std::string> json_;
    common::QueueReceiver<WireMsg>& inbound_;
};

// Admission replies sent straight on the carrier, for the plain page before its writer exists.
class LinkReplies final : public AdmissionReplies {
public:
    // Writes on the carrier without a queue, so it may be used only while no writer runs on the
    // same link. run_legacy_login finishes admission before it starts the pumps.
    explicit LinkReplies(BrowserLinkOut& out) : out_(out) {}
    asio::awaitable<Expected<void>> send_waiting() override { co_return co_await out_.send_text(R"({"t":"wait"})"); }
    asio::awaitable<Expected<void>> send_rejected(std::string reason) override {
        // Kept in a named local so that the text stays alive until the send has completed.
        const std::string text = reject_json(reason);
        co_return co_await out_.send_text(text);
    }

private:
    BrowserLinkOut& out_;
};

// A page without encryption cannot keep a device token safe: whatever the operator answers, such a
// viewer is admitted for this session only.
class PlainPageOperator final : public Operator {
public:
    PlainPageOperator(std::shared_ptr<Operator> inner, std::string label)
        : inner_(std::move(inner)), label_(std::move(label)) {}
    ApprovalDecision ask_connection_approval(const ApprovalQuestion& question) override {
        const ApprovalDecision d = inner_->ask_connection_approval(question);
        // Both lasting answers are turned into AllowOnce, and other answers pass unchanged. The
        // status line tells the operator that the choice was not taken as given. The other
        // questions go straight to the wrapped operator.
        if (d == ApprovalDecision::Trust || d == ApprovalDecision::Mine) {
            print_status_line(label_ + ": not trusted, admitted for this session only: the page has no encryption");
            return ApprovalDecision::AllowOnce;
        }
        return d;
    }
    bool ask_file_access(std::string_view who) override { return inner_->ask_file_access(who); }
    bool ask_trust_relay_certificate(std::string_view server, std::string_view fingerprint) override {
        return inner_->ask_trust_relay_certificate(server, fingerprint);
    }
    bool ask_switch_sides(std::string_view who) override { return inner_->ask_switch_sides(who); }
    bool ask_show_screen(std::string_view who, std::string_view title) override {
        return inner_->ask_show_screen(who, title);
    }
    bool ask_share_screens(std::string_view who, std::uint64_t listed, std::uint64_t unshared) override {
        return inner_->ask_share_screens(who, listed, unshared);
    }
    void close() override { inner_->close(); }

private:
    std::shared_ptr<Operator> inner_;
    std::string label_;
};

// The running session's output as browser payloads on the writer's channels.
class BrowserOutlet final : public SessionOutlet {
public:
    // Channels and session are held by reference and must outlive the outlet; run_browser_session
    // has both in its frame before it creates one.
    BrowserOutlet(const BrowserChannels& channels, const HostSession& session, bool jpeg)
        : channels_(channels), session_(session), jpeg_(jpeg) {}

    // Does not wait for room. The result goes back to the session loop, which can tell whether the
    // picture was queued, whereas sound and texts that find no room are dropped without notice.
    common::TrySend offer_picture(const EncodedFrame& frame) override {
        const auto header = BrowserFrameHeader::of(frame.key, jpeg_, frame.width, frame.height, frame.seq);
        return channels_.video.try_send(make_browser_video_payload(header, frame.data));
    }
    void offer_sound(const AudioPacket& p) override {
        // Read once per packet, so the codec in the head and the data chosen for it agree even if
        // the setting changes between packets.
        const bool pcm = session_.feeds.audio_pcm;
        const auto head = BrowserSoundPacket::of(pcm ? SoundCodec::Pcm : SoundCodec::Opus, p.seq);
        (void)channels_.sound.try_send(make_browser_sound_payload(head, pcm ? p.pcm : p.opus));
    }
    void offer_text(std::string text) override { (void)channels_.json.try_send(std::move(text)); }
    // Waits for room instead of trying once like the other outputs, because this text tells the
    // page why its session ended. A closed queue is ignored, as there is nobody left to tell.
    asio::awaitable<void> send_end_notice(bool host_closing) override {
        nlohmann::json notice = {{"code", "ended"},
                                 {"msg", host_closing ? "Quorvane was closed on the remote computer"
                                                      : "the remote computer's user ended the session"},
                                 {"t", "reject"}};
        std::string text = common::compact_json(notice);
        (void)co_await common::send(channels_.json, std::move(text));
    }

private:
    const BrowserChannels& channels_;
    const HostSession& session_;
    bool jpeg_;
};

// What a successful handshake leaves for the rest of the session. An empty `device` means that the
// page logged in with the password.
struct HandshakeDone {
    common::SessionKeys keys;
    std::optional<DeviceLogin> device;
};

// Wrapped so that a failed check is told apart from a job that did not run.
struct KeyExchange {
    Expected<common::HostHandshake> result;
};

// The host's side of the handshake. An error is a failure worth a log line; none is a quiet end (no
// reply in time, or the page was told why it is turned away).
asio::awaitable<Expected<std::optional<HandshakeDone>>> browser_handshake(BrowserLinkIn& in, BrowserLinkOut& out,
                                                                          const BrowserPeer& peer,
                                                                          const HostContext& host,
                                                                          const BrowserTimers& timers) {
    using Result = std::optional<HandshakeDone>;
    // One snapshot supplies both the normalisation flag in the offer and the text checked later,
    // so a password change during the handshake cannot mix old and new.
    const std::optional<CurrentPassword> password = current_password();
    if (!password) co_return Error("password not initialized");
    common::HandshakeOffer offer = common::make_e2e_password_offer(password->normalize);
    if (auto w = co_await out.send_text(make_e2e_offer_json(offer, "password")); !w) co_return std::move(w).error();

    auto text = co_await in.next_handshake_text(Clock::now() + timers.offer_reply);
    // No text before the deadline is the quiet end, unlike a text that does not parse, which is
    // returned as an error.
    if (!text) co_return Result{};
    auto reply = common::parse_strict_json(*text);
    if (!reply) co_return Error("bad handshake message", std::move(reply).error());

    std::optional<DeviceKey> device;
    std::optional<DeviceLogin> device_login;
    std::optional<common::HandshakeOffer> device_offer;
    // The password offer always goes out first. A page that wants to log in as a device answers
    // with "e2e2d" and its ID, receives a second offer made with that device's salt, and its next
    // message replaces `reply`. Both routes then meet at the "e2e2" below.
    if (reply->is_object() && reply->contains("t") && (*reply)["t"] == "e2e2d") {
        // Checked before the ID is looked up, so a locked-out source gets the same answer for a
        // known ID and an unknown one.
        if (const LockoutStatus locked = lockout_status(peer.lockout_source); locked.locked) {
            (void)co_await out.send_text(reject_json(lockout_text(locked.seconds)));
            co_return Result{};
        }
        std::string device_id;
        // A missing ID, or one that is not a string, stays empty and goes through the same lookup
        // as others.
        if (auto it = reply->find("dev"); it != reply->end() && it->is_string()) device_id = it->get<std::string>();
        device = take_switch_token(device_id);
        if (!device) {
            // An unknown device ID counts as a failed login of this source, just like a wrong
            // password.
            record_login_result(peer.lockout_source, false);
            (void)co_await out.send_text(unknown_device_reject_json());
            co_return Result{};
        }
        // Copied now because `device` is moved into the exchange job below. It leaves this
        // function only if the proof holds.
        device_login = DeviceLogin{device_id, device->label, device->switched, device->no_ask};
        device_offer = common::make_e2e_device_offer(device->salt);
        if (auto w = co_await out.send_text(make_e2e_offer_json(*device_offer, "device")); !w) {
            co_return std::move(w).error();
        }
        text = co_await in.next_handshake_text(Clock::now() + timers.device_reply);
        if (!text) co_return Result{};
        reply = common::parse_strict_json(*text);
        if (!reply) co_return Error("bad handshake message", std::move(reply).error());
    }

    // From here just an "e2e2" is accepted; a second "e2e2d" fails as an unexpected message.
    auto e2e2 = read_e2e2_reply(*reply);
    if (!e2e2) co_return std::move(e2e2).error();
    // For a password login this is the first lockout check. For a device it is the second, since
    // other connections from the same source may have failed while this one waited for its reply.
    if (const LockoutStatus locked = lockout_status(peer.lockout_source); locked.locked) {
        (void)co_await out.send_text(reject_json(lockout_text(locked.seconds)));
        co_return Result{};
    }

    std::function<KeyExchange()> exchange;
    if (device) {
        // std::function needs a copyable callable, and the shared pointers provide that without
        // requiring it of the offer or the key. The job owns all it uses and does not refer to
        // this coroutine's frame.
        exchange = [offer = std::make_shared<common::HandshakeOffer>(std::move(*device_offer)),
                    key = std::make_shared<DeviceKey>(std::move(*device)), r = std::move(*e2e2)]() {
            return KeyExchange{common::e2e_host_handshake(*offer, key->key.span(), r)};
        };
    } else {
        exchange = [offer = std::make_shared<common::HandshakeOffer>(std::move(offer)), secret = password->text,
                    r = std::move(*e2e2)]() { return KeyExchange{common::e2e_password_handshake(*offer, secret, r)}; };
    }
    // The key computation runs on the blocking pool, so the other coroutines on this executor are
    // not held up by it.
    Expected<KeyExchange> job = co_await common::run_blocking(*host.blocking, std::move(exchange));
    // A job that did not run says nothing about the password, so it is not recorded as a failed
    // login.
    if (!job) co_return std::move(job).error();
    if (!job->result) {
        // Recorded before the pause, so that parallel attempts from the same source count at once
        // and not after the delay.
        record_login_result(peer.lockout_source, false);
        co_await common::sleep_for(timers.failed_proof_pause);
        (void)co_await out.send_text(reject_json(device_login ? "device key rejected" : "wrong password"));
        co_return Result{};
    }
    record_login_result(peer.lockout_source, true);
    if (auto w = co_await out.send_text(make_e2e_proof_json(job->result->host_proof)); !w) {
        co_return std::move(w).error();
    }
    // Set for password logins alone, and after the proof has been sent.
    if (!device_login) password_used_flag().store(true);
    co_return HandshakeDone{std::move(job->result->keys), std::move(device_login)};
}

// The part every carrier shares once the page may talk: the writer and the reader around `session`,
// which gets the session side's ends. Returns after the reader was stopped and the writer finished.
template <class Session>
asio::awaitable<void> with_pumps(BrowserLink link, std::optional<common::RecordCipher> send,
                                 std::optional<common::RecordCipher> receive, bool jpeg, Session session) {
    auto executor = co_await asio::this_coro::executor;
    auto [channels, receivers] = new_browser_channels();
    // The bound holds the reader back when the session falls behind, instead of letting messages
    // pile up in memory.
    auto [inbound_tx, inbound_rx] = common::make_bounded_queue<WireMsg>(kBrowserInboundCapacity);
    std::shared_ptr<BrowserLinkOut> out(std::move(link.out));
    std::shared_ptr<BrowserLinkIn> in(std::move(link.in));
    // The sending cipher goes to the writer and the receiving one to the reader, so each has a
    // single user and its counter follows the order of the records.
    auto writer_done =
        spawn_tracked(executor, browser_writer(std::move(out), std::move(receivers), std::move(send), jpeg));
    PumpTask reader(executor, browser_reader(std::move(in), std::move(inbound_tx), std::move(receive)));
    // The channels are moved in, so their senders end with the session; that closes the queues and
    // lets the writer finish.
    co_await session(std::move(channels), std::move(inbound_rx));
    // The reader may be waiting on a silent page and has to be stopped. The writer is awaited
    // instead, so that texts still queued, such as an end notice, can go out before the link
    // closes.
    reader.abort();
    (void)co_await common::recv(writer_done);
}

asio::awaitable<void> run_legacy_login(BrowserLink link, const common::Json& hello, const BrowserPeer& peer,
                                       std::shared_ptr<const HostContext> host, const BrowserTimers& timers) {
    // A missing password reads as empty and a longer one is cut to 256 characters before the
    // check.
    const std::string password = json_str_field(hello, "password", 256);
    const PasswordCheck check = check_password(password, peer.lockout_source);
    if (check.outcome == PasswordCheck::Locked) {
        (void)co_await link.out->send_text(reject_json(lockout_text(check.locked_seconds)));
        co_return;
    }
    // A lockout is answered at once above, while a refused password waits out the pause first, as
    // in the encrypted handshake.
    if (check.outcome != PasswordCheck::Accepted) {
        co_await common::sleep_for(timers.failed_proof_pause);
        (void)co_await link.out->send_text(reject_json("wrong password"));
        co_return;
    }
    password_used_flag().store(true);
    print_status_line(peer.label + ": connected without encryption");

    // The hello's device token is not used: it came in clear, and a plain page gets no new one either.
    ViewerIdentity viewer;
    viewer.auth.resume = json_str_field(hello, "resume", 64);
    std::string vid = json_str_field(hello, "vid", 64);
    // An ID is taken over only with 16 to 64 ASCII letters or digits; one of 15 is ignored and the
    // field keeps its default. The upper bound comes from the cut above.
    if (vid.size() >= 16 && is_ascii_alnum(vid)) viewer.auth.vid = std::move(vid);
    viewer.label = viewer_label(std::nullopt, viewer.auth, peer.label);
    viewer.peer_text = peer.label;
    viewer.desktop_app = false;
    // The wrapped operator serves the admission alone. The running session below gets the
    // unwrapped `host`.
    const HostContext plain{std::make_shared<PlainPageOperator>(host->questions, viewer.label), host->tasks,
                            host->blocking};
    LinkReplies replies(*link.out);
    auto admitted = co_await admit_viewer(viewer, replies, plain);
    if (!admitted) co_return;

    // Empty ciphers make the writer and the reader pass messages in clear.
    std::optional<common::RecordCipher> plain_send;
    std::optional<common::RecordCipher> plain_receive;
    // The lambda may capture by reference because this coroutine stays suspended, with its locals
    // alive, until with_pumps has finished.
    co_await with_pumps(std::move(link), std::move(plain_send), std::move(plain_receive), peer.jpeg,
                        [&](BrowserChannels channels, common::QueueReceiver<WireMsg> inbound) -> asio::awaitable<void> {
                            // Without session keys there is no direct path, and the empty grant
                            // keeps a device token out of the welcome, in line with admission for
                            // this session only.
                            std::optional<DirectCiphers> no_direct;
                            std::optional<TrustGrant> no_grant;
                            co_await run_browser_session(std::move(no_direct), std::move(no_grant),
                                                         std::move(admitted->registration), std::move(channels),
                                                         std::move(inbound), peer.jpeg, host, timers.running);
                        });
}

}  // namespace

// Each kind of output has its own queue, so a backlog of pictures or file data cannot take the
// room of control texts, and the writer can choose between them by priority.
std::pair<BrowserChannels, BrowserChannelReceivers> new_browser_channels() {
    auto [json_tx, json_rx] = common::make_bounded_queue<std::string>(kBrowserJsonCapacity);
    auto [video_tx, video_rx] = common::make_bounded_queue<Bytes>(kBrowserVideoCapacity);
    auto [sound_tx, sound_rx] = common::make_bounded_queue<Bytes>(kBrowserSoundCapacity);
    auto [down_tx, down_rx] = common::make_bounded_queue<std::string>(kBrowserDownloadCapacity);
    auto [direct_tx, direct_rx] = common::make_bounded_queue<DirectPathSender>(kBrowserDirectCapacity);
    return {BrowserChannels{std::move(json_tx), std::move(video_tx), std::move(sound_tx), std::move(down_tx),
                            std::move(direct_tx)},
            BrowserChannelReceivers{std::move(json_rx), std::move(video_rx), std::move(sound_rx), std::move(down_rx),
                                    std::move(direct_rx)}};
}

// Sends for the session while it runs, one item per turn in a fixed order: control texts, sound,
// pictures, file data. Looking again from the top after each item means a waiting text is held up
// by one send at most.
asio::awaitable<void> browser_writer(std::shared_ptr<BrowserLinkOut> out, BrowserChannelReceivers src,
                                     std::optional<common::RecordCipher> send, bool jpeg) {
    std::optional<DirectPathSender> direct;
    bool direct_open = true;
    bool downloads_open = true;
    for (;;) {
        // A null pointer takes a queue out of the wait. Once closed, these two would otherwise go
        // on waking the loop with nothing to take.
        auto woke = co_await common::wait_any_ready(direct_open ? &src.direct : nullptr, &src.json, &src.sound,
                                                    &src.video, downloads_open ? &src.downloads : nullptr);
        if (!woke) co_return;

        // Looked at before a payload is taken, so the next item already goes by the new path. A
        // later path replaces an earlier one.
        if (direct_open) {
            auto d = src.direct.try_recv();
            if (d.status == common::QueueStatus::Item) {
                direct.emplace(std::move(*d.item));
                continue;
            }
            // The end of this queue means that no further path will be offered; one already held
            // stays in use.
            if (d.status == common::QueueStatus::Closed) direct_open = false;
        }
        std::optional<RecordKind> kind;
        Bytes payload;
        // Used for control texts and file data alike, since both travel as JSON records. Setting
        // `kind` also marks that this turn has its item.
        auto take_text = [&](common::QueueRecv<std::string>& r) {
            kind = RecordKind::Json;
            payload.assign(r.item->begin(), r.item->end());
        };
        // A closed text queue means that the session has ended, so the loop is left and the link
        // closed.
        if (auto j = src.json.try_recv(); j.status == common::QueueStatus::Item) {
            take_text(j);
        } else if (j.status == common::QueueStatus::Closed) {
            break;
        }
        // The lower queues are tried only while nothing has been taken; otherwise an item already
        // removed would be overwritten and lost.
        if (!kind) {
            if (auto s = src.sound.try_recv(); s.status == common::QueueStatus::Item) {
                kind = RecordKind::Sound;
                payload = std::move(*s.item);
            } else if (s.status == common::QueueStatus::Closed) {
                break;
            }
        }
        if (!kind) {
            if (auto v = src.video.try_recv(); v.status == common::QueueStatus::Item) {
                kind = RecordKind::Video;
                payload = std::move(*v.item);
            } else if (v.status == common::QueueStatus::Closed) {
                break;
            }
        }
        // File data moves only when the other queues had nothing. Its queue may close before the
        // session ends, so that switches it off here without stopping the writer.
        if (!kind && downloads_open) {
            if (auto f = src.downloads.try_recv(); f.status == common::QueueStatus::Item) {
                take_text(f);
            } else if (f.status == common::QueueStatus::Closed) {
                downloads_open = false;
            }
        }
        // A wake-up can come from a queue that has just closed, which leaves nothing to send.
        if (!kind) continue;

        if (direct) {
            Bytes plaintext;
            // The kind byte is added by hand because seal_record, which adds it for the link, is
            // not used on this path. A payload of 10 bytes becomes a plaintext of 11.
            plaintext.reserve(payload.size() + 1);
            plaintext.push_back(static_cast<std::uint8_t>(*kind));
            plaintext.insert(plaintext.end(), payload.begin(), payload.end());
            // If the path fails, this same payload goes on to the link below, so the current item
            // is not lost with it.
            if (co_await direct_path_send(*direct, plaintext)) continue;
            // Pictures in flight on the path are lost: the page needs a fresh key picture.
            direct.reset();
            request_key_picture(jpeg);
        }
        // Starts as success. On a plain page no branch below handles sound, so a sound packet is
        // dropped and the loop goes on.
        Expected<void> sent;
        if (send) {
            auto sealed = seal_record(*send, *kind, payload);
            if (!sealed) break;
            sent = co_await out->send_binary(*sealed);
        } else if (*kind == RecordKind::Json) {
            const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
            // A text message has to be valid UTF-8, so anything else goes out as an empty text.
            sent = co_await out->send_text(common::is_valid_utf8(text) ? text : std::string_view());
        } else if (*kind == RecordKind::Video) {
            sent = co_await out->send_binary(payload);
        }
        // After a failed send the carrier is not closed from here; the breaks above are the way to
        // the close below.
        if (!sent) co_return;
    }
    co_await out->close();
}

// Owns the sender of the inbound queue, so each return closes that queue and lets the session see
// that the page has gone.
asio::awaitable<void> browser_reader(std::shared_ptr<BrowserLinkIn> in, common::QueueSender<WireMsg> inbound,
                                     std::optional<common::RecordCipher> receive) {
    for (;;) {
        auto msg = co_await in->next();
        if (!msg) co_return;
        std::string text;
        if (receive) {
            // An encrypted session takes binary records alone; a text message is skipped and
            // cannot act as control input.
            if (msg->text) continue;
            auto opened = open_json_record(*receive, msg->data);
            // A record that fails to open ends the reader, while one that opens but holds no JSON
            // is skipped.
            if (!opened) co_return;
            if (!*opened) continue;
            text = std::move(**opened);
        } else {
            // A plain page is the reverse: binary messages are skipped, and so are texts above the
            // limit, without ending the session.
            if (!msg->text || msg->data.size() > kMaxBrowserJsonText) continue;
            text.assign(msg->data.begin(), msg->data.end());
        }
        WireMsg queued{common::wire::Json{std::move(text)}};
        // Waits while the queue is full, so a slow session slows the reading from the page. It
        // fails once the session has dropped its end.
        if (!co_await common::send(inbound, std::move(queued))) co_return;
    }
}

// Does the reader's work for the direct path, with that path's own cipher. `running` is not used
// in the body: its destruction with the frame tells the session that this pump has ended.
asio::awaitable<void> forward_opened_records(common::RecordCipher receive, common::QueueReceiver<Bytes> records,
                                             common::QueueSender<WireMsg> inbound,
                                             common::OneShotSender<bool> running) {
    for (;;) {
        auto next = co_await common::recv(records);
        if (next.status != common::QueueStatus::Item) co_return;
        auto opened = open_json_record(receive, *next.item);
        if (!opened) co_return;
        if (!*opened) continue;
        WireMsg msg{common::wire::Json{std::move(**opened)}};
        if (!co_await common::send(inbound, std::move(msg))) co_return;
    }
}

// Base64 makes the data a third longer, so 300 bytes become 400 characters. A file name need not
// be valid UTF-8 as JSON requires, so faulty bytes are replaced and the chunk is still sent.
std::string fdata_json(const common::FileChunk& chunk) {
    const nlohmann::json message = {{"data", common::encode_base64(chunk.data)},
                                    {"id", chunk.transfer_id},
                                    {"last", chunk.last},
                                    {"name", common::utf8_lossy(common::as_bytes(chunk.name))},
                                    {"offset", chunk.offset},
                                    {"t", "fdata"},
                                    {"total", chunk.total}};
    return common::compact_json(message);
}

// Moves one chunk at a time and waits when the writer's queue is full, which in turn fills the
// chunk queue and holds back its producer. Ends when either side closes.
asio::awaitable<void> forward_downloads(common::QueueReceiver<common::FileChunk> chunks,
                                        common::QueueSender<std::string> downloads) {
    for (;;) {
        auto next = co_await common::recv(chunks);
        if (next.status != common::QueueStatus::Item) co_return;
        std::string text = fdata_json(*next.item);
        if (!co_await common::send(downloads, std::move(text))) co_return;
    }
}

// Absent fields, non-strings and non-objects all give an empty string, so callers cannot tell them
// from an empty value. A longer value is cut, not refused: "abcdef" with n = 4 gives "abcd".
std::string json_str_field(const common::Json& value, std::string_view key, std::size_t n) {
    if (!value.is_object()) return {};
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return {};
    return common::first_chars(it->get_ref<const std::string&>(), n);
}

// Compares ranges directly, so the locale has no influence and bytes outside ASCII fail. Empty
// text passes; a caller that needs content must check the length too, as run_legacy_login does.
bool is_ascii_alnum(std::string_view text) {
    for (const char c : text) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

asio::awaitable<void> await_browser_approval(common::SessionKeys keys, std::optional<DeviceLogin> device,
                                             std::string peer_text, bool jpeg, common::QueueReceiver<WireMsg> inbound,
                                             BrowserChannels channels, std::shared_ptr<const HostContext> host,
                                             const BrowserTimers& timers) {
    // The first message has to be a valid auth message within this time. Silence, another message
    // type or a text that does not parse ends the session without a reply.
    auto first = co_await recv_until(inbound, Clock::now() + timers.auth);
    if (!first) co_return;
    const auto* json = std::get_if<common::wire::Json>(&*first);
    if (!json) co_return;
    std::optional<AuthMessage> auth = parse_auth_message(json->text);
    if (!auth) co_return;

    ViewerIdentity viewer;
    // Built before the next two lines move `auth` and `device` away.
    viewer.label = viewer_label(device, *auth, peer_text);
    viewer.auth = std::move(*auth);
    viewer.device = std::move(device);
    viewer.peer_text = peer_text;
    viewer.desktop_app = false;
    // Refers to `inbound`, which is therefore moved on only after admission has finished.
    ChannelReplies replies(channels.json, inbound);
    auto admitted = co_await admit_viewer(viewer, replies, *host);
    if (!admitted) {
        // The writer still has the refusal to deliver.
        co_await common::sleep_for(timers.turned_away_pause);
        co_return;
    }
    // Named first: g++ 12 destroys a braced temporary handed to a coroutine twice.
    std::optional<DirectCiphers> direct{DirectCiphers{std::move(keys.direct_send), std::move(keys.direct_receive)}};
    // The link ciphers were taken out of `keys` before this coroutine started, so the direct pair
    // is what it passes on. Unlike the plain login, it also passes the grant from admission.
    co_await run_browser_session(std::move(direct), std::move(admitted->grant), std::move(admitted->registration),
                                 std::move(channels), std::move(inbound), jpeg, std::move(host), timers.running);
}

asio::awaitable<void> run_browser_session(std::optional<DirectCiphers> direct_keys, std::optional<TrustGrant> grant,
                                          SessionHandle registration, BrowserChannels channels,
                                          common::QueueReceiver<WireMsg> inbound, bool jpeg,
                                          std::shared_ptr<const HostContext> host, SessionLoopTimers timers) {
    if (!host) host = default_host_context();
    auto executor = co_await asio::this_coro::executor;
    const std::string welcome = common::compact_json(make_welcome_message(jpeg, grant, registration));
    // Queued before the session exists, so the page has the welcome ahead of whatever the session
    // itself sends.
    if (!co_await common::send(channels.json, welcome)) co_return;
    // Read now because `registration` is moved into the session below.
    const std::string label = session_label_of(registration);

    std::optional<FrameReceiver> frames;
    // If the encoder does not start, the reason is logged and the session runs on with `frames`
    // empty.
    if (auto feed = jpeg ? start_jpeg_thread() : start_h264_thread()) {
        frames.emplace(feed->subscribe());
    } else {
        web_log()->warn("{}: {}", label, feed.error().full_text());
    }

    // Messages from the direct path have their own queue, and the session loop receives both
    // queues together.
    auto [direct_tx, direct_rx] = common::make_bounded_queue<WireMsg>(kBrowserInboundCapacity);
    DirectPathKit kit;
    if (direct_keys) {
        // The queue sender sits in a shared optional, so copies of the starter share it and it can
        // be taken once.
        auto starter = [executor,
                        sender = std::make_shared<std::optional<common::QueueSender<WireMsg>>>(std::move(direct_tx))](
                           common::QueueReceiver<Bytes> records, common::RecordCipher receive) -> InboundPumpDone {
            auto [running, done] = common::make_oneshot<bool>();
            // On a second start the sender is gone. `running` is destroyed on return, so the
            // receiver handed back reports a pump that has already ended.
            if (!*sender) return std::move(done);
            auto tx = std::move(**sender);
            sender->reset();
            asio::co_spawn(
                executor,
                forward_opened_records(std::move(receive), std::move(records), std::move(tx), std::move(running)),
                asio::detached);
            return std::move(done);
        };
        // The session gets the starter and the direct ciphers for setting up the path;
        // channels.direct is how the finished sending half reaches the writer.
        kit.transport = std::make_shared<DirectPathHandover>(DirectPathHandover{
            std::move(starter), std::move(direct_keys->send), std::move(direct_keys->receive), channels.direct});
    } else {
        // Moved into a local that dies at the end of this block, which closes the direct queue at
        // once. No path can start without keys, so nothing should look open.
        auto dropped = std::move(direct_tx);
    }
    // A fresh window starts stalled and raises the key-picture request for the newcomer.
    HostSession session =
        new_host_session(std::move(registration), new_send_window(jpeg), channels.json, std::move(kit), host);
    // File chunks go from the session through this queue to forward_downloads, which turns them
    // into texts for the writer's lowest-priority queue.
    auto [chunks_tx, chunks_rx] = common::make_bounded_queue<common::FileChunk>(kBrowserDownloadCapacity);
    set_event_sender(session, std::move(chunks_tx));
    PumpTask downloads(executor, forward_downloads(std::move(chunks_rx), channels.downloads));

    BrowserOutlet outlet(channels, session, jpeg);
    SessionInbound in{std::move(inbound), std::move(direct_rx)};
    const Expected<void> ended = co_await run_session_loop(session, frames, in, outlet, label, timers);
    if (!ended) web_log()->info("{}: no reply for 45 s, closing session", label);

    // These steps run however the loop ended. The page can send no further input from here on, so
    // whatever it still held has to be released by the host.
    downloads.abort();
    release_held_input();
    web_log()->info("{}: session closed", label);
}

asio::awaitable<void> run_secure_browser_session(BrowserLink link, BrowserPeer peer,
                                                 std::shared_ptr<const HostContext> host, BrowserTimers timers) {
    if (!host) host = default_host_context();
    auto done = co_await browser_handshake(*link.in, *link.out, peer, *host, timers);
    // Errors are logged, while an empty result ends quietly because it was a time-out or the page
    // has already been told.
    if (!done) {
        web_log()->debug("{}: handshake failed: {}", peer.label, done.error().full_text());
        co_return;
    }
    if (!*done) co_return;
    // Refers into `done`, which stays in this frame until the session is over, so the lambda can
    // move the remaining parts out later.
    HandshakeDone& hs = **done;
    // The link ciphers leave `hs.keys` here for the writer and the reader; the direct pair stays
    // behind for await_browser_approval.
    std::optional<common::RecordCipher> send{std::move(hs.keys.send)};
    std::optional<common::RecordCipher> receive{std::move(hs.keys.receive)};
    co_await with_pumps(std::move(link), std::move(send), std::move(receive), peer.jpeg,
                        [&](BrowserChannels channels, common::QueueReceiver<WireMsg> inbound) -> asio::awaitable<void> {
                            co_await await_browser_approval(std::move(hs.keys), std::move(hs.device), peer.label,
                                                            peer.jpeg, std::move(inbound), std::move(channels), host,
                                                            timers);
                        });
}

asio::awaitable<void> run_local_browser_session(BrowserLink link, std::string peer_ip,
                                                std::shared_ptr<const HostContext> host, BrowserTimers timers) {
    if (!host) host = default_host_context();
    auto text = co_await link.in->next_handshake_text(Clock::now() + timers.hello);
    if (!text) co_return;
    auto parsed = common::parse_strict_json(*text);
    // A hello that does not parse becomes an empty object and so takes the plain route, where its
    // password reads as empty.
    const common::Json hello = parsed ? std::move(parsed).value() : common::Json::object();
    BrowserPeer peer;
    peer.label = "browser " + peer_ip + " (local network)";
    // Failed logins are counted by address, so connections from the same one share a lockout.
    peer.lockout_source = peer_ip;
    // Presence and type are tested first because reading a missing key or a non-boolean is not
    // allowed here. A value of 1 or "true" counts as false, and the same holds for "e2e" below.
    peer.jpeg = hello.is_object() && hello.contains("jpeg") && hello["jpeg"].is_boolean() && hello["jpeg"].get<bool>();
    const bool secure =
        hello.is_object() && hello.contains("e2e") && hello["e2e"].is_boolean() && hello["e2e"].get<bool>();
    if (secure) {
        co_await run_secure_browser_session(std::move(link), std::move(peer), std::move(host), timers);
    } else {
        co_await run_legacy_login(std::move(link), hello, peer, std::move(host), timers);
    }
}

}  // namespace qv::host
