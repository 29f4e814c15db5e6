// The running session's loop against an outlet that records what it is given.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/async_waits.hpp"
#include "host/core/running_session.hpp"
#include "host/sessions/sessions.hpp"
#include "host/video/video_frames.hpp"
#include "tests/support/session_fixture.hpp"

namespace qv::testing {
namespace {

using namespace qv::host;
using namespace std::chrono_literals;

class RecordingOutlet final : public SessionOutlet {
public:
    common::TrySend offer_picture(const EncodedFrame& frame) override {
        pictures.push_back(frame);
        return common::TrySend::Sent;
    }
    void offer_sound(const AudioPacket&) override {}
    void offer_text(std::string text) override {
        texts.push_back(text);
        if (on_text) on_text(text);
    }
    boost::asio::awaitable<void> send_end_notice(bool) override {
        ended = true;
        co_return;
    }

    std::function<void(const std::string&)> on_text;
    std::vector<EncodedFrame> pictures;
    std::vector<std::string> texts;
    bool ended = false;
};

// Runs the loop on `context`; its outcome lands in `result`. The label outlives the loop, which keeps a
// reference to it.
void spawn_session_loop(boost::asio::io_context& context, HostSession& session, std::optional<FrameReceiver>& frames,
                        SessionInbound& inbound, SessionOutlet& outlet, SessionLoopTimers timers,
                        std::optional<common::Expected<void>>& result) {
    static const std::string label = "viewer";
    boost::asio::co_spawn(context, run_session_loop(session, frames, inbound, outlet, label, timers),
                          [&result](std::exception_ptr e, common::Expected<void> r) {
                              if (e) std::rethrow_exception(e);
                              result = std::move(r);
                          });
}

class RunningSession : public SessionFixture {};

// The viewer's message and an event of the session (here the computer's user asking to switch sides) are
// both waiting when a pass begins: the message is served first, and the event must still reach the viewer
// on a later pass instead of being taken and thrown away with the pass's losing wait.
TEST_F(RunningSession, AnEventWaitingBesideAViewersMessageStillReachesTheViewer) {
    TestSession t = make_session();
    const std::uint64_t id = t.session.registration.id;
    auto [in_tx, in_rx] = common::make_bounded_queue<common::WireMsg>(16);
    auto [direct_tx, direct_rx] = common::make_bounded_queue<common::WireMsg>(16);
    ASSERT_EQ(in_tx.try_send(common::WireMsg{common::wire::Ack{1}}), common::TrySend::Sent);
    ask_viewer_to_switch(id);

    RecordingOutlet outlet;
    // Once the request is out, the host ends the session, which ends the loop.
    outlet.on_text = [id](const std::string& text) {
        if (text == R"({"t":"switch_req"})") disconnect_session(id);
    };
    SessionInbound inbound{std::move(in_rx), std::move(direct_rx)};
    std::optional<FrameReceiver> frames;
    SessionLoopTimers timers;
    timers.silence_limit = 20s;  // without the request the loop would run until the viewer counts as silent
    timers.tick = 100ms;
    timers.end_notice_grace = 0ms;

    boost::asio::io_context context;
    std::optional<common::Expected<void>> result;
    spawn_session_loop(context, t.session, frames, inbound, outlet, timers, result);
    context.run();

    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error().full_text();
    EXPECT_NE(std::find(outlet.texts.begin(), outlet.texts.end(), R"({"t":"switch_req"})"), outlet.texts.end());
    EXPECT_TRUE(outlet.ended);
}

// The viewer's acknowledgements lag, as they do while a session moves to the direct path, when the viewer picks
// another screen: the new screen's key picture meets a window that is full of unanswered frames and is refused,
// the picture made again on the window's request a moment later too, and then the new screen does not change, so
// the encoder sends nothing more for the window to refuse and ask again. The session must still bring a picture
// of the new screen to the viewer once the lost frames are forgotten.
TEST_F(RunningSession, AKeyPictureRefusedWhileAcknowledgementsLagIsMadeAgainOnAStillScreen) {
    TestSession t = make_session();
    const std::uint64_t id = t.session.registration.id;
    auto [in_tx, in_rx] = common::make_bounded_queue<common::WireMsg>(16);
    auto [direct_tx, direct_rx] = common::make_bounded_queue<common::WireMsg>(16);
    FrameSender encoder(kH264ChannelCapacity);
    std::optional<FrameReceiver> frames(encoder.subscribe());
    RecordingOutlet outlet;
    SessionInbound inbound{std::move(in_rx), std::move(direct_rx)};
    SessionLoopTimers timers;
    timers.silence_limit = 120s;
    timers.tick = 100ms;
    timers.end_notice_grace = 0ms;

    // The encoder of a screen that changes only when the test says so: it publishes what it is told, and serves
    // each key-picture request by encoding the screen's last picture again, as a key picture.
    std::uint32_t screen_width = 1280;
    std::uint64_t seq = 0;
    auto publish = [&](bool key) {
        auto frame = std::make_shared<EncodedFrame>();
        frame->seq = ++seq;
        frame->width = screen_width;
        frame->height = 1080;
        frame->source_width = screen_width;
        frame->source_height = 1080;
        frame->key = key;
        frame->data = {0, 0, 0, 1, static_cast<std::uint8_t>(key ? 0x65 : 0x41)};
        encoder.send(std::move(frame));
    };
    bool done = false;
    auto serve_requests = [&]() -> boost::asio::awaitable<void> {
        while (!done) {
            if (h264_keyframe_request.exchange(false)) publish(true);
            co_await common::sleep_for(20ms);
        }
    };
    auto offered = [&](std::size_t n) -> boost::asio::awaitable<bool> {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (outlet.pictures.size() < n && std::chrono::steady_clock::now() < deadline) {
            co_await common::sleep_for(10ms);
        }
        co_return outlet.pictures.size() >= n;
    };
    auto new_screen_shown = [&] {
        return std::any_of(outlet.pictures.begin(), outlet.pictures.end(),
                           [](const EncodedFrame& f) { return f.width == 640 && f.key; });
    };
    std::string failure;
    auto viewer = [&]() -> boost::asio::awaitable<void> {
        // The first picture, asked for by the new window, is acknowledged.
        if (!co_await offered(1)) failure = "no first picture";
        const common::WireMsg first_ack{common::wire::Ack{outlet.pictures.front().seq}};
        (void)in_tx.try_send(first_ack);
        while (failure.empty() && !t.session.window.acked) co_await common::sleep_for(10ms);
        // Three changes of the first screen go out; their acknowledgements are lost with the old carrier.
        for (int i = 0; i < 3; ++i) publish(false);
        if (failure.empty() && !co_await offered(4)) failure = "the first screen's changes were not sent";
        co_await common::sleep_for(1100ms);
        // The viewer picks the second screen: its encoder starts with a key picture, then the screen stays still.
        screen_width = 640;
        h264_keyframe_request.store(true);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (failure.empty() && !new_screen_shown() && std::chrono::steady_clock::now() < deadline) {
            co_await common::sleep_for(20ms);
        }
        if (failure.empty() && !new_screen_shown()) failure = "no picture of the second screen within 20 s";
        done = true;
        disconnect_session(id);
    };

    h264_keyframe_request.store(true);  // the new window's request
    boost::asio::io_context context;
    std::optional<common::Expected<void>> result;
    spawn_session_loop(context, t.session, frames, inbound, outlet, timers, result);
    boost::asio::co_spawn(context, serve_requests(), boost::asio::detached);
    boost::asio::co_spawn(context, viewer(), boost::asio::detached);
    context.run();

    std::string sent;
    for (const EncodedFrame& f : outlet.pictures) {
        sent += std::to_string(f.width) + (f.key ? " key, " : ", ");
    }
    EXPECT_EQ(failure, "") << "pictures sent: " << sent;
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error().full_text();
    h264_keyframe_request.store(false);
    congestion_count.store(0);
}

}  // namespace
}  // namespace qv::testing
