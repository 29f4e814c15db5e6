// The relay-forwarded browser session over an in-memory pair: the page's side speaks kind-tagged frames
// (kind 1 texts, kind 0 sealed records) as the relay passes them on.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/frames.hpp"
#include "host/auth/auth.hpp"
#include "host/auth/lockout.hpp"
#include "host/sessions/sessions.hpp"
#include "host/web/browser_protocol.hpp"
#include "host/web/relay_browser.hpp"
#include "tests/support/browser_client.hpp"
#include "tests/support/memory_stream.hpp"
#include "tests/support/viewer_session_fixture.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

namespace asio = boost::asio;
using common::Bytes;
using Clock = std::chrono::steady_clock;
using qv::testing::BrowserClient;
using qv::testing::MemoryLink;
using qv::testing::StreamEnds;

constexpr const char* kPassword = "correct horse 42";

BrowserTimers short_timers() {
    BrowserTimers t;
    t.offer_reply = std::chrono::seconds(20);
    t.device_reply = std::chrono::seconds(20);
    t.auth = std::chrono::seconds(20);
    return t;
}

asio::awaitable<std::optional<common::KindFrame>> read_frame(common::ByteStream& in) {
    auto f = co_await common::read_kmsg(in);
    if (!f) co_return std::nullopt;
    co_return std::move(*f);
}

asio::awaitable<void> write_text(common::ByteStream& out, std::string_view text) {
    (void)co_await common::write_kmsg(out, 1, common::as_bytes(text));
}

class RelayBrowserTest : public ViewerSessionFixture {
protected:
    void SetUp() override {
        ViewerSessionFixture::SetUp();
        setenv("QUORVANE_PASS", kPassword, 1);
        (void)init_password(false);
    }
    void TearDown() override {
        unsetenv("QUORVANE_PASS");
        ViewerSessionFixture::TearDown();
    }

    // Runs the host's session and `page` against each other until both end.
    template <class Page>
    void run(std::string peer, bool jpeg, Page page) {
        std::shared_ptr<MemoryLink> link;
        auto [host_end, page_end] = MemoryLink::make(link);
        asio::io_context io;
        auto host = asio::co_spawn(
            io,
            run_relay_browser_session(ConnectionHalves{std::move(host_end.reader), std::move(host_end.writer)},
                                      std::move(peer), jpeg, nullptr, short_timers()),
            asio::use_future);
        auto seen = asio::co_spawn(io, page(std::move(page_end)), asio::use_future);
        io.run();
        host.get();
        seen.get();
    }
};

// A wrong password: the host's "e2e1" is the first frame, the refusal comes after the pause.
asio::awaitable<void> wrong_password_page(StreamEnds end, std::string* refusal, Clock::duration* pause) {
    auto offer = co_await read_frame(*end.reader);
    if (!offer || offer->kind != 1) co_return;
    BrowserClient client;
    auto e2e2 = client.answer(std::string(offer->body.begin(), offer->body.end()), "not the password");
    if (!e2e2) co_return;
    const auto sent = Clock::now();
    co_await write_text(*end.writer, *e2e2);
    auto answer = co_await read_frame(*end.reader);
    *pause = Clock::now() - sent;
    if (answer && answer->kind == 1) *refusal = std::string(answer->body.begin(), answer->body.end());
}

TEST_F(RelayBrowserTest, WrongPasswordIsRefusedAfterThePauseAndPortsOfOneAddressShareTheLockOut) {
    // Three failures of the address already; two more through two ports lock it.
    for (int i = 0; i < 3; ++i) record_login_result("203.0.113.5", false);
    for (const char* peer : {"203.0.113.5:1000", "203.0.113.5:2000"}) {
        std::string refusal;
        Clock::duration pause{};
        run(peer, false, [&](StreamEnds end) { return wrong_password_page(std::move(end), &refusal, &pause); });
        EXPECT_EQ(refusal, R"({"msg":"wrong password","t":"reject"})") << peer;
        EXPECT_GE(pause, std::chrono::milliseconds(400));
    }
    std::string refusal;
    Clock::duration pause{};
    run("203.0.113.5:3000", false,
        [&](StreamEnds end) { return wrong_password_page(std::move(end), &refusal, &pause); });
    EXPECT_NE(refusal.find("too many wrong attempts; try again in "), std::string::npos) << refusal;
}

struct SessionSeen {
    std::string offer;
    std::string welcome;
    std::optional<std::uint8_t> first_picture_flags;
    std::string pong;
};

// A good login through the relay: a record frame before the reply is skipped, then the session.
asio::awaitable<void> good_page(StreamEnds end, SessionSeen* seen) {
    auto offer = co_await read_frame(*end.reader);
    if (!offer || offer->kind != 1) co_return;
    seen->offer.assign(offer->body.begin(), offer->body.end());
    const Bytes stray(100, 0xAB);
    (void)co_await common::write_kmsg(*end.writer, 0, stray);
    BrowserClient client;
    auto e2e2 = client.answer(seen->offer, kPassword);
    if (!e2e2) co_return;
    co_await write_text(*end.writer, *e2e2);
    auto proof = co_await read_frame(*end.reader);
    if (!proof || proof->kind != 1 || !client.finish(std::string(proof->body.begin(), proof->body.end()))) co_return;
    (void)co_await common::write_kmsg(*end.writer, 0, client.seal_text(R"({"t":"auth","name":"Test browser"})"));
    bool pinged = false;
    for (int i = 0; i < 200; ++i) {
        auto f = co_await read_frame(*end.reader);
        if (!f || f->kind != 0) co_return;
        auto rec = client.open(f->body);
        if (!rec) co_return;
        if (rec->kind == 1) {
            auto msg = nlohmann::json::parse(rec->text(), nullptr, false);
            if (msg.value("t", "") == "welcome") seen->welcome = rec->text();
            if (msg.value("t", "") == "pong") seen->pong = rec->text();
        } else if (rec->kind == 0 && !seen->first_picture_flags && rec->payload.size() > 16) {
            seen->first_picture_flags = rec->payload[1];
        }
        if (!seen->welcome.empty() && seen->first_picture_flags && !pinged) {
            (void)co_await common::write_kmsg(*end.writer, 0, client.seal_text(R"({"t":"ping","ts":1234.5})"));
            pinged = true;
        }
        if (!seen->pong.empty()) break;
    }
    // Leaving: the page's side of the stream goes away and the host's session ends.
}

TEST_F(RelayBrowserTest, ForwardedSessionLogsInGetsTheWelcomeAKeyPictureFirstAndAnswersPings) {
    setenv("QUORVANE_AUTO_ACCEPT", "1", 1);
    for (const bool jpeg : {false, true}) {
        SCOPED_TRACE(jpeg ? "web-jpeg" : "web");
        SessionSeen seen;
        run("198.51.100.7:5555", jpeg, [&](StreamEnds end) { return good_page(std::move(end), &seen); });
        auto offer = nlohmann::json::parse(seen.offer, nullptr, false);
        EXPECT_EQ(offer.value("mode", ""), "password");
        EXPECT_EQ(offer.value("iter", 0), 300000);
        EXPECT_EQ(offer.value("dev", false), true);
        auto welcome = nlohmann::json::parse(seen.welcome, nullptr, false);
        ASSERT_TRUE(welcome.is_object()) << seen.welcome;
        EXPECT_EQ(welcome.value("jpeg", !jpeg), jpeg);
        ASSERT_TRUE(seen.first_picture_flags.has_value());
        EXPECT_EQ(*seen.first_picture_flags, jpeg ? 3 : 1);
        EXPECT_EQ(seen.pong, R"({"t":"pong","ts":1234.5})");
    }
}

// A reply frame announcing more than 65,536 bytes ends the connection before its body is read.
TEST_F(RelayBrowserTest, OverlongReplyEndsTheConnectionSilently) {
    bool closed_silently = false;
    run("192.0.2.1:1", false, [&](StreamEnds end) -> asio::awaitable<void> {
        auto offer = co_await read_frame(*end.reader);
        if (!offer) co_return;
        const std::string big(65'537, 'x');
        co_await write_text(*end.writer, big);
        auto next = co_await read_frame(*end.reader);
        closed_silently = !next.has_value();
    });
    EXPECT_TRUE(closed_silently);
}

// The page's side of a relayed login up to the sealed "auth"; false when the host did not go along.
asio::awaitable<bool> relay_log_in(StreamEnds& end, BrowserClient& client, std::string_view auth) {
    auto offer = co_await read_frame(*end.reader);
    if (!offer || offer->kind != 1) co_return false;
    auto e2e2 = client.answer(std::string(offer->body.begin(), offer->body.end()), kPassword);
    if (!e2e2) co_return false;
    co_await write_text(*end.writer, *e2e2);
    auto proof = co_await read_frame(*end.reader);
    if (!proof || proof->kind != 1 || !client.finish(std::string(proof->body.begin(), proof->body.end())))
        co_return false;
    (void)co_await common::write_kmsg(*end.writer, 0, client.seal_text(auth));
    co_return true;
}

// Host records until a JSON text whose "t" is `type`; none when the stream ended first.
asio::awaitable<std::optional<nlohmann::json>> relay_until(StreamEnds& end, BrowserClient& client,
                                                           std::string_view type) {
    for (;;) {
        auto f = co_await read_frame(*end.reader);
        if (!f || f->kind != 0) co_return std::nullopt;
        auto rec = client.open(f->body);
        if (!rec) co_return std::nullopt;
        if (rec->kind != 1) continue;
        auto msg = nlohmann::json::parse(rec->text(), nullptr, false);
        if (msg.is_object() && msg.value("t", "") == type) co_return msg;
    }
}

// The computer's user ends the session: the "ended" refusal goes out before the stream is shut down.
TEST_F(RelayBrowserTest, EndedRefusalGoesOutBeforeTheStreamIsShutDown) {
    setenv("QUORVANE_AUTO_ACCEPT", "1", 1);
    std::optional<nlohmann::json> refusal;
    bool ended_after = false;
    run("198.51.100.7:5555", false, [&](StreamEnds end) -> asio::awaitable<void> {
        BrowserClient client;
        if (!co_await relay_log_in(end, client, R"({"t":"auth","name":"Relayed page"})")) co_return;
        if (!co_await relay_until(end, client, "welcome")) co_return;
        const auto views = session_views();
        if (views.size() != 1) co_return;
        disconnect_session(views[0].id);
        refusal = co_await relay_until(end, client, "reject");
        // Nothing but records may follow, then the end of the stream.
        for (;;) {
            auto f = co_await read_frame(*end.reader);
            if (!f) break;
            if (f->kind != 0) co_return;
        }
        ended_after = true;
    });
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->value("code", ""), "ended");
    EXPECT_EQ(refusal->value("msg", ""), "the remote computer's user ended the session");
    EXPECT_TRUE(ended_after);
}

// Records from the relay keep coming but no reply does: the offer's deadline is not moved by them.
TEST_F(RelayBrowserTest, RecordsBeforeTheReplyDoNotMoveItsDeadline) {
    BrowserTimers timers = short_timers();
    timers.offer_reply = std::chrono::milliseconds(500);
    std::shared_ptr<MemoryLink> link;
    auto [host_end, page_end] = MemoryLink::make(link);
    asio::io_context io;
    auto host = asio::co_spawn(
        io,
        run_relay_browser_session(ConnectionHalves{std::move(host_end.reader), std::move(host_end.writer)},
                                  "192.0.2.8:1", false, nullptr, timers),
        asio::use_future);
    Clock::duration lasted{};
    auto page = asio::co_spawn(
        io,
        [&, end = std::move(page_end)]() mutable -> asio::awaitable<void> {
            // Counted from before the offer is written: the host's wait starts after its write, so it
            // cannot end before this clock shows 500 ms, however late this side reads the offer.
            const auto from = Clock::now();
            auto offer = co_await read_frame(*end.reader);
            if (!offer) co_return;
            const Bytes stray(10, 0xAB);
            // A record every 100 ms until the host gives up and its end of the stream is gone.
            asio::steady_timer pause(co_await asio::this_coro::executor);
            while (Clock::now() - from < std::chrono::seconds(20)) {
                if (!co_await common::write_kmsg(*end.writer, 0, stray)) break;
                pause.expires_after(std::chrono::milliseconds(100));
                co_await pause.async_wait(asio::use_awaitable);
            }
            lasted = Clock::now() - from;
        },
        asio::use_future);
    io.run();
    host.get();
    page.get();
    EXPECT_GE(lasted, std::chrono::milliseconds(500));
    EXPECT_LT(lasted, std::chrono::seconds(20)) << "the host kept waiting";
}

// A relay peer text with control characters: the viewer's label, the registry and the status lines
// carry it cleaned.
TEST_F(RelayBrowserTest, PeerTextControlCharactersNeverReachTheConsole) {
    setenv("QUORVANE_AUTO_ACCEPT", "1", 1);
    std::vector<std::string> labels;
    run("evil\x1b[2J\x07\r\n203.0.113.9:77", false, [&](StreamEnds end) -> asio::awaitable<void> {
        BrowserClient client;
        if (!co_await relay_log_in(end, client, R"({"t":"auth"})")) co_return;
        if (!co_await relay_until(end, client, "welcome")) co_return;
        for (const auto& view : session_views()) labels.push_back(view.label);
    });
    EXPECT_EQ(labels, std::vector<std::string>{"evil[2J203.0.113.9:77 (via internet)"});
    const std::string printed = ::testing::PrintToString(lines()) + console_text();
    EXPECT_NE(printed.find("evil[2J203.0.113.9:77"), std::string::npos) << printed;
    for (const char c : {'\x1b', '\x07', '\r'}) EXPECT_EQ(printed.find(c), std::string::npos) << int(c);
}

TEST(RelayPeerText, ControlCharactersAreStrippedAndTheTextCapped) {
    EXPECT_EQ(clean_relay_peer_text("203.0.113.5:4711"), "203.0.113.5:4711");
    EXPECT_EQ(clean_relay_peer_text("evil\x1b[2J\nname\x07"), "evil[2Jname");
    EXPECT_EQ(clean_relay_peer_text(std::string(100, 'a')), std::string(64, 'a'));
}

TEST(RelayPeerText, LockOutSourceIsTheAddressWithoutThePort) {
    const std::pair<const char*, const char*> cases[] = {
        {"203.0.113.5:4711", "203.0.113.5"}, {"[2001:db8::1]:4711", "2001:db8::1"}, {"203.0.113.5", "203.0.113.5"},
        {"2001:db8::1", "2001:db8::1"},      {"not an address", "not an address"},
    };
    for (const auto& [peer, source] : cases) EXPECT_EQ(relay_lockout_source(peer), source) << peer;
}

}  // namespace
}  // namespace qv::testing
