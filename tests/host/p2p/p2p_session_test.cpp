/*
 * Drives host::run_p2p_session from a viewer's offer to the end of the direct path, with a
 * scripted WebRTC engine in place of the real one. The fixture holds the other ends of the task's
 * channels: control messages for the viewer, the sender that the session's writer switches to, and
 * the inbound queue for the session's pump. An accepted offer is answered first; it then takes an
 * open channel and a first record from the viewer to move the session over. A refusal gives
 * p2p_off, and a failure after the answer leaves the session as it was.
 */
#include "host/p2p/p2p_session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "host/sessions/sessions.hpp"
#include "host/video/video_frames.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/host_fixture.hpp"
#include "tests/support/scripted_webrtc.hpp"

namespace qv::testing {
namespace {

namespace asio = boost::asio;
using common::Bytes;
using Kind = platform::WebRtcEvent::Kind;

// A single data channel section. In the refusal table, garbage in its place is turned down for
// lack of a version line, although the scripted engine reports no error.
constexpr const char* kOffer =
    "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";

// Different seeds give different keys, so the handover's two ciphers do not share one.
common::RecordCipher cipher(std::uint8_t seed) {
    std::array<std::uint8_t, 32> key{};
    key[0] = seed;
    return common::new_record_cipher(key);
}

class P2pSessionTest : public HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        // The direct flag is looked up by session id, so a real registration has to exist.
        registration_.emplace(
            host::register_session("app tester", "127.0.0.1", true, host::AccessClass::Ordinary, true));
        platform_.available = [] { return common::Expected<void>{}; };
        platform_.local_addresses = [this] { return addresses_; };
        platform_.make_engine =
            [this](
                const platform::WebRtcEndpoint& endpoint) -> common::Expected<std::unique_ptr<platform::WebRtcEngine>> {
            rtc_.state->with([&](auto& s) {
                s.endpoint = endpoint;
                return 0;
            });
            return rtc_.engine();
        };
        platform_.stun_server = [] { return std::optional<asio::ip::udp::endpoint>{}; };
        // A process-wide flag: an earlier test may have left it set, and the later checks need to
        // see who set it.
        host::h264_keyframe_request.store(false);
    }
    void TearDown() override {
        // The session leaves the registry before the base fixture is torn down, the reverse of
        // SetUp.
        registration_.reset();
        HostFixture::TearDown();
    }

    void start(std::string offer = kOffer) {
        // Each start replaces the receivers of the one before, so the refusal table can run
        // several tasks in one fixture.
        auto [control_tx, control_rx] = common::make_bounded_queue<std::string>(64);
        control_.emplace(std::move(control_rx));
        auto [switch_tx, switch_rx] = common::make_bounded_queue<host::DirectPathSender>(2);
        switch_over_.emplace(std::move(switch_rx));
        // Plays the session's side of the handover: it keeps the inbound queue and returns a
        // receiver whose sender stays in pump_running_. Resetting pump_running_ then looks to the
        // task like the end of the inbound pump.
        host::DirectPathHandover handover{[this](common::QueueReceiver<Bytes> inbound, common::RecordCipher) {
                                              attached_inbound_.emplace(std::move(inbound));
                                              auto [done_tx, done_rx] = common::make_oneshot<bool>();
                                              pump_running_.emplace(std::move(done_tx));
                                              return std::move(done_rx);
                                          },
                                          cipher(1), cipher(2), std::move(switch_tx)};
        asio::co_spawn(io_,
                       host::run_p2p_session(std::move(handover), std::move(control_tx), registration_->id,
                                             "app tester", std::move(offer), platform_),
                       [this](std::exception_ptr e) {
                           if (e) std::rethrow_exception(e);
                           ended_ = true;
                       });
    }

    // Some tests expect false here: with a limit of a second or two, it shows that something did
    // not happen in that time.
    template <class Pred>
    bool run_until(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            if (io_.stopped()) io_.restart();
            io_.run_one_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::optional<std::string> next_control() {
        if (!run_until([&] { return control_->ready(); })) return std::nullopt;
        auto got = control_->try_recv();
        if (got.status != common::QueueStatus::Item) return std::nullopt;
        return *got.item;
    }

    // Looks the session up in the registry by id; a session that is not listed counts as not
    // direct.
    bool direct_flag() {
        for (const auto& view : host::session_views()) {
            if (view.id == registration_->id) return view.direct;
        }
        return false;
    }

    asio::io_context io_;
    ScriptedWebRtc rtc_;
    ComponentLog core_log_{"quorvane_host::core"};
    std::vector<std::string> addresses_{"127.0.0.1"};
    host::DirectPathPlatform platform_;
    std::optional<host::SessionHandle> registration_;
    std::optional<common::QueueReceiver<std::string>> control_;
    std::optional<common::QueueReceiver<host::DirectPathSender>> switch_over_;
    std::optional<common::QueueReceiver<Bytes>> attached_inbound_;
    std::optional<common::OneShotSender<bool>> pump_running_;
    bool ended_ = false;
};

TEST_F(P2pSessionTest, AnswersAndHandsThePathToTheSessionOnceOpen) {
    start();
    const auto answer = next_control();
    ASSERT_TRUE(answer);
    // Compared as exact text, so the order of the keys matters too.
    EXPECT_EQ(*answer, R"({"sdp":"v=0\r\nscripted answer\r\n","t":"p2p_answer"})");
    rtc_.state->with([](auto& s) {
        EXPECT_EQ(s.offers_answered, std::vector<std::string>{kOffer});
        EXPECT_EQ(s.endpoint.address, "127.0.0.1");
        EXPECT_NE(s.endpoint.port, 0);
        return 0;
    });
    EXPECT_FALSE(direct_flag());

    // Open, but nothing from the viewer yet: the session's output stays on its connection.
    rtc_.state->push(Kind::Open);
    EXPECT_FALSE(run_until([&] { return switch_over_->ready(); }, std::chrono::seconds(1)));
    EXPECT_FALSE(attached_inbound_.has_value());
    // The viewer's first record over the path moves it, and reaches the session's inbound pump.
    rtc_.state->push_message(Bytes{0, 42});
    // The 0 marks the last fragment, so the record is the single byte 42. Before it, the open
    // channel alone had moved nothing.
    ASSERT_TRUE(run_until([&] { return switch_over_->ready(); }));
    auto sender = switch_over_->try_recv();
    ASSERT_EQ(sender.status, common::QueueStatus::Item);
    ASSERT_TRUE(attached_inbound_.has_value());
    auto first = attached_inbound_->try_recv();
    ASSERT_EQ(first.status, common::QueueStatus::Item);
    EXPECT_EQ(*first.item, Bytes{42});
    ASSERT_TRUE(run_until([&] { return direct_flag(); }));
    // SetUp cleared the flag, so it was this session's switch that asked for a new keyframe.
    EXPECT_TRUE(host::h264_keyframe_request.load());
    const auto status = lines();
    ASSERT_FALSE(status.empty());
    EXPECT_TRUE(status.back().ends_with("app tester: direct connection (peer-to-peer)")) << status.back();

    // The writer's records reach the data channel.
    bool sent = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
            const Bytes hello{7, 7};
            sent = co_await host::direct_path_send(*sender.item, hello);
        },
        asio::detached);
    ASSERT_TRUE(run_until([&] { return rtc_.state->with([](auto& s) { return s.written.size(); }) == 1; }));
    EXPECT_TRUE(sent);

    pump_running_.reset();  // the inbound pump ended
    ASSERT_TRUE(run_until([&] { return ended_; }));
    EXPECT_FALSE(direct_flag());
    EXPECT_EQ(lines().size(), status.size());  // nothing printed at the end
}

TEST_F(P2pSessionTest, RefusalsSendExactlyP2pOff) {
    struct Case {
        std::string offer;
        std::vector<std::string> addresses;
        platform::SdpOutcome outcome;
        std::string error;
    };
    using Status = platform::SdpOutcome::Status;
    // The errors come from four steps: reading the offer, the engine refusing it, the engine
    // failing to parse it, and finding a local address.
    const std::vector<Case> cases = {
        {"garbage", {"127.0.0.1"}, {}, "invalid offer: no version line"},
        {kOffer, {"127.0.0.1"}, {Status::Refused, {}, "wrong state"}, "offer not accepted: wrong state"},
        {kOffer, {"127.0.0.1"}, {Status::Unparsable, {}, "bad line"}, "invalid offer: bad line"},
        {kOffer, {}, {}, "no local network address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The fixture is shared by the rounds, so the flag is cleared by hand. The log is shared
        // too, but each error text differs, so a count of 1 still holds.
        ended_ = false;
        addresses_ = c.addresses;
        rtc_.state->answer_outcome = c.outcome;
        if (c.outcome.status == Status::Done) rtc_.state->answer_outcome.sdp = "v=0\r\n";
        start(c.offer);
        const auto off = next_control();
        ASSERT_TRUE(off);
        EXPECT_EQ(*off, R"({"t":"p2p_off"})");
        ASSERT_TRUE(run_until([&] { return ended_; }));
        EXPECT_EQ(core_log_.count("info app tester: no direct connection: " + c.error), 1u);
        // Closed, not merely empty: p2p_off was the last message and the task has dropped its
        // sender.
        EXPECT_EQ(control_->try_recv().status, common::QueueStatus::Closed);
    }
}

TEST_F(P2pSessionTest, MissingStackIsARefusal) {
    platform_.available = [] {
        return common::Expected<void>(
            common::Error("GStreamer element \"nicesrc\" is missing (install gstreamer1.0-nice)"));
    };
    start();
    EXPECT_EQ(next_control(), R"({"t":"p2p_off"})");
    EXPECT_EQ(core_log_.count("info app tester: no direct connection: GStreamer element \"nicesrc\" is missing "
                              "(install gstreamer1.0-nice)"),
              1u);
}

TEST_F(P2pSessionTest, PathThatNeverOpensLeavesTheSessionAsItWas) {
    start();
    ASSERT_TRUE(next_control());
    // The answer is already out when the engine fails, so no p2p_off follows: the control queue is
    // simply closed.
    rtc_.state->push_error("ICE connection failed");
    ASSERT_TRUE(run_until([&] { return ended_; }));
    EXPECT_EQ(core_log_.count("info app tester: no direct path (staying on the relay)"), 1u);
    EXPECT_EQ(control_->try_recv().status, common::QueueStatus::Closed);
    EXPECT_FALSE(attached_inbound_);
    // Closed without an item: no sender was handed over, so the writer keeps its connection.
    EXPECT_EQ(switch_over_->try_recv().status, common::QueueStatus::Closed);
    EXPECT_FALSE(direct_flag());
    EXPECT_FALSE(host::h264_keyframe_request.load());
}

// The viewer's limit counts from its offer, the host's from later: the path can open on this side after the
// viewer gave it up and closed its end. Nothing ever comes over it, so the session's pictures never leave
// the connection, and when the path ends the session goes on as it was.
TEST_F(P2pSessionTest, PathOpenOnlyOnThisSideNeverTakesThePictures) {
    start();
    ASSERT_TRUE(next_control());
    rtc_.state->push(Kind::Open);
    // Also stops early if the task ends, so a false result means that neither event came within
    // two seconds.
    EXPECT_FALSE(run_until([&] { return switch_over_->ready() || ended_; }, std::chrono::seconds(2)));
    rtc_.state->push(Kind::Closed);
    ASSERT_TRUE(run_until([&] { return ended_; }));
    EXPECT_EQ(core_log_.count("info app tester: no direct path (staying on the relay)"), 1u);
    EXPECT_EQ(switch_over_->try_recv().status, common::QueueStatus::Closed);
    EXPECT_FALSE(attached_inbound_);
    EXPECT_FALSE(direct_flag());
    EXPECT_FALSE(host::h264_keyframe_request.load());
    EXPECT_TRUE(lines().empty());
}

TEST_F(P2pSessionTest, WriterGoneAtSwitchOverEndsTheTask) {
    start();
    ASSERT_TRUE(next_control());
    // The receiver goes before the channel opens, so the viewer's first record leads to a handover
    // that nobody can take, and the session must not be left marked direct.
    switch_over_.reset();
    rtc_.state->push(Kind::Open);
    rtc_.state->push_message(Bytes{0, 42});
    ASSERT_TRUE(run_until([&] { return ended_; }));
    EXPECT_FALSE(direct_flag());
    EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace qv::testing
