// The viewer against the real quorvane_host program (private HOME, relay off, test picture and tone, dry
// input) on 127.0.0.1, through the connect action's headless core.
#include <gtest/gtest.h>

#include "app/net/connection.hpp"
#include "host/video/capture.hpp"
#include "tests/support/blackbox_support.hpp"

namespace qv::app {
namespace {

using blackbox::HostEnv;
using blackbox::HostProcess;

constexpr const char* kPassword = "correct horse battery";

class ViewerBlackBox : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(config_dir());
        std::filesystem::permissions(config_dir(), std::filesystem::perms::owner_all);
        std::ofstream(config_dir() / "rendezvous.json") << R"({"server": "", "fp": "", "no_server": true})";
        // The viewer lives in the same private HOME as the host.
        home_env_.emplace("HOME", home_.path().string());
    }

    void TearDown() override { home_env_.reset(); }

    std::filesystem::path config_dir() const { return home_.path() / ".config/quorvane"; }

    std::unique_ptr<HostProcess> start_host(HostEnv env = {}, std::vector<std::string> args = {}) {
        env.set("QUORVANE_PASS", kPassword);
        auto host = std::make_unique<HostProcess>(home_.path(), native_port_, web_port_,
                                                  HostProcess::Options{std::move(args), std::move(env), true});
        EXPECT_TRUE(host->wait_for_banner()) << host->output() << host->error_output();
        return host;
    }

    std::unique_ptr<ViewerSession> connect(std::string password, std::optional<std::string> token = std::nullopt) {
        ConnectRequest request;
        request.target = "127.0.0.1:" + std::to_string(native_port_);
        request.password = std::move(password);
        request.device_token = std::move(token);
        request.options.session.direct_allowed = [] { return false; };
        return start_connection(std::move(request));
    }

    static bool wait_until(ViewerSession& s, const std::function<bool(const ViewerState&)>& done) {
        for (int i = 0; i < 6000; ++i) {
            if (done(s.shared->get())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    test::TempDir home_;
    std::optional<test::ScopedEnv> home_env_;
    std::uint16_t native_port_ = blackbox::free_port();
    std::uint16_t web_port_ = blackbox::free_port();
};

TEST_F(ViewerBlackBox, ConnectsAndShowsTheTestPicture) {
    HostEnv env;
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    auto host = start_host(env);
    auto session = connect(kPassword);
    ASSERT_TRUE(wait_until(*session, [](const ViewerState& s) { return s.latest_image.has_value() || s.finished; }))
        << session->shared->get().status_text;
    const ViewerState seen = session->shared->get();
    ASSERT_TRUE(seen.latest_image.has_value()) << seen.status_text;
    EXPECT_EQ(seen.status_text, "Connected");
    const ViewerImage& image = *seen.latest_image;
    ASSERT_EQ(image.width, 1280u);
    ASSERT_EQ(image.height, 720u);
    EXPECT_EQ(seen.screen_width, 1280u);

    // The box moves between pictures; everything else must match the pattern within the codec's loss.
    const host::CapturedFrame pattern = host::draw_test_pattern(0);
    std::size_t close = 0;
    const std::size_t pixels = std::size_t(image.width) * image.height;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = &pattern.pixels[(i / image.width) * pattern.stride + (i % image.width) * 4];
        const std::uint8_t* q = &image.rgba[i * 4];
        const bool rgba = pattern.rgba;
        const int r = rgba ? p[0] : p[2], g = p[1], b = rgba ? p[2] : p[0];
        if (std::abs(r - q[0]) <= 24 && std::abs(g - q[1]) <= 24 && std::abs(b - q[2]) <= 24) ++close;
    }
    EXPECT_GT(close, pixels * 9 / 10) << close << " of " << pixels;

    // The pings' answers arrive; on loopback a round trip may well take under a millisecond.
    EXPECT_FALSE(session->shared->get().finished);
    end_viewer_session(*session);
    session.reset();
}

TEST_F(ViewerBlackBox, OperatorsNoAndAWrongPassword) {
    auto host = start_host();
    auto wrong = connect("not the password");
    ASSERT_TRUE(wait_until(*wrong, [](const ViewerState& s) { return s.finished; }));
    EXPECT_EQ(wrong->shared->get().status_text, "Rejected: wrong password");
    EXPECT_TRUE(wrong->shared->get().wrong_password);
    wrong.reset();

    auto denied = connect(kPassword);
    ASSERT_TRUE(host->wait_for("*** Connection request: computer"));
    host->answer("n");
    ASSERT_TRUE(wait_until(*denied, [](const ViewerState& s) { return s.finished; }));
    EXPECT_EQ(denied->shared->get().status_text, "Rejected: the remote computer denied the connection");
}

TEST_F(ViewerBlackBox, GrantedDeviceComesBackUntilTheHostForgetsIt) {
    std::optional<std::string> token;
    {
        auto host = start_host();
        auto first = connect(kPassword);
        ASSERT_TRUE(host->wait_for("*** Connection request: computer"));
        host->answer("m");
        ASSERT_TRUE(
            wait_until(*first, [](const ViewerState& s) { return s.granted_device_token.has_value() || s.finished; }));
        token = first->shared->get().granted_device_token;
        ASSERT_TRUE(token.has_value()) << first->shared->get().status_text;
        first.reset();

        auto again = connect("", token);
        ASSERT_TRUE(wait_until(*again, [](const ViewerState& s) { return s.connected || s.finished; }));
        EXPECT_TRUE(again->shared->get().connected) << again->shared->get().status_text;
        EXPECT_FALSE(again->shared->get().device_rejected);
    }
    {
        auto forget = std::make_unique<HostProcess>(home_.path(), native_port_, web_port_,
                                                    HostProcess::Options{{"--forget-devices"}, {}, false});
        EXPECT_EQ(forget->wait_exit(), 0);
    }
    auto host = start_host();
    auto forgotten = connect("", token);
    ASSERT_TRUE(wait_until(*forgotten, [](const ViewerState& s) { return s.finished; }));
    EXPECT_TRUE(forgotten->shared->get().device_rejected) << forgotten->shared->get().status_text;
}

#ifdef QV_HEADLESS_VIEWER
// The program holds a session for a minute (beside the other tests): pictures keep coming all along.
TEST_F(ViewerBlackBox, HeadlessViewerHoldsASessionForAMinute) {
    HostEnv env;
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    auto host = start_host(env);
    test::SpawnOptions spawn;
    spawn.capture_stdout = true;
    auto viewer = test::ChildProcess::spawn(
        {QV_HEADLESS_VIEWER, "127.0.0.1:" + std::to_string(native_port_), "--password", kPassword, "--seconds", "60"},
        spawn);
    const std::string output = viewer.read_stdout();
    EXPECT_EQ(viewer.wait(), 0) << output;
    EXPECT_NE(output.find("Checking the password (encrypted)...\n"), std::string::npos) << output;
    EXPECT_NE(output.find("\nConnected\n"), std::string::npos) << output;
    const auto at = output.find("pictures: ");
    ASSERT_NE(at, std::string::npos) << output;
    // The test picture changes every frame; even a loaded machine shows far more than one a second.
    EXPECT_GT(std::stoull(output.substr(at + 10)), 60u) << output;
    EXPECT_NE(output.find("round trip: "), std::string::npos) << output;
}
#endif

}  // namespace
}  // namespace qv::app
