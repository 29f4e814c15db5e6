/*
 * Takes a viewer's connection through the password handshake and its first two encrypted messages.
 * The socket is split into a read half and a write half, and run_login() uses both in a fixed
 * order: hello out, reply in, lock-out check, key exchange on the blocking pool, result out, then
 * Login and the auth text under the new session keys. Its reads go through within(), so a silent
 * viewer cannot hold the task for ever. Failures come back as Expected errors, and the lock-out
 * table is told how the password proof went.
 */
#include "host/native_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <optional>
#include <variant>

#include "common/blocking.hpp"
#include "common/e2e.hpp"
#include "common/frames.hpp"
#include "host/auth.hpp"
#include "host/lockout.hpp"
#include "host/logging.hpp"
#include "host/runtime.hpp"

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
    // Dropping the write half tells the peer that no more data comes, while the read half can
    // still receive. The socket itself closes when the last half releases its shared pointer. A
    // shutdown error is ignored, since the peer may have gone already.
    ~TcpHalf() override {
        if (write_half_) {
            boost::system::error_code ignored;
            socket_->shutdown(tcp::socket::shutdown_send, ignored);
        }
    }

    asio::awaitable<common::IoResult> read_some(std::span<std::uint8_t> buffer) override {
        // as_tuple turns a failure into a value, so end of stream and cancellation reach the
        // caller in IoResult instead of as an exception.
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
    // The wait's error code is dropped on purpose: when within() cancels the timer because the
    // operation won, that must not surface as an exception.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The operation's result, or none when the time ran out first (the operation is then cancelled).
template <class T>
asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, asio::awaitable<T> op) {
    // The || operator cancels the loser and waits for it to finish, so the streams and keys that
    // the operation refers to are no longer in use when this returns. Index 0 is the operation,
    // index 1 the timer. An Expected holding an error still counts as a result, not as a timeout.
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
    bool password_login = true;
    std::optional<std::string> device_id;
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
    // Checked before the reply is parsed, so a locked source costs no key exchange and its attempt
    // is not recorded again. With 30 seconds left the viewer gets code 2 and "try again in 30 s".
    const LockoutStatus locked = lockout_status(lockout_source);
    if (locked.locked) {
        const Bytes refusal = common::encode_e2e_result(
            2, "too many wrong attempts; try again in " + std::to_string(locked.seconds) + " s");
        if (auto w = co_await common::write_blob(out, refusal); !w) co_return std::move(w).error();
        co_return authentication_failed();
    }

    Bytes answer = std::move(*first);
    if (auto device = common::parse_device_record(answer)) {
        // Trusted devices arrive with the device lists; until then every device is unknown here.
        record_login_result(lockout_source, false);
        const Bytes refusal =
            common::encode_e2e_result(3, "this device is no longer trusted by the remote computer; enter the password");
        if (auto w = co_await common::write_blob(out, refusal); !w) co_return std::move(w).error();
        co_return authentication_failed();
    }

    auto reply = common::parse_e2e_reply(answer);
    if (!reply) co_return std::move(reply).error();

    // 9: the key exchange on the blocking pool.
    auto exchange = [offer = std::move(offer), text = password->text, reply = std::move(*reply)]() mutable {
        return KeyExchange{common::e2e_password_handshake(offer, text, reply)};
    };
    Expected<KeyExchange> job = co_await common::run_blocking(blocking_pool(), std::move(exchange));
    // An error here means that the job did not run. It says nothing about the password, so no
    // failed login is recorded.
    if (!job) co_return std::move(job).error();
    Expected<common::HostHandshake> handshake = std::move(job->result);
    if (!handshake) {
        // Recorded before the pause and the write, so the failure counts even when the viewer
        // hangs up during the 400 ms. The pause suspends this coroutine alone and blocks no
        // thread.
        record_login_result(lockout_source, false);
        co_await sleep_for(kFailedProofPause);
        if (auto w = co_await common::write_blob(out, common::encode_e2e_result(1, "wrong password")); !w) {
            co_return std::move(w).error();
        }
        co_return authentication_failed();
    }
    record_login_result(lockout_source, true);
    if (auto w = co_await common::write_blob(out, common::encode_e2e_ok(handshake->host_proof)); !w) {
        co_return std::move(w).error();
    }
    // Reached only after the proof was accepted and the OK message was written.
    password_used_flag().store(true);

    LoginState state{std::move(handshake->keys), true, std::nullopt, {}};

    // 10-11: Login with this host's protocol version.
    auto login = co_await within(kLoginMessageWait,
                                 common::read_secure_message(in, state.keys.receive, kMaxLoginMessage));
    // Two layers are peeled here: the empty optional is the 15 s timeout, the Expected inside it a
    // failed read. What remains is the message variant, which has to hold a Login.
    if (!login) co_return Error("handshake timed out");
    if (!*login) co_return std::move(*login).error();
    const auto* first_msg = std::get_if<common::Login>(&**login);
    if (!first_msg) co_return Error("unexpected first packet");
    // The versions must be equal; a newer app is turned away like an older one. With host version
    // 7 and app version 5 the text reads "version mismatch (computer 7, app 5)", sent under the
    // session keys before the error is returned.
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
    // This message has a 15 s limit of its own. A timeout, a failed read and a message of another
    // kind all give the same error.
    if (!auth || !*auth) co_return Error("no login message");
    const auto* json = std::get_if<common::wire::Json>(&**auth);
    if (!json) co_return Error("no login message");
    state.auth_text = json->text;
    co_return state;
}

}  // namespace

ConnectionHalves split_tcp(tcp::socket socket) {
    // Both halves share ownership of the socket, so they can be dropped in either order.
    auto shared = std::make_shared<tcp::socket>(std::move(socket));
    return ConnectionHalves{std::make_unique<TcpHalf>(shared, false), std::make_unique<TcpHalf>(shared, true)};
}

asio::awaitable<Expected<void>> run_native_session(ConnectionHalves connection, std::string peer_text,
                                                   std::string lockout_source) {
    // run_login() keeps references to the two streams and the source text. They stay valid because
    // this coroutine took its parameters by value and holds them in its frame until it ends.
    auto login = co_await run_login(*connection.reader, *connection.writer, lockout_source);
    if (!login) co_return std::move(login).error();
    co_return Error("denied by operator");
}

asio::awaitable<Expected<void>> run_native_session_direct(tcp::socket socket, std::string peer_text,
                                                          std::string lockout_source) {
    co_return co_await run_native_session(split_tcp(std::move(socket)), std::move(peer_text),
                                          std::move(lockout_source));
}

}  // namespace qv::host
