// The real console host inside a private network namespace, with this test as its desktop-app viewer:
// the viewer logs in over TCP, offers a direct path from its own WebRTC engine, and watches pictures and
// input move onto the path and back.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include <fstream>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <thread>
#include <optional>

#include "app/net/video_decode.hpp"
#include "common/e2e.hpp"
#include "host/p2p/direct_loop.hpp"
#include "host/p2p/p2p_session.hpp"
#include "tests/net/net_namespace.hpp"
#include "tests/support/async_support.hpp"
#include "tests/support/blackbox_support.hpp"
#include "tests/support/no_relay.hpp"

namespace qv::testing {
namespace {

namespace asio = boost::asio;
using common::Bytes;
using common::WireMsg;

const std::string kPassword = "correct horse battery";
const std::string kAuth = R"({"t":"auth","name":"Tester"})";

// The next control message of that type over the connection; pictures are acknowledged on the way.
std::optional<nlohmann::json> control_over_tcp(ScriptedViewer& viewer, const std::string& type) {
    for (;;) {
        auto m = viewer.receive();
        if (!m) return std::nullopt;
        if (auto* frame = std::get_if<common::VideoFrame>(&*m)) {
            if (!viewer.send(WireMsg{common::wire::Ack{frame->seq}})) return std::nullopt;
        }
        auto* json = std::get_if<common::wire::Json>(&*m);
        if (!json) continue;
        auto value = nlohmann::json::parse(json->text, nullptr, false);
        if (value.is_object() && value.value("t", "") == type) return value;
    }
}

class DirectPathBlackBox : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ns_.error().empty()) << ns_.error();
        // This thread, the host it starts and the engine's threads live in the namespace.
        inside_.emplace(ns_);
        ASSERT_EQ(inside_->error(), "");
        write_no_relay_config(home_.path());
    }
    void TearDown() override {
        host_.reset();
        inside_.reset();
    }

    void admit(HostEnv env = {}) {
        env.set("QUORVANE_PASS", kPassword);
        env.set("QUORVANE_AUTO_ACCEPT", "1");
        env.set("SPDLOG_LEVEL", "info,quorvane_host::p2p=debug");
        host_ =
            std::make_unique<HostProcess>(home_.path(), native_port_, web_port_, HostProcess::Options{{}, env, false});
        ASSERT_TRUE(host_->wait_for("  Video: ")) << host_->output() << host_->error_output();
        viewer_ = std::make_unique<ScriptedViewer>(native_port_);
        ASSERT_TRUE(viewer_->handshake(kPassword));
        ASSERT_TRUE(viewer_->login(kAuth));
        ASSERT_TRUE(control_over_tcp(*viewer_, "welcome"));
    }

    void offer_text(const std::string& sdp) {
        ASSERT_TRUE(
            viewer_->send(WireMsg{common::wire::Json{nlohmann::json{{"sdp", sdp}, {"t", "p2p_offer"}}.dump()}}));
    }

    NetNamespace ns_;
    std::optional<ThreadInNamespace> inside_;
    TempDir home_;
    std::uint16_t native_port_ = free_port();
    std::uint16_t web_port_ = free_port();
    std::unique_ptr<HostProcess> host_;
    std::unique_ptr<ScriptedViewer> viewer_;
};

TEST_F(DirectPathBlackBox, UnusableOffersAreRefused) {
    ASSERT_NO_FATAL_FAILURE(admit());
    offer_text(std::string(20'001, 'v'));
    EXPECT_TRUE(control_over_tcp(*viewer_, "p2p_off"));
    offer_text("garbage");
    EXPECT_TRUE(control_over_tcp(*viewer_, "p2p_off"));
    EXPECT_TRUE(host_->wait_for(": no direct connection: invalid offer")) << host_->output();
}

// Whether the process has loaded any GStreamer plugin (GStreamer's start loads them).
bool plugins_loaded(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/gstreamer-1.0/") != std::string::npos) return true;
    }
    return false;
}

TEST_F(DirectPathBlackBox, TheStackStartsWithTheFirstDirectPathAskedFor) {
    ASSERT_NO_FATAL_FAILURE(admit());
    ASSERT_TRUE(viewer_->receive());
    EXPECT_FALSE(plugins_loaded(host_->pid()));
    offer_text("v=0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!plugins_loaded(host_->pid()) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(plugins_loaded(host_->pid()));
}

TEST_F(DirectPathBlackBox, MissingElementGivesTheClearErrorAndTheSessionGoesOn) {
    const std::string empty = (home_.path() / "no-plugins").string();
    std::filesystem::create_directories(empty);
    HostEnv env;
    env.set("GST_PLUGIN_SYSTEM_PATH_1_0", empty);
    env.set("GST_PLUGIN_PATH_1_0", empty);
    env.set("GST_REGISTRY_1_0", (home_.path() / "registry.bin").string());
    ASSERT_NO_FATAL_FAILURE(admit(env));
    // The stack starts with the first direct path asked for.
    offer_text("v=0\r\ns=-\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n");
    EXPECT_TRUE(control_over_tcp(*viewer_, "p2p_off"));
    EXPECT_TRUE(
        host_->wait_for("direct connections are off: GStreamer element \"webrtcbin\" is missing (install "
                        "gstreamer1.0-plugins-bad)"))
        << host_->output();
    // The session goes on over its connection.
    auto frame = viewer_->receive();
    EXPECT_TRUE(frame);
}

TEST_F(DirectPathBlackBox, SessionMovesToTheDirectPathAndBack) {
    ASSERT_NO_FATAL_FAILURE(admit());

    // The viewer's side of the path: its own engine, offering, its loop on a thread of its own.
    const host::DirectPathPlatform platform = host::real_direct_path_platform();
    asio::io_context direct_io;
    auto endpoint = run(direct_io, host::prepare_direct_socket(platform, std::nullopt));
    ASSERT_TRUE(endpoint) << endpoint.error().full_text();
    EXPECT_EQ(endpoint->address, NetNamespace::address);
    auto made = platform::make_webrtc_engine(*endpoint);
    ASSERT_TRUE(made) << made.error().full_text();
    std::shared_ptr<platform::WebRtcEngine> engine(std::move(*made));
    const platform::SdpOutcome offer = engine->make_offer();
    ASSERT_EQ(offer.status, platform::SdpOutcome::Status::Done) << offer.detail;
    auto [answer_tx, answer_rx] = common::make_oneshot<std::string>();
    auto [opened_tx, opened_rx] = common::make_oneshot<host::DirectPathOpened>();
    asio::co_spawn(asio::make_strand(direct_io),
                   host::run_direct_path_loop(std::move(engine), std::move(opened_tx), std::move(answer_rx)),
                   asio::detached);
    direct_io.restart();
    auto work = asio::make_work_guard(direct_io);
    std::thread runner([&] { direct_io.run(); });
    struct Join {
        std::thread& t;
        asio::io_context& io;
        ~Join() {
            io.stop();
            t.join();
        }
    } join{runner, direct_io};

    offer_text(offer.sdp);
    auto answer = control_over_tcp(*viewer_, "p2p_answer");
    ASSERT_TRUE(answer);
    const std::string answer_sdp = answer->value("sdp", "");
    EXPECT_NE(answer_sdp.find(std::string(" ") + NetNamespace::address + " "), std::string::npos) << answer_sdp;
    answer_tx.send(answer_sdp);
    ASSERT_TRUE(wait_until([&] { return opened_rx.ready(); }, std::chrono::seconds(30))) << host_->output();
    auto opened = opened_rx.try_recv();
    ASSERT_EQ(opened.status, common::OneShotStatus::Value);
    host::DirectPathOpened& path = *opened.value;

    common::RecordCipher& seal = viewer_->keys().direct_send;
    common::RecordCipher& open = viewer_->keys().direct_receive;
    auto send_direct = [&](const WireMsg& msg) {
        auto sealed = common::e2e_seal(seal, common::encode_message(msg));
        return sealed && path.records.try_send(std::move(*sealed)) == common::TrySend::Sent;
    };
    // The host moves the session's pictures once the path has carried something from the viewer: as the
    // viewer's writer does from its hand-over on, a ping goes over it first.
    EXPECT_EQ(host_->count(": direct connection (peer-to-peer)"), 0u) << host_->output();
    ASSERT_TRUE(send_direct(WireMsg{common::wire::Json{R"({"t":"ping","ts":1})"}}));
    EXPECT_TRUE(host_->wait_for(": direct connection (peer-to-peer)")) << host_->output();
    // Pictures come over the path, a key picture among the first, and are acknowledged there.
    std::vector<common::VideoFrame> direct_frames;
    ASSERT_TRUE(wait_until(
        [&] {
            auto record = path.inbound.try_recv();
            if (record.status != common::QueueStatus::Item) return false;
            auto plain = common::e2e_open(open, *record.item);
            if (!plain) return false;
            auto msg = common::decode_message(*plain);
            if (!msg) return false;
            if (auto* frame = std::get_if<common::VideoFrame>(&*msg)) {
                send_direct(WireMsg{common::wire::Ack{frame->seq}});
                direct_frames.push_back(*frame);
            }
            return direct_frames.size() >= 5;
        },
        std::chrono::seconds(30)));
    EXPECT_TRUE(app::holds_idr_picture(direct_frames[0].data) || app::holds_idr_picture(direct_frames[1].data) ||
                app::holds_idr_picture(direct_frames[2].data));
    // Input over the path.
    ASSERT_TRUE(send_direct(WireMsg{common::InputEvent{common::input::Text{"direct"}}}));
    EXPECT_TRUE(host_->wait_for("input (dry-run): ")) << host_->output();

    // The viewer closes its side: pictures come back over TCP, and a key picture with them.
    { auto drop_records = std::move(path.records); }
    { auto drop_inbound = std::move(path.inbound); }
    bool key_over_tcp = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!key_over_tcp && std::chrono::steady_clock::now() < until) {
        auto m = viewer_->receive();
        ASSERT_TRUE(m) << m.error().full_text() << host_->output();
        if (auto* frame = std::get_if<common::VideoFrame>(&*m)) {
            ASSERT_TRUE(viewer_->send(WireMsg{common::wire::Ack{frame->seq}}));
            key_over_tcp = app::holds_idr_picture(frame->data);
        }
    }
    EXPECT_TRUE(key_over_tcp);

    // One offer per session: a second one gets no reply.
    offer_text(offer.sdp);
    const auto quiet_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < quiet_until) {
        auto m = viewer_->receive();
        ASSERT_TRUE(m);
        if (auto* frame = std::get_if<common::VideoFrame>(&*m)) {
            ASSERT_TRUE(viewer_->send(WireMsg{common::wire::Ack{frame->seq}}));
        } else if (auto* json = std::get_if<common::wire::Json>(&*m)) {
            EXPECT_EQ(json->text.find("p2p_"), std::string::npos) << json->text;
        }
    }
}

}  // namespace
}  // namespace qv::testing
