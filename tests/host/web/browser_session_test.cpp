// Browser sessions in process over a scripted carrier: the writer's order and close rule, the direct-path
// switch and fall-back, every wait of the login with shortened timers, the silence watchdog, the host-side
// end and the end order.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/async_waits.hpp"
#include "common/e2e_record.hpp"
#include "host/approval/admission.hpp"
#include "host/auth/auth.hpp"
#include "host/auth/lockout.hpp"
#include "host/p2p/direct_loop.hpp"
#include "host/sessions/sessions.hpp"
#include "host/video/video_frames.hpp"
#include "host/web/browser_protocol.hpp"
#include "host/web/browser_session.hpp"
#include "tests/support/browser_client.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/viewer_session_fixture.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Bytes;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using qv::testing::BrowserClient;

constexpr const char* kPassword = "correct horse 42";
// Long enough never to end a test on a loaded machine; the wait under test is set far shorter.
constexpr auto kLong = seconds(60);
constexpr auto kPatience = seconds(60);

// What the host put on the carrier.
struct Sent {
    enum class Kind { Text, Binary, Close } kind = Kind::Text;
    Bytes data;
    std::string text() const { return std::string(data.begin(), data.end()); }
};

class ScriptedIn final : public BrowserLinkIn {
public:
    explicit ScriptedIn(common::QueueReceiver<BrowserMessage> rx) : rx_(std::move(rx)) {}
    asio::awaitable<std::optional<BrowserMessage>> next() override {
        auto got = co_await common::recv(rx_);
        if (got.status != common::QueueStatus::Item) co_return std::nullopt;
        co_return std::move(*got.item);
    }
    asio::awaitable<std::optional<std::string>> next_handshake_text(Clock::time_point deadline) override {
        for (;;) {
            auto got = rx_.try_recv();
            if (got.status == common::QueueStatus::Item) {
                if (!got.item->text || got.item->data.size() > kMaxHandshakeText) co_return std::nullopt;
                co_return std::string(got.item->data.begin(), got.item->data.end());
            }
            if (got.status == common::QueueStatus::Closed || Clock::now() >= deadline) co_return std::nullopt;
            auto woke = co_await (common::wait_ready(rx_) || common::sleep_until(deadline));
            if (woke.index() != 0) co_return std::nullopt;
        }
    }

private:
    common::QueueReceiver<BrowserMessage> rx_;
};

class ScriptedOut final : public BrowserLinkOut {
public:
    // `binary_delay`: how long each binary message takes, a page that reads slowly.
    ScriptedOut(common::QueueSender<Sent> tx, Clock::duration binary_delay)
        : tx_(std::move(tx)), delay_(binary_delay) {}
    asio::awaitable<common::Expected<void>> send_text(std::string_view text) override {
        co_return put(Sent{Sent::Kind::Text, Bytes(text.begin(), text.end())});
    }
    asio::awaitable<common::Expected<void>> send_binary(std::span<const std::uint8_t> bytes) override {
        Bytes copy(bytes.begin(), bytes.end());
        if (delay_ > Clock::duration::zero()) co_await common::sleep_for(delay_);
        co_return put(Sent{Sent::Kind::Binary, std::move(copy)});
    }
    asio::awaitable<void> close() override {
        (void)put(Sent{Sent::Kind::Close, {}});
        co_return;
    }

private:
    common::Expected<void> put(Sent sent) {
        if (tx_.try_send(std::move(sent)) != common::TrySend::Sent) return common::Error("connection closed");
        return {};
    }
    common::QueueSender<Sent> tx_;
    Clock::duration delay_;
};

// The page's ends of a scripted carrier.
struct PageEnd {
    common::QueueSender<BrowserMessage> to_host;
    common::QueueReceiver<Sent> from_host;
};

std::pair<BrowserLink, PageEnd> scripted_link(Clock::duration binary_delay = {}) {
    auto [in_tx, in_rx] = common::make_bounded_queue<BrowserMessage>(1024);
    auto [out_tx, out_rx] = common::make_bounded_queue<Sent>(100'000);
    BrowserLink link{std::make_unique<ScriptedIn>(std::move(in_rx)),
                     std::make_unique<ScriptedOut>(std::move(out_tx), binary_delay)};
    return {std::move(link), PageEnd{std::move(in_tx), std::move(out_rx)}};
}

// Everything the host has put on the carrier so far, not waiting.
std::vector<Sent> drain(common::QueueReceiver<Sent>& rx) {
    std::vector<Sent> out;
    for (auto got = rx.try_recv(); got.status == common::QueueStatus::Item; got = rx.try_recv()) {
        out.push_back(std::move(*got.item));
    }
    return out;
}

// The next thing the host sends, or none when the carrier went or nothing came in time.
asio::awaitable<std::optional<Sent>> next_sent(PageEnd& page, Clock::duration within = kPatience) {
    const auto deadline = Clock::now() + within;
    for (;;) {
        auto got = page.from_host.try_recv();
        if (got.status == common::QueueStatus::Item) co_return std::move(*got.item);
        if (got.status == common::QueueStatus::Closed || Clock::now() >= deadline) co_return std::nullopt;
        auto woke = co_await (common::wait_ready(page.from_host) || common::sleep_until(deadline));
        if (woke.index() != 0) co_return std::nullopt;
    }
}

void page_sends_text(PageEnd& page, std::string_view text) {
    (void)page.to_host.try_send(BrowserMessage{true, Bytes(text.begin(), text.end())});
}
void page_sends_binary(PageEnd& page, Bytes bytes) {
    (void)page.to_host.try_send(BrowserMessage{false, std::move(bytes)});
}

// Runs both coroutines on one thread until both end; false when they did not within the patience.
template <class Host, class Page>
bool run_both(Host host, Page page) {
    asio::io_context io;
    auto host_done = asio::co_spawn(io, std::move(host), asio::use_future);
    auto page_done = asio::co_spawn(io, std::move(page), asio::use_future);
    std::thread runner([&io] { io.run(); });
    const auto deadline = Clock::now() + 2 * kPatience;
    const bool ended = host_done.wait_until(deadline) == std::future_status::ready &&
                       page_done.wait_until(deadline) == std::future_status::ready;
    if (!ended) io.stop();
    runner.join();
    return ended;
}

std::array<std::uint8_t, 32> key_of(std::uint8_t first) {
    std::array<std::uint8_t, 32> key{};
    key[0] = first;
    return key;
}

// ---------------------------------------------------------------------------------------------------------
// The writer.

struct OpenedRecord {
    std::uint8_t kind = 0;
    std::string payload;
};

std::vector<OpenedRecord> open_all(const std::vector<Sent>& sent, common::RecordCipher& receive) {
    std::vector<OpenedRecord> out;
    for (const Sent& s : sent) {
        if (s.kind != Sent::Kind::Binary) continue;
        auto plain = common::e2e_open(receive, s.data);
        if (!plain || plain->empty()) {
            ADD_FAILURE() << "a record that does not open";
            continue;
        }
        out.push_back({(*plain)[0], std::string(plain->begin() + 1, plain->end())});
    }
    return out;
}

Bytes utf8_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Runs the writer until it has ended.
void run_writer(BrowserLink& link, BrowserChannelReceivers receivers, std::optional<common::RecordCipher> send,
                bool jpeg = false) {
    std::shared_ptr<BrowserLinkOut> out(std::move(link.out));
    asio::io_context io;
    auto done = asio::co_spawn(io, browser_writer(out, std::move(receivers), std::move(send), jpeg), asio::use_future);
    io.run();
    done.get();
}

TEST(BrowserWriter, OrderOfPreferenceWhileTheSessionIsRunning) {
    auto [link, page] = scripted_link();
    auto [channels, receivers] = new_browser_channels();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(channels.downloads.try_send("download " + std::to_string(i)), common::TrySend::Sent);
        ASSERT_EQ(channels.video.try_send(utf8_bytes("picture " + std::to_string(i))), common::TrySend::Sent);
        ASSERT_EQ(channels.sound.try_send(utf8_bytes("sound " + std::to_string(i))), common::TrySend::Sent);
        ASSERT_EQ(channels.json.try_send("text " + std::to_string(i)), common::TrySend::Sent);
    }
    std::shared_ptr<BrowserLinkOut> out(std::move(link.out));
    std::vector<std::pair<int, std::string>> seen;
    const bool ended = run_both(browser_writer(out, std::move(receivers), common::new_record_cipher(key_of(1)), false),
                                [&]() -> asio::awaitable<void> {
                                    auto receive = common::new_record_cipher(key_of(1));
                                    while (seen.size() < 8) {
                                        auto s = co_await next_sent(page);
                                        if (!s) break;
                                        for (const auto& r : open_all({*s}, receive))
                                            seen.emplace_back(r.kind, r.payload);
                                    }
                                    // The session ends: its channels go.
                                    { auto gone = std::move(channels); }
                                    auto last = co_await next_sent(page);
                                    EXPECT_TRUE(last && last->kind == Sent::Kind::Close);
                                });
    ASSERT_TRUE(ended);
    const std::vector<std::pair<int, std::string>> expected = {{1, "text 0"},     {1, "text 1"},    {2, "sound 0"},
                                                               {2, "sound 1"},    {0, "picture 0"}, {0, "picture 1"},
                                                               {1, "download 0"}, {1, "download 1"}};
    EXPECT_EQ(seen, expected);
}

TEST(BrowserWriter, ClosingTheJsonSoundOrPictureChannelClosesTheCarrierWhileOthersHoldItems) {
    enum class Which { Json, Sound, Video };
    for (const Which which : {Which::Json, Which::Sound, Which::Video}) {
        SCOPED_TRACE(static_cast<int>(which));
        auto [link, page] = scripted_link();
        auto [channels, receivers] = new_browser_channels();
        // Items wait behind the closed channel in the order of preference.
        if (which == Which::Json) (void)channels.sound.try_send(utf8_bytes("sound"));
        if (which != Which::Video) (void)channels.video.try_send(utf8_bytes("picture"));
        (void)channels.downloads.try_send("download");
        if (which == Which::Json) auto gone = std::move(channels.json);
        if (which == Which::Sound) auto gone = std::move(channels.sound);
        if (which == Which::Video) auto gone = std::move(channels.video);
        run_writer(link, std::move(receivers), common::new_record_cipher(key_of(1)));
        const auto sent = drain(page.from_host);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].kind, Sent::Kind::Close);
    }
}

TEST(BrowserWriter, ClosedDownloadsOrDirectChannelAloneKeepTheWriterGoing) {
    auto [link, page] = scripted_link();
    auto [channels, receivers] = new_browser_channels();
    { auto gone = std::move(channels.downloads); }
    { auto gone = std::move(channels.direct); }
    std::shared_ptr<BrowserLinkOut> out(std::move(link.out));
    std::vector<std::string> texts;
    const bool ended =
        run_both(browser_writer(out, std::move(receivers), std::nullopt, false), [&]() -> asio::awaitable<void> {
            co_await common::sleep_for(milliseconds(50));
            (void)channels.json.try_send(R"({"t":"after"})");
            auto s = co_await next_sent(page);
            if (s) texts.push_back(s->text());
            { auto gone = std::move(channels); }
            auto last = co_await next_sent(page);
            EXPECT_TRUE(last && last->kind == Sent::Kind::Close);
        });
    ASSERT_TRUE(ended);
    EXPECT_EQ(texts, std::vector<std::string>{R"({"t":"after"})"});
}

TEST(BrowserWriter, PlainPageGetsTextsAndBarePicturesButNoSound) {
    auto [link, page] = scripted_link();
    auto [channels, receivers] = new_browser_channels();
    (void)channels.json.try_send(R"({"t":"welcome"})");
    (void)channels.json.try_send(std::string("bad \xff text"));
    (void)channels.sound.try_send(utf8_bytes("sound"));
    (void)channels.video.try_send(utf8_bytes("\x03picture"));
    (void)channels.downloads.try_send(R"({"t":"fdata"})");
    std::shared_ptr<BrowserLinkOut> out(std::move(link.out));
    std::vector<Sent> sent;
    const bool ended =
        run_both(browser_writer(out, std::move(receivers), std::nullopt, false), [&]() -> asio::awaitable<void> {
            while (sent.size() < 4) {
                auto s = co_await next_sent(page, seconds(5));
                if (!s) break;
                sent.push_back(std::move(*s));
            }
            { auto gone = std::move(channels); }
            auto last = co_await next_sent(page);
            EXPECT_TRUE(last && last->kind == Sent::Kind::Close);
        });
    ASSERT_TRUE(ended);
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].kind, Sent::Kind::Text);
    EXPECT_EQ(sent[0].text(), R"({"t":"welcome"})");
    EXPECT_EQ(sent[1].kind, Sent::Kind::Text);
    EXPECT_EQ(sent[1].text(), "") << "text that is not UTF-8 goes as the empty text";
    EXPECT_EQ(sent[2].kind, Sent::Kind::Binary);
    EXPECT_EQ(sent[2].text(), "\x03picture") << "no kind byte in front";
    EXPECT_EQ(sent[3].kind, Sent::Kind::Text);
    EXPECT_EQ(sent[3].text(), R"({"t":"fdata"})");
}

// The direct path takes every record while it lasts; a newer one replaces the older. When it ends, the
// record at hand and all later ones go over the carrier and a fresh key picture is asked for.
TEST(BrowserWriter, DirectPathTakesTheRecordsAndTheCarrierTakesOverWithAKeyPictureRequest) {
    for (const bool jpeg : {false, true}) {
        SCOPED_TRACE(jpeg ? "jpeg" : "h264");
        auto& flag = jpeg ? jpeg_refresh_request : h264_keyframe_request;
        auto [link, page] = scripted_link();
        auto [channels, receivers] = new_browser_channels();
        auto [old_tx, old_rx] = common::make_bounded_queue<Bytes>(8);
        auto [path_tx, path_rx] = common::make_bounded_queue<Bytes>(8);
        std::shared_ptr<BrowserLinkOut> out(std::move(link.out));
        std::vector<OpenedRecord> over_path;
        std::vector<OpenedRecord> over_carrier;
        bool requested = false;
        const bool ended = run_both(
            browser_writer(out, std::move(receivers), common::new_record_cipher(key_of(1)), jpeg),
            [&]() -> asio::awaitable<void> {
                (void)channels.direct.try_send(DirectPathSender{common::new_record_cipher(key_of(7)), old_tx});
                (void)channels.direct.try_send(DirectPathSender{common::new_record_cipher(key_of(9)), path_tx});
                co_await common::sleep_for(milliseconds(50));
                (void)channels.json.try_send("on the path");
                auto record = co_await common::recv(path_rx);
                if (record.status == common::QueueStatus::Item) {
                    auto receive = common::new_record_cipher(key_of(9));
                    over_path = open_all({Sent{Sent::Kind::Binary, *record.item}}, receive);
                }
                EXPECT_EQ(old_rx.try_recv().status, common::QueueStatus::Empty) << "the older path is dropped";
                // The path ends.
                flag.store(false);
                { auto gone = std::move(path_rx); }
                (void)channels.video.try_send(utf8_bytes("picture"));
                (void)channels.json.try_send("after the path");
                auto receive = common::new_record_cipher(key_of(1));
                for (int i = 0; i < 2; ++i) {
                    auto s = co_await next_sent(page);
                    if (!s) break;
                    for (auto& r : open_all({*s}, receive)) over_carrier.push_back(r);
                }
                requested = flag.exchange(false);
                { auto gone = std::move(channels); }
                auto last = co_await next_sent(page);
                EXPECT_TRUE(last && last->kind == Sent::Kind::Close);
            });
        ASSERT_TRUE(ended);
        ASSERT_EQ(over_path.size(), 1u);
        EXPECT_EQ(over_path[0].kind, 1);
        EXPECT_EQ(over_path[0].payload, "on the path");
        ASSERT_EQ(over_carrier.size(), 2u);
        // The record at hand when the path failed comes first: the JSON text is preferred to the picture.
        EXPECT_EQ(over_carrier[0].payload, "after the path");
        EXPECT_EQ(over_carrier[1].kind, 0);
        EXPECT_EQ(over_carrier[1].payload, "picture");
        EXPECT_TRUE(requested);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Logins and sessions over the scripted carrier.

class BrowserSessionTest : public ViewerSessionFixture {
protected:
    void SetUp() override {
        ViewerSessionFixture::SetUp();
        setenv("QUORVANE_PASS", kPassword, 1);
        (void)init_password(false);
    }
    void TearDown() override {
        h264_keyframe_request.store(false);
        jpeg_refresh_request.store(false);
        unsetenv("QUORVANE_PASS");
        ViewerSessionFixture::TearDown();
    }

    static BrowserTimers long_timers() {
        BrowserTimers t;
        t.hello = kLong;
        t.offer_reply = kLong;
        t.device_reply = kLong;
        t.auth = kLong;
        t.running.silence_limit = kLong;
        return t;
    }

    // Runs the local browser session against the page until both end.
    template <class Page>
    void run(BrowserTimers timers, Page page, Clock::duration binary_delay = {},
             std::shared_ptr<const HostContext> host = nullptr) {
        auto [link, page_end] = scripted_link(binary_delay);
        ASSERT_TRUE(run_both(run_local_browser_session(std::move(link), "192.0.2.10", std::move(host), timers),
                             page(std::move(page_end))))
            << "the session did not end";
    }
};

// The page's side of a secure login up to the sealed "auth"; false when the host did not go along.
asio::awaitable<bool> log_in(PageEnd& page, BrowserClient& client) {
    page_sends_text(page, R"({"t":"hello","e2e":true})");
    auto offer = co_await next_sent(page);
    if (!offer) co_return false;
    auto e2e2 = client.answer(offer->text(), kPassword);
    if (!e2e2) co_return false;
    page_sends_text(page, *e2e2);
    auto proof = co_await next_sent(page);
    if (!proof || !client.finish(proof->text())) co_return false;
    page_sends_binary(page, client.seal_text(R"({"t":"auth","name":"Test page"})"));
    co_return true;
}

// Host records until one whose JSON "t" is `type`; none when the carrier ended first.
asio::awaitable<std::optional<nlohmann::json>> until_message(PageEnd& page, BrowserClient& client,
                                                             std::string_view type) {
    for (;;) {
        auto s = co_await next_sent(page);
        if (!s || s->kind != Sent::Kind::Binary) co_return std::nullopt;
        auto rec = client.open(s->data);
        if (!rec) co_return std::nullopt;
        if (rec->kind != 1) continue;
        auto j = nlohmann::json::parse(rec->text(), nullptr, false);
        if (j.is_object() && j.value("t", "") == type) co_return j;
    }
}

// Waits, reading what comes, until the host closes the carrier; the time it did, or none.
asio::awaitable<std::optional<Clock::time_point>> until_closed(PageEnd& page) {
    for (;;) {
        auto s = co_await next_sent(page);
        if (!s) co_return std::nullopt;
        if (s->kind == Sent::Kind::Close) co_return Clock::now();
    }
}

TEST_F(BrowserSessionTest, EachLoginWaitEndsTheConnectionQuietlyAtItsOwnTimer) {
    constexpr auto kShort = milliseconds(300);
    add_switch_token(SwitchToken{"switch-device", "Ann's laptop", {}, {}, Clock::now()});
    struct Case {
        const char* name;
        Clock::duration BrowserTimers::*wait;
        // What the page does before it falls silent; what it saw from the host by then.
        int steps;
        std::vector<std::string> seen_types;
    };
    const Case cases[] = {
        {"hello", &BrowserTimers::hello, 0, {}},
        {"offer reply", &BrowserTimers::offer_reply, 1, {"e2e1"}},
        {"device reply", &BrowserTimers::device_reply, 2, {"e2e1", "e2e1"}},
        {"auth", &BrowserTimers::auth, 3, {"e2e1", "e2e3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrowserTimers timers = long_timers();
        timers.*c.wait = kShort;
        std::vector<std::string> seen;
        bool closed_by_writer = false;
        Clock::time_point silent_from = Clock::now();
        Clock::time_point ended_at{};
        run(timers, [&](PageEnd page) -> asio::awaitable<void> {
            BrowserClient client;
            if (c.steps >= 1) {
                page_sends_text(page, R"({"t":"hello","e2e":true})");
                silent_from = Clock::now();
            }
            for (;;) {
                auto s = co_await next_sent(page);
                if (!s) break;
                if (s->kind == Sent::Kind::Close) {
                    closed_by_writer = true;
                    continue;
                }
                auto j = nlohmann::json::parse(s->text(), nullptr, false);
                seen.push_back(j.is_object() ? j.value("t", "?") : "?");
                if (c.steps == 2 && seen.size() == 1) {
                    page_sends_text(page, R"({"t":"e2e2d","dev":"switch-device"})");
                    silent_from = Clock::now();
                } else if (c.steps == 3 && seen.size() == 1) {
                    page_sends_text(page, *client.answer(s->text(), kPassword));
                    silent_from = Clock::now();
                }
            }
            ended_at = Clock::now();
        });
        EXPECT_EQ(seen, c.seen_types);
        EXPECT_GE(ended_at - silent_from, kShort);
        // Only once the writer runs does the carrier get a close of its own.
        EXPECT_EQ(closed_by_writer, c.steps == 3);
    }
}

// A login the person at the computer must answer: the page is told to wait before the question, and the
// answer admits it.
TEST_F(BrowserSessionTest, PageWaitsForTheAnswerAtTheConsole) {
    operator_answers({"a\n"});
    std::vector<std::string> types;
    run(
        long_timers(),
        [&](PageEnd page) -> asio::awaitable<void> {
            BrowserClient client;
            if (!co_await log_in(page, client)) co_return;
            for (const char* type : {"wait", "welcome"}) {
                if (co_await until_message(page, client, type)) types.push_back(type);
            }
        },
        {}, context_);
    EXPECT_EQ(types, (std::vector<std::string>{"wait", "welcome"}));
    EXPECT_NE(console_text().find("*** Connection request: Test page"), std::string::npos) << console_text();
}

TEST_F(BrowserSessionTest, SilenceOfExactlyTheLimitIsNotEnoughJustOverIs) {
    EXPECT_FALSE(silent_too_long(seconds(45), kViewerSilenceLimit));
    EXPECT_TRUE(silent_too_long(seconds(45) + std::chrono::nanoseconds(1), kViewerSilenceLimit));
    EXPECT_FALSE(silent_too_long(seconds(44), kViewerSilenceLimit));
}

// A page that falls silent is dropped with the INFO line; then the end runs in its order: "session
// closed" is logged, the registration ends, and only then the carrier closes.
TEST_F(BrowserSessionTest, SilentPageIsDroppedPingingPageStays) {
    setenv("QUORVANE_AUTO_ACCEPT", "1", 1);
    qv::testing::ComponentLog log("quorvane_host::web");
    BrowserTimers timers = long_timers();
    timers.running.silence_limit = milliseconds(1500);
    timers.running.tick = milliseconds(100);
    bool welcomed = false;
    bool still_there_after_pings = false;
    std::optional<Clock::time_point> silent_from;
    std::optional<Clock::time_point> closed_at;
    std::vector<std::string> log_at_close;
    std::size_t sessions_at_close = 99;
    run(timers, [&](PageEnd page) -> asio::awaitable<void> {
        BrowserClient client;
        if (!co_await log_in(page, client)) co_return;
        welcomed = (co_await until_message(page, client, "welcome")).has_value();
        // Pings every 200 ms for twice the limit keep the session.
        for (int i = 0; i < 15; ++i) {
            page_sends_binary(page, client.seal_text(R"({"t":"ping","ts":1})"));
            silent_from = Clock::now();
            co_await common::sleep_for(milliseconds(200));
        }
        still_there_after_pings = session_views().size() == 1;
        closed_at = co_await until_closed(page);
        log_at_close = log.lines();
        sessions_at_close = session_views().size();
    });
    EXPECT_TRUE(welcomed);
    EXPECT_TRUE(still_there_after_pings);
    ASSERT_TRUE(silent_from && closed_at);
    EXPECT_GE(*closed_at - *silent_from, milliseconds(1500));
    const auto idle =
        std::find(log_at_close.begin(), log_at_close.end(), "info Test page: no reply for 45 s, closing session");
    const auto closed = std::find(log_at_close.begin(), log_at_close.end(), "info Test page: session closed");
    ASSERT_NE(idle, log_at_close.end()) << ::testing::PrintToString(log_at_close);
    ASSERT_NE(closed, log_at_close.end());
    EXPECT_LT(idle, closed);
    EXPECT_EQ(sessions_at_close, 0u) << "the registration ends before the carrier closes";
}

// The computer's user ends the session, or the host is closing: the page gets the "ended" refusal, and
// the carrier closes only after the pause that lets it go out.
TEST_F(BrowserSessionTest, HostSideEndSendsTheEndedRefusalThenPausesBeforeClosing) {
    setenv("QUORVANE_AUTO_ACCEPT", "1", 1);
    for (const bool host_closing : {false, true}) {
        SCOPED_TRACE(host_closing ? "host closing" : "user ended");
        // Not shutting down any more, as a new host run starts (with its password).
        restart_state();
        (void)init_password(false);
        BrowserTimers timers = long_timers();
        std::optional<nlohmann::json> refusal;
        Clock::time_point refused_at{};
        std::optional<Clock::time_point> closed_at;
        run(timers, [&](PageEnd page) -> asio::awaitable<void> {
            BrowserClient client;
            if (!co_await log_in(page, client)) co_return;
            if (!co_await until_message(page, client, "welcome")) co_return;
            const auto views = session_views();
            if (views.size() != 1) co_return;
            if (host_closing) {
                (void)close_all_sessions();
            } else {
                disconnect_session(views[0].id);
            }
            refusal = co_await until_message(page, client, "reject");
            refused_at = Clock::now();
            closed_at = co_await until_closed(page);
        });
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->value("code", ""), "ended");
        EXPECT_EQ(refusal->value("msg", ""), host_closing ? "Quorvane was closed on the remote computer"
                                                          : "the remote computer's user ended the session");
        ASSERT_TRUE(closed_at.has_value());
        EXPECT_GE(*closed_at - refused_at, milliseconds(250)) << "the pause after the refusal";
    }
}

// A page that reads slowly: the picture channel fills, and the session asks the encoder for key
// pictures, but never more often than once a second.
TEST_F(BrowserSessionTest, FullPictureChannelAsksForKeyPicturesAtMostOncePerSecond) {
    setenv("QUORVANE_AUTO_ACCEPT", "1", 1);
    std::atomic<bool> watching{false};
    std::atomic<int> requests{0};
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        while (!stop.load()) {
            if (h264_keyframe_request.exchange(false) && watching.load()) requests.fetch_add(1);
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    Clock::duration watched{};
    run(
        long_timers(),
        [&](PageEnd page) -> asio::awaitable<void> {
            BrowserClient client;
            if (!co_await log_in(page, client)) co_return;
            // Every binary message takes 700 ms to go out: the two-picture channel is soon full.
            co_await common::sleep_for(seconds(1));
            const auto from = Clock::now();
            watching.store(true);
            // At least 3 s; on a loaded machine the encoder may take longer to fill the channel, so up to 30 s
            // until the first request is seen.
            for (int i = 0; i < 120 && (i < 12 || requests.load() == 0); ++i) {
                page_sends_binary(page, client.seal_text(R"({"t":"ping","ts":1})"));
                co_await common::sleep_for(milliseconds(250));
            }
            watching.store(false);
            watched = Clock::now() - from;
        },
        milliseconds(700));
    stop.store(true);
    watcher.join();
    const auto whole_seconds = std::chrono::duration_cast<seconds>(watched).count();
    EXPECT_GE(requests.load(), 1);
    EXPECT_LE(requests.load(), whole_seconds + 1);
}

struct Picture {
    std::uint32_t seq = 0;
    bool key = false;
};

// The first picture and every one whose sequence does not follow the one before.
std::size_t gaps_in(const std::vector<Picture>& pictures) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        if (i == 0 || pictures[i].seq != pictures[i - 1].seq + 1) ++n;
    }
    return n;
}

// The session falls behind the encoder (its thread is held while pictures keep coming): the lag stalls
// the window, so the page never gets a picture that follows a gap unless it is a key picture, and the
// encoder is asked for one, at most once a second.
TEST_F(BrowserSessionTest, LaggingBehindTheEncoderAsksForKeyPicturesAtMostOncePerSecond) {
    setenv("QUORVANE_AUTO_ACCEPT", "1", 1);
    // Rising edges of the request flag; the encoder clears it when it takes a request.
    std::atomic<bool> watching{false};
    std::atomic<int> requests{0};
    std::atomic<bool> stop{false};
    std::thread watcher([&] {
        bool was = false;
        while (!stop.load()) {
            const bool now = h264_keyframe_request.load();
            if (now && !was && watching.load()) requests.fetch_add(1);
            was = now;
            std::this_thread::sleep_for(milliseconds(1));
        }
    });
    std::vector<Picture> pictures;
    Clock::duration watched{};
    run(long_timers(), [&](PageEnd page) -> asio::awaitable<void> {
        BrowserClient client;
        if (!co_await log_in(page, client)) co_return;
        auto read_for = [&](Clock::duration span) -> asio::awaitable<void> {
            const auto until = Clock::now() + span;
            while (Clock::now() < until) {
                auto s = co_await next_sent(page, until - Clock::now());
                if (!s || s->kind != Sent::Kind::Binary) continue;
                auto rec = client.open(s->data);
                if (!rec || rec->kind != 0 || rec->payload.size() < BrowserFrameHeader::kSize) continue;
                const auto& p = rec->payload;
                const std::uint32_t seq = p[12] | (p[13] << 8) | (p[14] << 16) | (std::uint32_t{p[15]} << 24);
                pictures.push_back({seq, (p[1] & BrowserFrameHeader::kKeyFlag) != 0});
            }
        };
        co_await read_for(seconds(2));
        const auto from = Clock::now();
        watching.store(true);
        // Held well past the time the encoder takes for more pictures than its channel keeps, until two
        // holds have shown in the pictures (a slow encoder on a loaded machine may need more).
        for (int i = 0; i < 8 && gaps_in(pictures) < 3; ++i) {
            std::this_thread::sleep_for(seconds(3));
            co_await read_for(seconds(3));
        }
        watching.store(false);
        watched = Clock::now() - from;
    });
    stop.store(true);
    watcher.join();

    for (std::size_t i = 0; i < pictures.size(); ++i) {
        if (i == 0 || pictures[i].seq != pictures[i - 1].seq + 1) {
            EXPECT_TRUE(pictures[i].key) << "picture " << pictures[i].seq << " follows a gap";
        }
    }
    EXPECT_GE(gaps_in(pictures), 2u) << "pictures were skipped while the session was held";
    const auto whole_seconds = std::chrono::duration_cast<seconds>(watched).count();
    EXPECT_GE(requests.load(), 1);
    EXPECT_LE(requests.load(), whole_seconds + 1);
}

}  // namespace
}  // namespace qv::testing
