// The running session's loop against an outlet that records what it is given.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "host/core/running_session.hpp"
#include "host/sessions/sessions.hpp"
#include "tests/support/session_fixture.hpp"

namespace qv::testing {
namespace {

using namespace qv::host;
using namespace std::chrono_literals;

class RecordingOutlet final : public SessionOutlet {
public:
    common::TrySend offer_picture(const EncodedFrame&) override { return common::TrySend::Sent; }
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
    std::vector<std::string> texts;
    bool ended = false;
};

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
    boost::asio::co_spawn(context, run_session_loop(t.session, frames, inbound, outlet, "viewer", timers),
                          [&result](std::exception_ptr e, common::Expected<void> r) {
                              if (e) std::rethrow_exception(e);
                              result = std::move(r);
                          });
    context.run();

    ASSERT_TRUE(result);
    EXPECT_TRUE(*result) << result->error().full_text();
    EXPECT_NE(std::find(outlet.texts.begin(), outlet.texts.end(), R"({"t":"switch_req"})"), outlet.texts.end());
    EXPECT_TRUE(outlet.ended);
}

}  // namespace
}  // namespace qv::testing
