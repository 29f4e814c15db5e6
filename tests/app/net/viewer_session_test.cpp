// The viewer's whole session against the production host session in memory: login paths with their texts
// and flags, pictures, and the loop's ends.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <functional>
#include <thread>

#include "app/net/viewer_session.hpp"
#include "tests/support/login_harness.hpp"

namespace qv::testing {

using namespace qv::app;
namespace {

namespace asio = boost::asio;

// Runs the viewer's session and the host's native session against each other over an in-memory
// link, as two coroutines on one io_context, and checks the result and the last shared state.
// Tests call connect() with a password or a device token. Where a test must act in mid-session it
// passes a watch function, which polls the state through wait_until() and then requests the stop.
// Operator answers and changed host options must be in place before connect(), because the host
// uses them during the login.
const std::string kViewerPassword = "correct horse 42";

struct ViewerRun {
    common::Expected<void> result;
    ViewerState seen;  // the shared state when the session ended
    // Stays empty when the host's session ended without an error.
    std::string host_error;
};

class ViewerAgainstHost : public LoginHarness {
protected:
    // Runs the viewer against the host until both end. `watch` runs on a thread of its own beside them, with
    // the session's state and stop signal (e.g. to wait for a picture and then stop).
    ViewerRun connect(std::string password, std::optional<std::string> token,
                      std::function<void(ViewerShared&, const StopSender&)> watch = {}) {
        std::shared_ptr<qv::testing::MemoryLink> link;
        auto [host_end, viewer_end] = qv::testing::MemoryLink::make(link);
        auto shared = make_viewer_shared(std::move(token), true);
        auto [out_tx, out_rx] = make_outgoing_queue();
        // Owned here, so that it outlives both sessions and the watcher, which gets a reference to
        // it.
        auto stop = std::make_unique<StopSender>(0);
        ViewerConnection c{std::move(viewer_end.reader),
                           std::move(viewer_end.writer),
                           std::move(password),
                           stop->subscribe(),
                           shared,
                           std::move(out_rx)};
        asio::io_context io;
        // co_spawn does not run the session to its end here: the coroutine makes progress inside
        // io.run(), and the future keeps its result or exception.
        auto host_done = asio::co_spawn(
            io,
            host::run_native_session(host::ConnectionHalves{std::move(host_end.reader), std::move(host_end.writer)},
                                     "app 10.0.0.9:50000", "10.0.0.9"),
            asio::use_future);
        SessionOptions options;
        options.direct_allowed = [] { return false; };
        auto viewer_done = asio::co_spawn(io, run_viewer_session(std::move(c), pool_, options), asio::use_future);
        // Keeps io.run() from returning while the watcher is still busy, even if both sessions
        // have already ended. The watcher releases it as its last step.
        auto work = asio::make_work_guard(io);
        std::thread watcher([&] {
            if (watch) watch(*shared, *stop);
            work.reset();
        });
        io.run();
        // The watcher uses locals of this function, and destroying a std::thread that is not
        // joined would terminate the process.
        watcher.join();
        // get() does not block for long here, since io.run() came back with no work left. An
        // exception from the session is thrown again at this point.
        ViewerRun run{viewer_done.get(), {}, {}};
        auto host_result = host_done.get();
        if (!host_result) run.host_error = host_result.error().full_text();
        auto s = shared->lock();
        run.seen = *s;
        return run;
    }

    // Waits (generously) until the state satisfies `done`.
    static bool wait_until(ViewerShared& shared, const std::function<bool(const ViewerState&)>& done) {
        // 3000 rounds of 10 ms make about 30 seconds. The lock ends with the inner block, before
        // the sleep, so that the session can change the state in between. A timeout returns false
        // instead of failing, so the watch functions still reach their stop request and the run
        // can end.
        for (int i = 0; i < 3000; ++i) {
            {
                auto s = shared.lock();
                if (done(*s)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // A member, so that both connects of one test share it and it outlives their sessions.
    asio::thread_pool pool_{1};
};

TEST_F(ViewerAgainstHost, PasswordLoginShowsThePictureAndStopsOnRequest) {
    setenv("QUORVANE_AUTO_ACCEPT", "1", 1);
    bool pictured = false;
    auto run = connect(kViewerPassword, std::nullopt, [&](ViewerShared& shared, const StopSender& stop) {
        pictured = wait_until(shared, [](const ViewerState& s) { return s.latest_image.has_value(); });
        request_stop(stop);
    });
    ASSERT_TRUE(run.result) << run.result.error().full_text();
    EXPECT_TRUE(pictured);
    EXPECT_EQ(run.seen.status_text, "Disconnected");
    // An end by request leaves `finished` false; the refusals in the tests below set it.
    EXPECT_FALSE(run.seen.finished);
    EXPECT_TRUE(run.seen.accepted);
    EXPECT_TRUE(run.seen.connected);
    ASSERT_TRUE(run.seen.latest_image.has_value());
    const ViewerImage& image = *run.seen.latest_image;
    // Four bytes per pixel. The cast comes first, so that the product is computed as std::size_t.
    EXPECT_EQ(image.rgba.size(), std::size_t(image.width) * image.height * 4);
    EXPECT_EQ(run.seen.screen_width, image.declared_width);
    EXPECT_GT(image.width, 0u);
    // The welcome reached the state.
    EXPECT_FALSE(run.seen.quality_preset.empty());
}

TEST_F(ViewerAgainstHost, WrongPasswordIsARefusal) {
    // Without a watch function the guard is released at once, and the refusal itself has to end
    // both sessions.
    auto run = connect("wrong horse", std::nullopt);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text(), "rejected: wrong password");
    EXPECT_EQ(run.seen.status_text, "Rejected: wrong password");
    EXPECT_TRUE(run.seen.finished);
    EXPECT_TRUE(run.seen.wrong_password);
    EXPECT_FALSE(run.seen.device_rejected);
}

TEST_F(ViewerAgainstHost, OperatorsNoIsARefusal) {
    operator_answers({"n\n"});
    auto run = connect(kViewerPassword, std::nullopt);
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.seen.status_text, "Rejected: the remote computer denied the connection");
    EXPECT_TRUE(run.seen.finished);
    // The password was right, so the operator's refusal must not be shown as a wrong one.
    EXPECT_FALSE(run.seen.wrong_password);
}

TEST_F(ViewerAgainstHost, GrantedDeviceLogsInAgainByItsToken) {
    operator_answers({"m\n"});
    std::optional<std::string> granted;
    auto first = connect(kViewerPassword, std::nullopt, [&](ViewerShared& shared, const StopSender& stop) {
        // Stopping earlier could end the session before the token has arrived.
        wait_until(shared, [](const ViewerState& s) { return s.granted_device_token.has_value(); });
        // The lock is a temporary that lasts to the end of this statement, so the token is copied
        // under it.
        granted = shared.lock()->granted_device_token;
        request_stop(stop);
    });
    ASSERT_TRUE(first.result) << first.result.error().full_text();
    ASSERT_TRUE(granted.has_value());
    // The password is empty: the token has to be enough.
    auto again = connect("", granted, [&](ViewerShared& shared, const StopSender& stop) {
        wait_until(shared, [](const ViewerState& s) { return s.connected; });
        request_stop(stop);
    });
    ASSERT_TRUE(again.result) << again.result.error().full_text();
    EXPECT_TRUE(again.seen.connected);
    EXPECT_FALSE(again.seen.device_rejected);
}

TEST_F(ViewerAgainstHost, UnknownDeviceIsNotTrusted) {
    auto run = connect("", std::string(64, 'c'));
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().text(), "device not trusted");
    EXPECT_TRUE(run.seen.device_rejected);
    EXPECT_TRUE(run.seen.finished);
    EXPECT_TRUE(run.seen.status_text.starts_with("Rejected: ")) << run.seen.status_text;
}

TEST_F(ViewerAgainstHost, StopDuringTheWaitForTheOperatorEndsWithoutError) {
    // Nobody answers the question: the login waits until the user leaves. The host gives its question up
    // soon after, so that the test need not wait for its usual limit.
    state_options_.console.wait_cap = std::chrono::milliseconds(3000);
    // Restarted after the option is changed, so that the new state is built with the shorter
    // limit.
    restart_state();
    (void)host::init_password(false);
    auto run = connect(kViewerPassword, std::nullopt, [&](ViewerShared& shared, const StopSender& stop) {
        wait_until(shared, [](const ViewerState& s) { return s.status_text.starts_with("Waiting"); });
        request_stop(stop);
    });
    EXPECT_TRUE(run.result);
    // The stop came before any acceptance, so the waiting text stays and does not become
    // "Disconnected".
    EXPECT_EQ(run.seen.status_text, "Waiting for the remote computer to accept...");
    EXPECT_FALSE(run.seen.finished);
}

}  // namespace
}  // namespace qv::testing
