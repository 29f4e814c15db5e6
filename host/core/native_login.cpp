/*
 * Brings a viewer from the first hello to its unparsed "auth" text. The host sends an offer, reads
 * the answer, runs the key exchange on the blocking pool and returns its proof; a trusted device
 * gets a second offer and answer in between. Only then are there session keys, and the last two
 * messages are read sealed with them. Wrong passwords, unknown devices and failed proofs are
 * recorded under the lock-out source, as is a success. Each wait for the viewer has a time limit.
 */
#include "host/core/native_login.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>

#include "common/async_waits.hpp"
#include "common/blocking.hpp"
#include "common/frames.hpp"
#include "host/auth/auth.hpp"
#include "host/auth/lockout.hpp"
#include "host/lib/runtime.hpp"

namespace qv::host {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Bytes;
using common::Error;
using common::Expected;
using common::WireMsg;

namespace {

// The operation's result, or none when the time ran out first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, asio::awaitable<T> op) {
    // The first of the two to finish cancels the other. Index 0 is the operation and index 1 the
    // timer, so any other outcome means the time ran out.
    auto outcome = co_await (std::move(op) || common::sleep_for(limit));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
}

// Tells two failures apart: an empty optional is the time limit, while an error inside it comes
// from the read itself and is passed on unchanged.
asio::awaitable<Expected<Bytes>> read_reply(common::ByteStream& in) {
    auto reply = co_await within(kHandshakeReplyWait, common::read_blob(in, kMaxHandshakeReply));
    if (!reply) co_return Error("handshake timed out");
    co_return std::move(*reply);
}

// Wrapped so that a failed exchange is told apart from a job that did not run.
struct KeyExchange {
    Expected<common::HostHandshake> result;
};

// One error for a lock-out, an unknown device and a failed proof, so the caller cannot tell them
// apart; the viewer's refusal text does differ.
Error authentication_failed() { return Error("authentication failed"); }

}  // namespace

asio::awaitable<Expected<LoginState>> run_native_login(common::ByteStream& in, common::ByteStream& out,
                                                       const std::string& lockout_source, const HostContext& host) {
    // Hello: the password snapshot and the offer.
    const std::optional<CurrentPassword> password = current_password();
    // This one snapshot serves both the offer and the exchange further down. A password changed
    // while the viewer is typing therefore does not mix the old offer with the new text.
    if (!password) co_return Error("password not initialized");
    common::HandshakeOffer offer = common::make_e2e_password_offer(password->normalize);
    if (auto w = co_await common::write_blob(out, common::encode_e2e_hello(offer)); !w) co_return std::move(w).error();

    // Reply: the viewer's answer, then the lock-out.
    auto first = co_await read_reply(in);
    if (!first) co_return std::move(first).error();
    // Looked up after the answer has arrived, which may take 60 s, so failures recorded meanwhile
    // by other connections count. It also comes before any key derivation. An attempt refused here
    // is not recorded as another failure.
    const LockoutStatus locked = lockout_status(lockout_source);
    if (locked.locked) {
        const Bytes refusal =
            common::encode_e2e_result(common::HandshakeVerdict::LockedOut,
                                      "too many wrong attempts; try again in " + std::to_string(locked.seconds) + " s");
        if (auto w = co_await common::write_blob(out, refusal); !w) co_return std::move(w).error();
        co_return authentication_failed();
    }

    Bytes answer = std::move(*first);
    std::optional<DeviceKey> device;
    std::optional<DeviceLogin> device_login;
    std::optional<common::HandshakeOffer> device_offer;
    // The first answer is either a device record, which names a trusted device, or already the
    // reply to the password offer.
    if (auto device_id = common::parse_device_record(answer)) {
        device = take_switch_token(*device_id);
        if (!device) {
            record_login_result(lockout_source, false);
            const Bytes refusal = common::encode_e2e_result(
                common::HandshakeVerdict::NotTrusted,
                "this device is no longer trusted by the remote computer; enter the password");
            if (auto w = co_await common::write_blob(out, refusal); !w) co_return std::move(w).error();
            co_return authentication_failed();
        }
        // Copies what admission needs from the device, since the key object itself is moved into
        // the exchange job below.
        device_login = DeviceLogin{*device_id, device->label, device->switched, device->no_ask};
        // The first offer was made for the password, so the device gets a new one from its own
        // salt and must answer again. Its login can thus wait for two replies, up to 120 s
        // together.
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

    // Key exchange, on the blocking pool.
    std::function<KeyExchange()> exchange;
    // std::function needs a callable that can be copied, so the offer and the device key are moved
    // into shared pointers and copies of the job share them. The job owns all it uses and does not
    // depend on this coroutine's locals while it runs on another thread.
    if (device) {
        exchange = [offer = std::make_shared<common::HandshakeOffer>(std::move(*device_offer)),
                    key = std::make_shared<DeviceKey>(std::move(*device)), reply = std::move(*reply)]() {
            return KeyExchange{common::e2e_host_handshake(*offer, key->key.span(), reply)};
        };
    } else {
        exchange = [offer = std::make_shared<common::HandshakeOffer>(std::move(offer)), text = password->text,
                    reply = std::move(*reply)]() {
            return KeyExchange{common::e2e_password_handshake(*offer, text, reply)};
        };
    }
    Expected<KeyExchange> job = co_await common::run_blocking(*host.blocking, std::move(exchange));
    // The job did not run, which says nothing about the viewer's password, so no failure is
    // recorded.
    if (!job) co_return std::move(job).error();
    Expected<common::HostHandshake> handshake = std::move(job->result);
    if (!handshake) {
        // Recorded before the 400 ms pause, so other attempts from the same source already meet
        // the new count while this one waits.
        record_login_result(lockout_source, false);
        co_await common::sleep_for(kFailedProofPause);
        const Bytes refusal = common::encode_e2e_result(common::HandshakeVerdict::Refused,
                                                        device_login ? "device key rejected" : "wrong password");
        if (auto w = co_await common::write_blob(out, refusal); !w) {
            co_return std::move(w).error();
        }
        co_return authentication_failed();
    }
    record_login_result(lockout_source, true);
    if (auto w = co_await common::write_blob(out, common::encode_e2e_ok(handshake->host_proof)); !w) {
        co_return std::move(w).error();
    }
    // Set only for password logins; a device login leaves the flag as it is.
    if (!device_login) password_used_flag().store(true);

    LoginState state{std::move(handshake->keys), std::move(device_login), {}};

    // Login: the viewer's protocol version must be this host's.
    auto login =
        co_await within(kLoginMessageWait, common::read_secure_message(in, state.keys.receive, kMaxLoginMessage));
    // Here the optional is the time limit and the Expected inside it the read, hence the two
    // checks and the double dereference below.
    if (!login) co_return Error("handshake timed out");
    if (!*login) co_return std::move(*login).error();
    const auto* first_msg = std::get_if<common::Login>(&**login);
    if (!first_msg) co_return Error("unexpected first packet");
    // The versions must be equal, with no range of accepted ones: a host at 5 would turn away both
    // 4 and 6. The viewer is told both numbers in a sealed message before the login fails.
    if (first_msg->version != common::kProtocolVersion) {
        const WireMsg rejected =
            common::wire::Rejected{"version mismatch (computer " + std::to_string(common::kProtocolVersion) + ", app " +
                                   std::to_string(first_msg->version) + "): update Quorvane on both"};
        if (auto w = co_await common::write_secure_message(out, state.keys.send, rejected); !w) {
            co_return std::move(w).error();
        }
        co_return Error("protocol version mismatch");
    }

    // Auth: the "auth" control message.
    auto auth =
        co_await within(kLoginMessageWait, common::read_secure_message(in, state.keys.receive, kMaxLoginMessage));
    // A timeout, a failed read and a message of another kind all give the same error, and the
    // viewer is sent nothing.
    if (!auth || !*auth) co_return Error("no login message");
    const auto* json = std::get_if<common::wire::Json>(&**auth);
    if (!json) co_return Error("no login message");
    state.auth_text = json->text;
    co_return state;
}

}  // namespace qv::host
