// Screens, switching sides and the direct-path offer: what is granted at once, what becomes a question
// to the desktop app's user, and what a console host answers when nobody does.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <thread>

#include "host/video/monitors.hpp"
#include "host/core/session_loop.hpp"
#include "tests/support/viewer_session_fixture.hpp"
#include "tests/support/xvfb_server.hpp"

namespace qv::testing {

using namespace qv::host;
namespace {

using namespace std::chrono_literals;

const std::string kToken64(64, 't');

class ScreensTest : public ViewerSessionFixture {
protected:
    // The desktop app's user: answers the next pending question, once one is posted.
    std::thread answer_next(PendingAnswer answer) {
        return std::thread([this, answer] {
            for (int i = 0; i < 20'000; ++i) {
                auto pending = app_queue_->list();
                if (!pending.empty()) {
                    app_queue_->answer(pending[0].id, answer);
                    return;
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    }

    std::string switch_message(bool reply, const std::string& id = "123456789") {
        return R"({"t":"switch","id":")" + id + R"(","token":")" + kToken64 + R"(","reply":)" +
               (reply ? "true" : "false") + "}";
    }
};

TEST(ScreenTitle, NameInParenthesesUnlessItIsThePlainTitle) {
    EXPECT_EQ(screen_title(1, "Screen 2"), "Screen 2");
    EXPECT_EQ(screen_title(1, "DP-1"), "Screen 2 (DP-1)");
    EXPECT_EQ(screen_title(0, "Screen 2"), "Screen 1 (Screen 2)");
}

TEST_F(ScreensTest, SwitchReplyToTheSessionsOwnRequestIsAcceptedAtOnce) {
    open_session();
    ask_viewer_to_switch(session_->registration.id);
    boost::asio::io_context io;
    auto fut = boost::asio::co_spawn(io, run_session_core(*session_), boost::asio::use_future);
    io.run();
    auto event = fut.get();
    ASSERT_TRUE(std::holds_alternative<core_event::SendText>(event));
    EXPECT_EQ(std::get<core_event::SendText>(event).text, R"({"t":"switch_req"})");

    EXPECT_EQ(dispatch(switch_message(true)), "");
    EXPECT_EQ(next_message(), R"({"t":"switch_ok"})");
    EXPECT_EQ(take_switch_back(), (SwitchBack{"123456789", kToken64, "Ann"}));
    EXPECT_FALSE(take_switch_back());
}

TEST_F(ScreensTest, SwitchReplyWithoutAnOutstandingRequestIsAsked) {
    open_session();
    app_queue_->set_wait_cap(20ms);
    // Nobody answers in a console host.
    EXPECT_EQ(dispatch(switch_message(true)), "");
    EXPECT_EQ(next_message(), R"({"t":"switch_no"})");
    EXPECT_FALSE(take_switch_back());

    // A request older than the question's own time limit no longer counts, and one reply uses it up.
    session_->control_state.switch_req_sent = std::chrono::steady_clock::now() - 61s;
    (void)dispatch(switch_message(true));
    EXPECT_EQ(next_message(), R"({"t":"switch_no"})");
    session_->control_state.switch_req_sent = std::chrono::steady_clock::now();
    (void)dispatch(switch_message(true));
    EXPECT_EQ(next_message(), R"({"t":"switch_ok"})");
    (void)dispatch(switch_message(true));
    EXPECT_EQ(next_message(), R"({"t":"switch_no"})");
}

TEST_F(ScreensTest, SwitchRequestGoesToTheDesktopAppsUser) {
    open_session();
    auto app = answer_next(PendingAnswer{AnswerKind::SwitchSides, 1});
    (void)dispatch(switch_message(false, "000000001"));
    EXPECT_EQ(next_message(), R"({"t":"switch_ok"})");
    app.join();
    EXPECT_EQ(take_switch_back(), (SwitchBack{"000000001", kToken64, "Ann"}));

    app = answer_next(PendingAnswer{AnswerKind::Screens, 1});  // an answer of another kind
    (void)dispatch(switch_message(false));
    EXPECT_EQ(next_message(), R"({"t":"switch_no"})");
    app.join();
    EXPECT_FALSE(take_switch_back());
}

TEST_F(ScreensTest, DirectPathOffer) {
    open_session();
    (void)dispatch(R"({"t":"p2p_offer","sdp":")" + std::string(20'001, 'o') + "\"}");
    EXPECT_EQ(next_message(), R"({"t":"p2p_off"})");
    // Accepted by the session core: the task takes the session's direct-path kit and, this session having
    // no direct path to give, refuses.
    (void)dispatch(R"({"t":"p2p_offer","sdp":")" + std::string(20'000, 'o') + "\"}");
    EXPECT_FALSE(session_->direct_path_kit);
    EXPECT_EQ(next_message(), R"({"t":"p2p_off"})");
    (void)dispatch(R"({"t":"p2p_offer","sdp":"v=0"})");
    EXPECT_TRUE(nothing_queued());

    session_.reset();
    open_session();
    common::HostSettings settings;
    settings.direct_off = true;
    ASSERT_TRUE(common::save_host_settings(settings));
    (void)dispatch(R"({"t":"p2p_offer","sdp":"v=0"})");
    EXPECT_EQ(next_message(), R"({"t":"p2p_off"})");
    EXPECT_TRUE(session_->direct_path_kit);
}

TEST_F(ScreensTest, ChoosingTheScreenShownDoesNothing) {
    open_session();
    PermissionSet watch_only;
    watch_only.control = false;
    set_permissions(watch_only);
    (void)dispatch(R"({"t":"monitor","i":0})");
    EXPECT_TRUE(nothing_queued());
    EXPECT_TRUE(app_queue_->list().empty());
}

// Two screens on an X server of the suite's own.
class TwoScreensTest : public ScreensTest {
protected:
    static void SetUpTestSuite() {
#if defined(__SANITIZE_THREAD__)
        return;
#endif
        auto server = XvfbServer::start();
        if (!server) return;
        xvfb_ = std::move(*server).release();
        const std::string d = xvfb_->display();
        const std::string cmd = "xrandr --display " + d +
                                " --setmonitor A 960/254x1080/286+0+0 none && xrandr --display " + d +
                                " --setmonitor B 960/254x1080/286+960+0 none";
        if (std::system(cmd.c_str()) != 0) {
            delete xvfb_;
            xvfb_ = nullptr;
        }
    }
    // The server stays up until the program ends (it dies with it): the host's per-thread X connections
    // outlive the suite, and stopping the server under them would end the program on an X I/O error.
    static void TearDownTestSuite() {}

    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        GTEST_SKIP() << "libX11's own locking trips ThreadSanitizer";
#endif
        if (!xvfb_) GTEST_SKIP() << "no X server with two monitors";
        ScreensTest::SetUp();
        unsetenv("QV_TEST_PATTERN");
        if (const char* d = std::getenv("DISPLAY")) saved_display_ = d;
        setenv("DISPLAY", xvfb_->display().c_str(), 1);
        const auto monitors = list_monitors();
        ASSERT_GE(monitors.size(), 2u);
        other_ = monitors.back().id;
        other_title_ = screen_title(other_, monitors.back().name);
        select_monitor(0);
        set_screen_question_pause(30ms);
    }
    void TearDown() override {
        if (!xvfb_ || IsSkipped()) return;
        select_monitor(0);
        ScreensTest::TearDown();
        if (saved_display_) {
            setenv("DISPLAY", saved_display_->c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
    }

    static inline XvfbServer* xvfb_ = nullptr;
    std::optional<std::string> saved_display_;
    std::uint64_t other_ = 1;
    std::string other_title_;

    std::string choose_other() { return dispatch(R"({"t":"monitor","i":)" + std::to_string(other_) + "}"); }
};

TEST_F(TwoScreensTest, OpenScreenSwitchesAtOnceForAViewerWithControl) {
    open_session();
    const auto before = monitor_generation();
    (void)choose_other();
    EXPECT_EQ(current_monitor_index(), other_);
    EXPECT_EQ(monitor_generation(), before + 1);
    EXPECT_TRUE(nothing_queued());
}

TEST_F(TwoScreensTest, OwnDeviceSwitchesToAScreenThatIsNotOpen) {
    common::HostSettings settings;
    settings.viewer_screens = {0};
    ASSERT_TRUE(common::save_host_settings(settings));
    open_session(AccessClass::OwnDevice);
    (void)choose_other();
    EXPECT_EQ(current_monitor_index(), other_);
}

TEST_F(TwoScreensTest, RefusedScreenQuestionHoldsOffFurtherRequests) {
    // Long enough that a busy machine cannot let the pause run out between the refusal and the next choice.
    set_screen_question_pause(2s);
    open_session();
    PermissionSet watch_only;
    watch_only.control = false;
    set_permissions(watch_only);
    app_queue_->set_wait_cap(20ms);
    (void)choose_other();
    (void)choose_other();
    EXPECT_EQ(lines().back(), "Ann asks to see " + other_title_);
    EXPECT_EQ(next_message(), R"({"i":)" + std::to_string(other_) + R"(,"t":"monitor_no"})");
    (void)choose_other();  // within the pause: dropped
    EXPECT_EQ(current_monitor_index(), 0u);
    while (session_->control_state.screen_question->load()) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(nothing_queued());

    app_queue_->set_wait_cap(std::nullopt);
    auto app = answer_next(PendingAnswer{AnswerKind::Screens, 1});
    (void)choose_other();
    app.join();
    while (current_monitor_index() != other_) std::this_thread::sleep_for(1ms);
    while (session_->control_state.screen_question->load()) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(nothing_queued());
}

}  // namespace
}  // namespace qv::testing
