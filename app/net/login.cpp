/*
 * Logs the viewer in over an already open byte stream and returns the session keys.
 * run_viewer_handshake reads the host's hello, chooses between the device token and the password,
 * derives the keys on the blocking pool and checks the host's proof. run_viewer_login wraps it: it
 * takes the token from the shared state, records progress or refusal there, then sends the login
 * and auth messages encrypted and waits for the host's decision. The frames depend on each other,
 * so their order on the stream is fixed.
 */
#include "app/net/login.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <variant>

#include "common/blocking.hpp"
#include "common/crypto.hpp"
#include "common/protocol.hpp"
#include "common/e2e.hpp"
#include "common/frames.hpp"
#include "common/strict_json.hpp"
#include "common/text.hpp"

namespace qv::app {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Error;
using common::Expected;

namespace {

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // Maps A to Z by hand, so the result doesn't depend on the locale and other bytes stay as they
    // are.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

bool starts_with_hello_magic(const common::Bytes& bytes) {
    return bytes.size() >= 4 && bytes[0] == 'Q' && bytes[1] == 'V' && bytes[2] == 'E' && bytes[3] == '2';
}

asio::awaitable<Expected<common::Bytes>> read_first_frame(common::ByteStream& in,
                                                          std::chrono::steady_clock::duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto read = common::read_blob(in, kHandshakeFrameLimit);
    auto expire = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Whichever finishes first cancels the other. Only this first frame has a time limit; the
    // later reads in this code wait without one.
    auto first = co_await (std::move(read) || std::move(expire));
    if (first.index() == 1) co_return Error("the remote computer did not answer");
    co_return std::get<0>(std::move(first));
}

// A refusal from the host; `device_refused`: it means the stored token is no longer trusted, so the window
// forgets it. A lock-out or a host that failed its own proof leaves the token alone.
void refuse(ViewerShared& shared, const std::string& reason, bool device_login, bool device_refused) {
    auto s = shared.lock();
    if (device_refused) {
        s->device_rejected = true;
    } else if (!device_login && reason.find("wrong password") != std::string::npos) {
        // Found by the wording of the reason, and only for password logins, since a device login
        // involved no typed password.
        s->wrong_password = true;
    }
    s->status_text = "Rejected: " + reason;
    s->finished = true;
}

}  // namespace

std::string make_auth_text(const std::optional<std::string>& device_token, const HostStatusView& host,
                           std::string_view viewer_id) {
    common::Json auth = common::Json::object();
    // Without a token the key is still sent, as null.
    auth["device"] = device_token ? common::Json(*device_token) : common::Json(nullptr);
    auth["name"] = host.computer_name;
    // Side switching is offered only while the embedded host is online and has an ID by which it
    // can be reached.
    auth["switch"] = host.online && !host.computer_id.empty();
    auth["t"] = "auth";
    auth["vid"] = std::string(viewer_id);
    return common::compact_json(auth);
}

asio::awaitable<Expected<HandshakeOutcome>> run_viewer_handshake(common::ByteStream& in, common::ByteStream& out,
                                                                 std::string password, std::optional<std::string> token,
                                                                 asio::thread_pool& blocking, LoginOptions options,
                                                                 std::function<void(std::string_view)> progress) {
    const auto tell = [&progress](std::string_view text) {
        // The check is needed because calling an empty std::function throws.
        if (progress) progress(text);
    };
    tell("Checking the password (encrypted)...");
    auto first = co_await read_first_frame(in, options.first_frame_limit);
    if (!first) co_return std::move(first).error();
    common::Bytes hello = std::move(*first);
    if (token) token = lower_ascii(*token);

    bool device_login = false;
    // The token is used only when the password is blank after trimming, so a typed password wins.
    // Bit 0 of the hello's mode must also be set: mode 3 leads to a device login, mode 2 to the
    // password path, even with a blank password.
    if (token && common::trim_unicode(password).empty()) {
        auto parsed = common::parse_host_hello(hello);
        if (!parsed) co_return std::move(parsed).error();
        device_login = (parsed->mode & 1) != 0;
    }

    if (device_login) {
        tell("Logging in as a trusted device (encrypted)...");
        const common::Bytes record = common::make_device_record(*token);
        auto sent = co_await common::write_blob(out, record);
        if (!sent) co_return std::move(sent).error();
        auto answer = co_await common::read_blob(in, kHandshakeFrameLimit);
        if (!answer) co_return std::move(answer).error();
        // The host answers the device record with either a second hello, which starts with these
        // four bytes and replaces the first for the key derivation, or a verdict that ends the
        // login. In the second case only NotTrusted marks the token as refused.
        if (!starts_with_hello_magic(*answer)) {
            auto verdict = common::parse_handshake_result(*answer);
            const std::string reason = verdict ? std::string() : verdict.error().text();
            co_return HandshakeOutcome(HandshakeRefusal{
                reason, true, common::handshake_verdict(*answer) == common::HandshakeVerdict::NotTrusted, true});
        }
        hello = std::move(*answer);
    }

    // The job owns its copies; the secret's copy is wiped once the key derivation has run.
    std::string secret = device_login ? *token : password;
    const std::uint32_t floor = device_login ? common::kDeviceIterations : common::kPasswordOfferIterations;
    auto derive = [hello, secret = std::move(secret), floor]() mutable {
        auto result = common::run_client_handshake(hello, secret, floor);
        common::secure_wipe(secret);
        return result;
    };
    // Runs after the job has taken its copy and before the wait, so this coroutine doesn't hold
    // the secrets while the derivation runs. run_viewer_login keeps its own token for the auth
    // message.
    common::secure_wipe(password);
    if (token) common::secure_wipe(*token);
    auto client = co_await common::run_blocking(blocking, std::move(derive));
    if (!client) co_return std::move(client).error();

    auto sent = co_await common::write_blob(out, client->reply);
    if (!sent) co_return std::move(sent).error();
    auto verdict_frame = co_await common::read_blob(in, kHandshakeFrameLimit);
    if (!verdict_frame) co_return std::move(verdict_frame).error();
    auto proof = common::parse_handshake_result(*verdict_frame);
    // The session keys are handed on only through the check of the host's proof, so a host that
    // can't prove itself yields an error here instead of keys.
    Expected<common::SessionKeys> keys =
        proof ? common::verify_host_proof(client->host_proof_key.span(), client->transcript, std::move(client->keys),
                                          *proof)
              : Expected<common::SessionKeys>(proof.error());
    if (!keys) {
        using common::HandshakeVerdict;
        // A proof that parsed but failed the check is treated as Accepted, which makes not_trusted
        // false and so keeps the stored token. The device_login condition below does the same for
        // a refused password.
        const HandshakeVerdict verdict = proof ? HandshakeVerdict::Accepted : common::handshake_verdict(*verdict_frame);
        const bool not_trusted = verdict == HandshakeVerdict::NotTrusted || verdict == HandshakeVerdict::Refused;
        co_return HandshakeOutcome(
            HandshakeRefusal{keys.error().text(), device_login, device_login && not_trusted, false});
    }
    co_return HandshakeOutcome(ViewerKeys{std::move(*keys), device_login});
}

asio::awaitable<Expected<common::SessionKeys>> run_viewer_login(common::ByteStream& in, common::ByteStream& out,
                                                                std::string password, ViewerShared& shared,
                                                                asio::thread_pool& blocking, LoginOptions options) {
    std::optional<std::string> token;
    {
        // Copied in its own scope, so the lock is released before the coroutine first suspends.
        auto s = shared.lock();
        if (s->device_token) token = lower_ascii(*s->device_token);
    }
    std::function<void(std::string_view)> progress = [&shared](std::string_view text) {
        shared.lock()->status_text = std::string(text);
    };
    auto handshake =
        co_await run_viewer_handshake(in, out, std::move(password), token, blocking, options, std::move(progress));
    if (!handshake) co_return std::move(handshake).error();
    if (const auto* refused = std::get_if<HandshakeRefusal>(&*handshake)) {
        refuse(shared, refused->reason, refused->device_login, refused->device_refused);
        // Gives this case its own error text, so the caller can tell a refusal of the device
        // record from later ones.
        if (refused->at_device_record) co_return Error("device not trusted");
        co_return Error("rejected: " + refused->reason);
    }
    ViewerKeys viewer_keys = std::get<ViewerKeys>(std::move(*handshake));
    common::SessionKeys& keys = viewer_keys.keys;
    const bool device_login = viewer_keys.device_login;

    const common::WireMsg login_msg{common::Login{common::kProtocolVersion, std::string(), true, true}};
    auto wrote = co_await common::write_secure_message(out, keys.send, login_msg);
    if (!wrote) co_return std::move(wrote).error();
    // After a device login the host has already received the token in the device record, so auth
    // carries null. After a password login it carries the stored token, if there is one.
    const std::optional<std::string> auth_token = device_login ? std::nullopt : token;
    const common::WireMsg auth_msg{
        common::wire::Json{make_auth_text(auth_token, host_status_snapshot(), load_viewer_id())}};
    wrote = co_await common::write_secure_message(out, keys.send, auth_msg);
    if (!wrote) co_return std::move(wrote).error();

    // Waiting may come any number of times while the remote user decides. Accepted leaves the
    // loop; a rejection, a read error or any other message ends the login.
    for (;;) {
        auto reply = co_await common::read_secure_message(in, keys.receive, kLoginMessageLimit);
        if (!reply) co_return std::move(reply).error();
        if (std::holds_alternative<common::wire::Waiting>(*reply)) {
            shared.lock()->status_text = "Waiting for the remote computer to accept...";
            continue;
        }
        if (auto* rejected = std::get_if<common::wire::Rejected>(&*reply)) {
            const std::string reason = rejected->reason;
            {
                // Setting finished here makes connection_task keep this text when the error below
                // reaches it.
                auto s = shared.lock();
                s->status_text = "Rejected: " + reason;
                s->finished = true;
            }
            co_return Error("rejected: " + reason);
        }
        if (std::holds_alternative<common::wire::Accepted>(*reply)) break;
        co_return Error("unexpected reply");
    }

    bool sound = true;
    {
        auto s = shared.lock();
        s->status_text = "Connected";
        s->accepted = true;
        s->connected = true;
    }
    // Read only after acceptance, so a change made while waiting still counts. The temporary lock
    // is gone before the write suspends.
    sound = shared.lock()->sound_wanted;
    const common::WireMsg audio_msg{
        common::wire::Json{sound ? R"({"on":true,"t":"audio"})" : R"({"on":false,"t":"audio"})"}};
    wrote = co_await common::write_secure_message(out, keys.send, audio_msg);
    if (!wrote) co_return std::move(wrote).error();
    // keys is a reference into viewer_keys, so without the move this would ask for a copy.
    co_return std::move(keys);
}

}  // namespace qv::app
