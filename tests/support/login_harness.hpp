// A scripted native login over a loopback socket, both ends with the real operations: the host's hello,
// the viewer's reply, the verdict, Login, the auth message, admission, the operator's question and
// decision, registration, Accepted, the welcome and the session loop; and a viewer that logs in with a
// password or a device token, sends its auth message and then a script of control messages.
#pragma once

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <variant>

#include "common/blocking.hpp"
#include "common/e2e.hpp"
#include "common/frames.hpp"
#include "tests/support/loopback.hpp"
#include "common/select.hpp"
#include "common/stream.hpp"
#include "host/core/session_loop.hpp"
#include "host/sessions/welcome.hpp"
#include "host/lib/runtime.hpp"
#include "tests/support/viewer_session_fixture.hpp"

namespace qv::host::testing {

namespace asio = boost::asio;
using Socket = asio::ip::tcp::socket;
using common::Expected;
using common::WireMsg;

inline constexpr std::size_t kSessionMessageMax = 1'000'000;
inline constexpr const char* kDenied = "the remote computer denied the connection";

struct HostOutcome {
    bool admitted = false;
    std::optional<AccessClass> access;
    std::string error;
};

// The host's side of one native session, until the viewer goes.
inline asio::awaitable<HostOutcome> run_host_session(common::ByteStream& s, std::string peer) {
    HostOutcome out;
    const auto password = current_password();
    common::HandshakeOffer offer = common::make_e2e_password_offer(password && password->normalize);
    {
        auto w = co_await common::write_blob(s, common::encode_e2e_hello(offer));
        if (!w) co_return out;
    }
    auto first = co_await common::read_blob(s, 1024);
    if (!first) co_return out;

    std::optional<DeviceLogin> login;
    std::optional<DeviceKey> device;
    std::optional<common::HandshakeOffer> device_offer;
    common::Bytes answer = std::move(*first);
    if (auto id = common::parse_device_record(answer)) {
        device = take_switch_token(*id);
        if (!device) {
            const common::Bytes refusal =
                common::encode_e2e_result(3, "this device is no longer trusted by the remote computer; enter the password");
            (void)co_await common::write_blob(s, refusal);
            out.error = "device not trusted";
            co_return out;
        }
        login = DeviceLogin{*id, device->label, device->switched, device->no_ask};
        device_offer = common::make_e2e_device_offer(device->salt);
        {
            auto w = co_await common::write_blob(s, common::encode_e2e_hello(*device_offer));
            if (!w) co_return out;
        }
        auto reply = co_await common::read_blob(s, 1024);
        if (!reply) co_return out;
        answer = std::move(*reply);
    }
    auto reply = common::parse_e2e_reply(answer);
    if (!reply) co_return out;
    auto handshake = device ? common::e2e_host_handshake(*device_offer, device->key.span(), *reply)
                            : common::e2e_password_handshake(offer, password ? password->text : "", *reply);
    if (!handshake) {
        const common::Bytes refusal = common::encode_e2e_result(1, device ? "device key rejected" : "wrong password");
        (void)co_await common::write_blob(s, refusal);
        out.error = "handshake failed";
        co_return out;
    }
    {
        auto w = co_await common::write_blob(s, common::encode_e2e_ok(handshake->host_proof));
        if (!w) co_return out;
    }
    common::SessionKeys& keys = handshake->keys;

    auto login_msg = co_await common::read_secure_message(s, keys.receive, kSessionMessageMax);
    if (!login_msg || !std::holds_alternative<common::Login>(*login_msg)) co_return out;
    auto auth_msg = co_await common::read_secure_message(s, keys.receive, kSessionMessageMax);
    if (!auth_msg || !std::holds_alternative<common::wire::Json>(*auth_msg)) {
        out.error = "no login message";
        co_return out;
    }
    const AuthMessage auth =
        parse_auth_message(std::get<common::wire::Json>(*auth_msg).text).value_or(AuthMessage{});

    const std::string label = viewer_label(login, auth, peer);
    const Admission admission = admit_device(login, auth, label, peer, true);
    ApprovalDecision decision = ApprovalDecision::Deny;
    const bool asked = std::holds_alternative<ApprovalQuestion>(admission);
    if (asked) {
        const WireMsg waiting{common::wire::Waiting{}};
        (void)co_await common::write_secure_message(s, keys.send, waiting);
        auto question = std::get<ApprovalQuestion>(admission);
        auto ask = [question] { return ask_connection_approval(question); };
        auto answered = co_await common::run_blocking(blocking_pool(), std::move(ask));
        decision = answered ? *answered : ApprovalDecision::Deny;
    } else {
        decision = std::get<ApprovalDecision>(admission);
    }
    const std::optional<TrustGrant> grant = apply_approval_decision(decision, login, auth, label);
    const bool password_login = !login.has_value();
    if (!admits(decision)) {
        const WireMsg rejected{common::wire::Rejected{kDenied}};
        (void)co_await common::write_secure_message(s, keys.send, rejected);
        note_password_use(password_login, false);
        out.error = "denied by operator";
        co_return out;
    }

    AccessClass access = AccessClass::Ordinary;
    if (login && !login->switched) access = asked ? AccessClass::Trusted : AccessClass::OwnDevice;
    if (password_login && decision == ApprovalDecision::Trust) access = AccessClass::Trusted;
    SessionHandle handle = register_session(label, peer, true, access, password_login);
    set_session_can_switch(handle.id, auth.switch_sides);
    out.admitted = true;
    out.access = access;
    const WireMsg accepted{common::wire::Accepted{}};
    (void)co_await common::write_secure_message(s, keys.send, accepted);
    const WireMsg welcome{common::wire::Json{compact_json(make_welcome_message(false, grant, handle))}};
    (void)co_await common::write_secure_message(s, keys.send, welcome);

    auto [out_tx, out_rx] = common::make_bounded_queue<std::string>(64);
    HostSession session = new_host_session(std::move(handle), new_send_window(false), std::move(out_tx), DirectPathKit{});
    auto [event_tx, event_rx] = common::make_bounded_queue<common::FileChunk>(4);
    set_event_sender(session, std::move(event_tx));

    // The socket's reader feeds a queue, so that the loop below never drops a half-read frame.
    auto [in_tx, in_rx] = common::make_bounded_queue<WireMsg>(16);
    auto reader = [](common::ByteStream& stream, common::RecordCipher& receive,
                     common::QueueSender<WireMsg> to_loop) -> asio::awaitable<void> {
        for (;;) {
            auto msg = co_await common::read_secure_message(stream, receive, kSessionMessageMax);
            if (!msg) co_return;
            const bool queued = co_await to_loop.send(std::move(*msg));
            if (!queued) co_return;
        }
    };
    auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(executor, reader(s, keys.receive, std::move(in_tx)), asio::detached);

    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        auto own = common::wait_any_ready(&in_rx, &out_rx, &event_rx);
        auto core = run_session_core(session);
        std::variant<std::optional<std::size_t>, CoreEvent> fired = co_await (std::move(own) || std::move(core));
        if (fired.index() == 1) {
            CoreEvent event = std::get<1>(std::move(fired));
            if (auto* text = std::get_if<core_event::SendText>(&event)) {
                WireMsg msg{common::wire::Json{text->text}};
                (void)co_await common::write_secure_message(s, keys.send, msg);
            } else if (std::holds_alternative<core_event::EndSession>(event)) {
                co_return out;
            }
            continue;
        }
        auto in = in_rx.try_recv();
        if (in.status == common::QueueStatus::Closed) co_return out;
        if (in.status == common::QueueStatus::Item) {
            if (auto* json = std::get_if<common::wire::Json>(&*in.item)) {
                (void)dispatch_viewer_message(session, json->text);
            } else if (auto* input = std::get_if<common::InputEvent>(&*in.item)) {
                apply_input(session, *input);
            }
        }
        auto text = out_rx.try_recv();
        if (text.status == common::QueueStatus::Item) {
            const WireMsg msg{common::wire::Json{std::move(*text.item)}};
            (void)co_await common::write_secure_message(s, keys.send, msg);
        }
        auto chunk = event_rx.try_recv();
        if (chunk.status == common::QueueStatus::Item) {
            const WireMsg msg{std::move(*chunk.item)};
            (void)co_await common::write_secure_message(s, keys.send, msg);
        }
    }
}

struct ViewerOutcome {
    std::vector<WireMsg> received;  // after the handshake, in order
    std::string error;
};

// The viewer: logs in, sends Login and its auth message, reads until the host's verdict (and the welcome
// when admitted), then sends each scripted message and reads one reply to each before it closes.
inline asio::awaitable<ViewerOutcome> run_scripted_viewer(common::ByteStream& s, Socket& socket, std::string secret,
                                                          std::optional<std::string> token, std::string auth,
                                                          std::vector<std::string> script) {
    ViewerOutcome out;
    auto hello = co_await common::read_blob(s, 1024);
    if (!hello) co_return out;
    auto parsed = common::parse_host_hello(*hello);
    if (!parsed) co_return out;
    if ((parsed->mode & 1) && token) {
        const common::Bytes record = common::make_device_record(*token);
        (void)co_await common::write_blob(s, record);
        auto next = co_await common::read_blob(s, 1024);
        if (!next) co_return out;
        hello = std::move(next);
        secret = *token;
    }
    auto client = common::run_client_handshake(*hello, secret);
    if (!client) {
        auto refusal = common::parse_handshake_result(*hello);
        out.error = refusal ? "unexpected" : refusal.error().full_text();
        co_return out;
    }
    (void)co_await common::write_blob(s, client->reply);
    auto verdict = co_await common::read_blob(s, 1024);
    if (!verdict) co_return out;
    auto proof = common::parse_handshake_result(*verdict);
    if (!proof) {
        out.error = proof.error().full_text();
        co_return out;
    }
    auto keys = common::verify_host_proof(client->host_proof_key.span(), client->transcript, std::move(client->keys), *proof);
    if (!keys) co_return out;

    const WireMsg login_msg{common::Login{}};
    (void)co_await common::write_secure_message(s, keys->send, login_msg);
    const WireMsg auth_msg{common::wire::Json{auth}};
    (void)co_await common::write_secure_message(s, keys->send, auth_msg);
    for (;;) {
        auto msg = co_await common::read_secure_message(s, keys->receive, kSessionMessageMax);
        if (!msg) co_return out;
        out.received.push_back(*msg);
        if (std::holds_alternative<common::wire::Rejected>(*msg)) co_return out;
        if (std::holds_alternative<common::wire::Json>(*msg)) break;  // the welcome
    }
    for (const std::string& line : script) {
        const WireMsg line_msg{common::wire::Json{line}};
        (void)co_await common::write_secure_message(s, keys->send, line_msg);
        auto msg = co_await common::read_secure_message(s, keys->receive, kSessionMessageMax);
        if (!msg) co_return out;
        out.received.push_back(*msg);
    }
    boost::system::error_code ec;
    socket.shutdown(Socket::shutdown_both, ec);
    co_return out;
}

class LoginHarness : public ViewerSessionFixture {
protected:
    void SetUp() override {
        ViewerSessionFixture::SetUp();
        setenv("QUORVANE_PASS", "correct horse 42", 1);
        (void)init_password(false);
    }

    std::pair<HostOutcome, ViewerOutcome> login(std::string secret, std::optional<std::string> token,
                                                std::string auth, std::vector<std::string> script = {}) {
        qv::testing::LoopbackPair pair;
        common::StreamRef<Socket> host_end(pair.left);
        common::StreamRef<Socket> viewer_end(pair.right);
        return pair.run_both(run_host_session(host_end, "app 10.0.0.9:50000"),
                             run_scripted_viewer(viewer_end, pair.right, std::move(secret), std::move(token),
                                                 std::move(auth), std::move(script)));
    }

    static std::string json_text(const WireMsg& m) {
        auto* j = std::get_if<common::wire::Json>(&m);
        return j ? j->text : std::string("(not a control message)");
    }
};

}  // namespace qv::host::testing
