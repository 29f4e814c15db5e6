// The native session in-process over its carriers: a loopback TCP socket, for what the console cannot
// trigger (the person at the computer ending a session from the desktop app), and a relay dial-back's
// TLS stream to a loopback TLS server whose far end is a scripted viewer.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>

#include <nlohmann/json.hpp>

#include "common/e2e.hpp"
#include "common/frames.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/viewer_login.hpp"
#include "host/server/native_session.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/login_harness.hpp"
#include "tests/support/test_certificate.hpp"
#include "tests/support/test_process.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

namespace asio = boost::asio;
using common::Expected;
using common::WireMsg;

// The environment members are built with the fixture, before a test body runs, so the host code
// under test already finds both variables set when its session starts.
class NativeSessionTest : public HostFixture {
protected:
    ScopedEnv auto_accept_{"QUORVANE_AUTO_ACCEPT", "1"};
    ScopedEnv pattern_{"QV_TEST_PATTERN", "1"};
    qv::testing::LoopbackPair pair_;
};

struct ViewerResult {
    // Holds what came before the "ended" notice, in arrival order; the notice itself goes only
    // into the field below, as raw text.
    std::vector<WireMsg> before_end;
    std::string notice;
    bool closed_after = false;
};

// Logs in, then acts as both sides: the viewer reads messages, and on the first welcome it ends
// its own session through the host's registry, which it can reach because both run in one process.
// A read that fails before the notice is returned as an error, since the session then ended
// without telling the viewer.
asio::awaitable<Expected<ViewerResult>> view_until_ended(asio::ip::tcp::socket& socket) {
    common::StreamRef<asio::ip::tcp::socket> s(socket);
    auto keys =
        co_await qv::testing::viewer_login(s, s, "loopback password", std::nullopt, R"({"t":"auth","name":"Loop"})");
    if (!keys) co_return std::move(keys).error();

    ViewerResult out;
    bool asked_to_end = false;
    for (;;) {
        auto msg = co_await common::read_secure_message(s, keys->receive, common::kMaxBlob);
        if (!msg) co_return std::move(msg).error();
        if (auto* json = std::get_if<common::wire::Json>(&*msg)) {
            // With exceptions turned off, text that does not parse gives a value that is not an
            // object, so it is kept as an ordinary message instead of throwing.
            auto value = nlohmann::json::parse(json->text, nullptr, false);
            if (value.is_object() && value.value("t", "") == "ended") {
                out.notice = json->text;
                break;
            }
            // The welcome is the cue to disconnect, and the flag keeps a later welcome from asking
            // a second time. The welcome still falls through into before_end.
            if (value.is_object() && value.value("t", "") == "welcome" && !asked_to_end) {
                auto views = session_views();
                // Exactly one entry must be registered, otherwise views[0] might not be the
                // session this viewer is in.
                if (views.size() != 1) co_return common::Error("not registered");
                disconnect_session(views[0].id);
                asked_to_end = true;
            }
        }
        out.before_end.push_back(std::move(*msg));
    }
    // Whatever was queued before the notice may still come; then the host closes its side.
    for (;;) {
        // Only a failed read leaves this loop, so closed_after is set once nothing more can be
        // read.
        auto msg = co_await common::read_secure_message(s, keys->receive, common::kMaxBlob);
        if (!msg) break;
    }
    out.closed_after = true;
    co_return out;
}

TEST_F(NativeSessionTest, EndedOnTheHostSideTellsTheViewerAndEndsWithSuccess) {
    setenv("QUORVANE_PASS", "loopback password", 1);  // the fixture clears it on both ends of a test
    init_password(false);
    auto host = run_native_session(split_tcp(std::move(pair_.left)), "127.0.0.1:50000", "127.0.0.1");
    auto [h, v] = pair_.run_both(std::move(host), view_until_ended(pair_.right));
    ASSERT_TRUE(v) << "[" << v.error().full_text() << "] host: " << (h ? "ok" : h.error().full_text());
    EXPECT_TRUE(h) << h.error().full_text();
    // Fatal on purpose, because front() below must not be called on an empty vector.
    ASSERT_FALSE(v->before_end.empty());
    EXPECT_TRUE(std::holds_alternative<common::wire::Accepted>(v->before_end.front()));
    // Compared as text, not as parsed JSON, so the wording and the key order ("msg" before "t")
    // are both fixed.
    EXPECT_EQ(v->notice, R"({"msg":"the remote computer's user ended the session","t":"ended"})");
    EXPECT_TRUE(v->closed_after);
    EXPECT_EQ(registered_session_count(), 0u);
}

TEST_F(NativeSessionTest, ViewerThatSendsNothingAfterTheHelloIsNotServed) {
    setenv("QUORVANE_PASS", "loopback password", 1);  // the fixture clears it on both ends of a test
    init_password(false);
    auto host = run_native_session(split_tcp(std::move(pair_.left)), "127.0.0.1:50000", "127.0.0.1");
    // Takes the host's hello and hangs up without a reply. The host is then left waiting for the
    // handshake answer, and its read has to end as the end-of-file error checked below.
    auto viewer = [](asio::ip::tcp::socket& socket) -> asio::awaitable<bool> {
        common::StreamRef<asio::ip::tcp::socket> s(socket);
        auto hello = co_await common::read_blob(s, 1024);
        socket.close();
        co_return static_cast<bool>(hello);
    };
    auto [h, v] = pair_.run_both(std::move(host), viewer(pair_.right));
    EXPECT_TRUE(v);
    // The error is read only after this fatal check, because a successful result carries none.
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().full_text(), "unexpected end of file");
}

// Stands in for the relay and the viewer behind it: accepts one TLS connection with a self-signed
// certificate and runs the scripted viewer over it.
class TlsViewerEnd {
public:
    // Port 0 lets the system choose a free port, which address() reads back. The acceptor listens
    // from construction on, so the host may connect before serve() reaches its accept.
    explicit TlsViewerEnd(asio::io_context& io)
        : credential_(qv::testing::make_credential({})),
          acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          context_(asio::ssl::context::tls_server) {
        // OpenSSL takes its own reference to the certificate and the key, so credential_ keeps
        // ownership of its pointers.
        SSL_CTX_use_certificate(context_.native_handle(), credential_.cert.get());
        SSL_CTX_use_PrivateKey(context_.native_handle(), credential_.key.get());
    }

    std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
    std::string fingerprint() const { return common::certificate_fingerprint(credential_.der()); }

    // Serves a single connection. The password and the script are taken by value because the
    // coroutine starts only later, when the caller's temporaries are gone.
    asio::awaitable<Expected<ViewerOutcome>> serve(std::string password, std::vector<std::string> script) {
        using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
        // as_tuple hands back the error code instead of throwing, so a failed accept or handshake
        // becomes an Expected error that the test can print.
        auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return common::Error(ec.message());
        Tls stream(std::move(socket), context_);
        auto [hs] = co_await stream.async_handshake(Tls::server, asio::as_tuple(asio::use_awaitable));
        if (hs) co_return common::Error(hs.message());
        // The script reads and writes in turn, so the two halves may share the stream.
        qv::testing::StreamEnds ends{std::make_unique<common::StreamRef<Tls>>(stream),
                                     std::make_unique<common::StreamRef<Tls>>(stream)};
        ViewerOutcome out = co_await run_scripted_viewer(std::move(ends), std::move(password), std::nullopt,
                                                         R"({"t":"auth","name":"Far"})", std::move(script), true);
        // Closes the TCP socket directly, without a TLS shutdown exchange first.
        stream.next_layer().close();
        co_return out;
    }

private:
    qv::testing::Credential credential_;
    asio::ip::tcp::acceptor acceptor_;
    asio::ssl::context context_;
};

TEST_F(NativeSessionTest, RelayedSessionOverTlsLogsInAndServesPicturesAndReplies) {
    setenv("QUORVANE_PASS", "loopback password", 1);  // the fixture clears it on both ends of a test
    init_password(false);
    asio::io_context io;
    TlsViewerEnd viewer_end(io);
    // The pin handed in is the fingerprint of the self-signed certificate, the value by which
    // tls_connect can recognise this end. The strings are parameters, not captures, so they live
    // in the coroutine's own frame.
    auto host = [](std::string pin, std::string address) -> asio::awaitable<Expected<void>> {
        auto stream = co_await common::tls_connect(std::move(pin), std::move(address), "relay.test");
        if (!stream) co_return std::move(stream).error();
        auto result = co_await run_native_session_relayed(std::move(*stream), "relay viewer 7", "relay viewer 7");
        co_return result;
    };
    auto h = asio::co_spawn(io, host(viewer_end.fingerprint(), viewer_end.address()), asio::use_future);
    auto v = asio::co_spawn(io, viewer_end.serve("loopback password", {R"({"t":"ping","ts":3})"}), asio::use_future);
    // Both coroutines share this context and this thread. Neither moves before run(), which
    // returns when the context has no work left; the futures then hold the results.
    io.run();
    const Expected<void> host_result = h.get();
    const Expected<ViewerOutcome> viewer = v.get();
    ASSERT_TRUE(viewer) << viewer.error().full_text();
    EXPECT_TRUE(host_result) << host_result.error().full_text();
    // The received list must be exactly the acceptance, the welcome and the pong, in that order;
    // pictures are counted apart. The pong carries back the ts of 3 that the scripted ping sent.
    ASSERT_EQ(viewer->received.size(), 3u) << viewer->error;
    EXPECT_TRUE(std::holds_alternative<common::wire::Accepted>(viewer->received[0]));
    EXPECT_EQ(nlohmann::json::parse(json_text(viewer->received[1]))["t"], "welcome");
    EXPECT_EQ(json_text(viewer->received[2]), R"({"t":"pong","ts":3})");
    EXPECT_GE(viewer->pictures, 1u);
    EXPECT_EQ(viewer->access, AccessClass::Ordinary);
    EXPECT_EQ(registered_session_count(), 0u);
    EXPECT_EQ(recent_sessions_for_ui().at(0).peer, "relay viewer 7");
}

}  // namespace
}  // namespace qv::testing
