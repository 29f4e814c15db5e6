// The viewer against the real quorvane_host program (private HOME, relay off, test picture and tone, dry
// input) on 127.0.0.1, through the connect action's headless core.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <iostream>

#include "app/net/connection.hpp"
#include "common/config.hpp"
#include "common/strict_json.hpp"
#include "common/tcp_halves.hpp"
#include "common/tls.hpp"
#include "host/video/capture.hpp"
#include "tests/support/blackbox_support.hpp"
#include "tests/support/no_relay.hpp"
#include "tests/support/relay_double.hpp"
#include "tests/support/viewer_relay_double.hpp"

namespace qv::testing {

using namespace qv::app;
namespace {

namespace asio = boost::asio;

constexpr const char* kPassword = "correct horse battery";

// Copies one way until either side ends.
asio::awaitable<void> copy_bytes(common::ByteStream& from, common::ByteStream& to) {
    std::array<std::uint8_t, 16384> buffer;
    for (;;) {
        auto got = co_await from.read_some(buffer);
        if (got.ec || got.bytes == 0) co_return;
        const asio::const_buffer out(buffer.data(), got.bytes);
        std::size_t done = 0;
        while (done < got.bytes) {
            const asio::const_buffer rest = out + done;
            auto wrote = co_await to.write_some(std::span<const asio::const_buffer>(&rest, 1));
            if (wrote.ec) co_return;
            done += wrote.bytes;
        }
    }
}

// Carries bytes both ways between two connections until either ends.
asio::awaitable<void> join(qv::testing::StreamEnds a, qv::testing::StreamEnds b) {
    using namespace asio::experimental::awaitable_operators;
    auto up = copy_bytes(*a.reader, *b.writer);
    auto down = copy_bytes(*b.reader, *a.writer);
    co_await (std::move(up) || std::move(down));
}

qv::testing::StreamEnds tcp_ends(asio::ip::tcp::socket socket) {
    auto tcp = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
    return {common::make_tcp_half(tcp, false), common::make_tcp_half(tcp, true)};
}

// A connection to a port on 127.0.0.1 joined to the given one.
asio::awaitable<void> pipe_to_port(qv::testing::StreamEnds ends, std::uint16_t port) {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    auto [ec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    qv::testing::StreamEnds other = tcp_ends(std::move(socket));
    co_await join(std::move(ends), std::move(other));
}

// The relay's side of a paired connection, joined to the host's native port.
asio::awaitable<void> pipe_to_host(qv::testing::StreamEnds viewer, std::uint16_t port) {
    co_await pipe_to_port(std::move(viewer), port);
}

class ViewerBlackBox : public ::testing::Test {
protected:
    void SetUp() override {
        write_no_relay_config(home_.path());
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

    // Through a relay double that pipes each paired connection to the host's native port, as the host's own
    // dial-back to the relay would carry it.
    std::unique_ptr<ViewerSession> connect_through_relay(const std::string& relay_address, std::string password) {
        ConnectRequest request;
        request.target = "123 456 789";
        request.relay_address = relay_address;
        request.password = std::move(password);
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

    TempDir home_;
    std::optional<ScopedEnv> home_env_;
    std::uint16_t native_port_ = free_port();
    std::uint16_t web_port_ = free_port();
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

    // The picture seen first may be a later one on a loaded machine: the pattern's blue, 3 more each
    // picture, tells which. The box moves between pictures; everything else must match that picture of the
    // pattern within the codec's loss.
    std::vector<int> blues;
    for (std::size_t x = 0; x < image.width; ++x) blues.push_back(image.rgba[x * 4 + 2]);
    std::nth_element(blues.begin(), blues.begin() + blues.size() / 2, blues.end());
    const int blue = blues[blues.size() / 2];
    std::uint32_t picture = 0;
    for (std::uint32_t t = 0; t < 256; ++t) {
        const auto distance = [&](std::uint32_t u) { return std::abs(static_cast<int>((3 * u + 3) % 256) - blue); };
        if (distance(t) < distance(picture)) picture = t;
    }
    const host::CapturedFrame pattern = host::draw_test_pattern(picture);
    std::size_t close = 0;
    const std::size_t pixels = std::size_t(image.width) * image.height;
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* p = &pattern.pixels[(i / image.width) * pattern.stride + (i % image.width) * 4];
        const std::uint8_t* q = &image.rgba[i * 4];
        const bool rgba = pattern.rgba;
        const int r = rgba ? p[0] : p[2], g = p[1], b = rgba ? p[2] : p[0];
        if (std::abs(r - q[0]) <= 24 && std::abs(g - q[1]) <= 24 && std::abs(b - q[2]) <= 24) ++close;
    }
    EXPECT_GT(close, pixels * 9 / 10) << close << " of " << pixels << " against picture " << picture;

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
        again.reset();

        // Five wrong passwords lock this address out; the device is refused for now but stays trusted.
        for (int i = 0; i < 5; ++i) {
            auto wrong = connect("not the password");
            ASSERT_TRUE(wait_until(*wrong, [](const ViewerState& s) { return s.finished; }));
            EXPECT_TRUE(wrong->shared->get().wrong_password) << i << ": " << wrong->shared->get().status_text;
        }
        auto locked = connect("", token);
        ASSERT_TRUE(wait_until(*locked, [](const ViewerState& s) { return s.finished; }));
        const ViewerState seen = locked->shared->get();
        EXPECT_TRUE(seen.status_text.starts_with("Rejected: too many wrong attempts; try again in "))
            << seen.status_text;
        EXPECT_FALSE(seen.device_rejected);
        EXPECT_FALSE(seen.wrong_password);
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

// A file in the host's shared folder, asked for as the files panel asks, lands in the viewer's received-files
// folder with its notice; by address and through the relay.
TEST_F(ViewerBlackBox, DownloadsLandInTheReceivedFilesFolder) {
    const std::filesystem::path shared_dir = home_.path() / "host-shared";
    const std::filesystem::path received = home_.path() / "viewer-received";
    std::filesystem::create_directories(shared_dir);
    std::string content(200'000, 'x');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 23);
    std::ofstream(shared_dir / "report.txt", std::ios::binary) << content;
    HostEnv env;
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    env.set("QUORVANE_DIR", shared_dir.string());
    auto host = start_host(env);
    ScopedEnv viewer_dir("QUORVANE_DIR", received.string());

    // The relay: TLS with a test certificate, pinned by the viewer; after "Paired" the bytes go both ways
    // between the viewer and the host's native port.
    asio::io_context relay_io;
    const qv::testing::Credential cert = qv::testing::make_credential({});
    const std::uint16_t port = native_port_;
    qv::testing::PairingRelay relay(relay_io, cert, {common::rv::Waiting{}, common::rv::Paired{}},
                                    [port](qv::testing::StreamEnds ends) -> asio::awaitable<void> {
                                        co_await pipe_to_host(std::move(ends), port);
                                    });
    std::thread relay_thread([&relay_io] {
        auto guard = asio::make_work_guard(relay_io);
        relay_io.run();
    });
    ScopedEnv pinned("QV_RV_FP", common::certificate_fingerprint(cert.der()));

    for (const bool through_relay : {false, true}) {
        SCOPED_TRACE(through_relay ? "through the relay" : "by address");
        const std::uint64_t id = through_relay ? 12 : 11;
        auto session = through_relay ? connect_through_relay(relay.address(), kPassword) : connect(kPassword);
        ASSERT_TRUE(wait_until(*session, [](const ViewerState& s) { return s.connected || s.finished; }));
        ASSERT_TRUE(session->shared->get().connected) << session->shared->get().status_text;
        session->shared->lock()->download = DownloadStatus{"report.txt", id, 0, content.size()};
        common::Json get = common::Json::object();
        get["id"] = id;
        get["path"] = (shared_dir / "report.txt").string();
        get["t"] = "get";
        ASSERT_EQ(session->outgoing->try_send(common::WireMsg{common::wire::Json{common::compact_json(get)}}),
                  common::TrySend::Sent);
        ASSERT_TRUE(wait_until(*session, [](const ViewerState& s) { return s.last_download_path || s.finished; }));
        const ViewerState seen = session->shared->get();
        ASSERT_TRUE(seen.last_download_path.has_value()) << seen.status_text << " " << seen.notice.value_or("");
        const std::filesystem::path path = *seen.last_download_path;
        EXPECT_EQ(path.parent_path(), std::filesystem::canonical(received));
        EXPECT_EQ(*common::read_file_bytes(path), content);
        EXPECT_EQ(seen.notice, "Downloaded report.txt to " + path.string());
        EXPECT_FALSE(seen.download.has_value());
        end_viewer_session(*session);
        session.reset();
    }
    EXPECT_EQ(relay.read.size(), 1u);
    if (!relay.read.empty()) {
        EXPECT_EQ(relay.read[0], common::RvMsg(common::rv::Hello{"123456789", std::string("qv-e2e")}));
    }
    asio::post(relay_io, [&relay, &relay_io] {
        relay.stop();
        relay_io.stop();
    });
    relay_thread.join();
}

// The whole relay road the way a host out of reach takes it: the viewer pairs at the relay, which hands its
// request to the host registered there; the host dials back and the relay joins the two connections. The
// relay is two doubles here, the viewers' and the hosts', bridged on 127.0.0.1 (each runs its own thread).
TEST_F(ViewerBlackBox, ConnectsThroughTheHostsOwnDialBackToTheRelay) {
    using namespace std::chrono_literals;
    const Credential cert = make_credential({});
    const std::string pin = common::certificate_fingerprint(cert.der());
    relay_codec::Token token{};
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xA0 + i);

    asio::io_context viewer_io;
    asio::ip::tcp::acceptor bridge(viewer_io, {asio::ip::make_address("127.0.0.1"), 0});
    const std::uint16_t bridge_port = bridge.local_endpoint().port();
    std::atomic<bool> requested{false};

    RelayDouble host_relay(RelayDouble::Transport::Tls, &cert);
    host_relay.on_registration(
        [&requested, token](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
            co_await link.send(relay_codec::registered());
            while (!requested) co_await link.pause(20ms);
            co_await link.send(relay_codec::approval_request("r1", "198.51.100.7:5000", "app", token, "qv-e2e"));
            while (co_await link.read()) {
            }
        });
    host_relay.on_dial_back(
        [bridge_port](RelayDouble::Link& link, const RelayDouble::Record&) -> asio::awaitable<void> {
            // Named before the coroutine call: g++ 12 can free a braced temporary twice there.
            auto streams = link.streams();
            qv::testing::StreamEnds ends{std::move(streams.first), std::move(streams.second)};
            co_await pipe_to_port(std::move(ends), bridge_port);
            link.close();
        });

    std::filesystem::remove(config_dir() / "rendezvous.json");
    HostEnv env;
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    env.set("QV_RV_SERVER", host_relay.address());
    env.set("QV_RV_FP", pin);
    env.set("QV_PLAIN_OK", std::nullopt);
    env.set("QV_REGISTER_KEY", std::nullopt);
    auto host = start_host(env);
    ASSERT_TRUE(host->wait_for("Online: reachable from anywhere")) << host->output() << host->error_output();

    PairingRelay viewer_relay(viewer_io, cert, {common::rv::Waiting{}, common::rv::Paired{}},
                              [&requested, &bridge](StreamEnds ends) -> asio::awaitable<void> {
                                  requested = true;
                                  auto [ec, socket] = co_await bridge.async_accept(asio::as_tuple(asio::use_awaitable));
                                  if (ec) co_return;
                                  qv::testing::StreamEnds host_side = tcp_ends(std::move(socket));
                                  co_await join(std::move(ends), std::move(host_side));
                              });
    std::thread viewer_relay_thread([&viewer_io] {
        auto guard = asio::make_work_guard(viewer_io);
        viewer_io.run();
    });
    // Stopped and joined on every way out of the test, so an early failure does not end the program.
    struct Joiner {
        std::function<void()> stop;
        ~Joiner() { stop(); }
    } joiner{[&] {
        if (!viewer_relay_thread.joinable()) return;
        asio::post(viewer_io, [&] {
            viewer_relay.stop();
            bridge.close();
            viewer_io.stop();
        });
        viewer_relay_thread.join();
    }};
    ScopedEnv pinned("QV_RV_FP", pin);

    auto session = connect_through_relay(viewer_relay.address(), kPassword);
    EXPECT_TRUE(wait_until(*session, [](const ViewerState& s) { return s.latest_image.has_value() || s.finished; }));
    const ViewerState seen = session->shared->get();
    EXPECT_EQ(seen.status_text, "Connected") << host->output() << host->error_output();
    ASSERT_TRUE(seen.latest_image.has_value());
    EXPECT_EQ(seen.latest_image->width, 1280u);
    EXPECT_EQ(seen.latest_image->height, 720u);
    EXPECT_FALSE(seen.finished);
    end_viewer_session(*session);
    session.reset();

    // The host's dial-back answered the viewer's request: it named the relay's token and the host.
    const auto dial_backs = host_relay.records_of(relay_codec::kConnectBack);
    ASSERT_EQ(dial_backs.size(), 1u);
    EXPECT_EQ(dial_backs[0].message.token, token);
    EXPECT_TRUE(host->wait_for("app 198.51.100.7:5000 (via internet): dial-back established (app)")) << host->output();
    joiner.stop();
    ASSERT_EQ(viewer_relay.read.size(), 1u);
    EXPECT_EQ(viewer_relay.read[0], common::RvMsg(common::rv::Hello{"123456789", std::string("qv-e2e")}));
}

#ifdef QV_HEADLESS_VIEWER
// The program holds a session for a minute (beside the other tests): pictures keep coming all along.
TEST_F(ViewerBlackBox, HeadlessViewerHoldsASessionForAMinute) {
    HostEnv env;
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    auto host = start_host(env);
    SpawnOptions spawn;
    spawn.capture_stdout = true;
    const std::filesystem::path viewer_errors = home_.path() / "viewer-stderr.txt";
    spawn.stderr_path = viewer_errors.string();
    spawn.extra_env.push_back(std::string("LSAN_OPTIONS=suppressions=") + QV_WEBRTC_LSAN_SUPP +
                              ":print_suppressions=0");
    auto viewer = ChildProcess::spawn(
        {QV_HEADLESS_VIEWER, "127.0.0.1:" + std::to_string(native_port_), "--password", kPassword, "--seconds", "60"},
        spawn);
    const std::string output = viewer.read_stdout();
    const int exit_code = viewer.wait();
    // A child's sanitizer report or the host's side of the story, for whoever reads a failure.
    const std::string told = output + "\nthe viewer's standard error:\n" + read_file(viewer_errors) + "\nthe host:\n" +
                             host->output() + host->error_output();
    EXPECT_EQ(exit_code, 0) << told;
    EXPECT_NE(output.find("Checking the password (encrypted)...\n"), std::string::npos) << told;
    EXPECT_NE(output.find("\nConnected\n"), std::string::npos) << told;
    const auto at = output.find("pictures: ");
    ASSERT_NE(at, std::string::npos) << told;
    // The test picture changes every frame, so pictures keep coming to the end, however slowly a loaded
    // machine under the sanitizers encodes them: with round trips of seconds there, the send window lets only
    // a handful through in the minute, so the count asks for more than one and the last one's age does the rest.
    EXPECT_GE(std::stoull(output.substr(at + 10)), 3u) << told;
    const auto quiet = output.find("last picture: ");
    ASSERT_NE(quiet, std::string::npos) << told;
    EXPECT_LT(std::stoull(output.substr(quiet + 14)), 15'000u) << told;
    const auto round_trip = output.find("round trip: ");
    ASSERT_NE(round_trip, std::string::npos) << told;
    EXPECT_GT(std::stoull(output.substr(round_trip + 12)), 0u) << told;
}

// A session shorter than the direct path's 15 s to open: the program leaves as soon as its session ends. The
// host has direct connections turned off, so it refuses the viewer's offer and the path can never open; the
// viewer, in a home of its own, offers one all the same. The time is measured inside the program from its
// end of the session, so a loaded machine can only make it read longer.
TEST_F(ViewerBlackBox, HeadlessViewerLeavesAtOnceAfterAShortSession) {
    common::HostSettings host_settings;
    host_settings.direct_off = true;
    ASSERT_TRUE(common::save_host_settings(host_settings));
    HostEnv env;
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    auto host = start_host(env);
    TempDir viewer_home;
    write_no_relay_config(viewer_home.path());
    SpawnOptions spawn;
    spawn.capture_stdout = true;
    const std::filesystem::path viewer_errors = home_.path() / "viewer-stderr.txt";
    spawn.stderr_path = viewer_errors.string();
    spawn.extra_env.push_back("HOME=" + viewer_home.path().string());
    // No sound server: opening the sound output fails at once instead of trying to start one.
    spawn.extra_env.push_back("PULSE_SERVER=unix:" + (viewer_home.path() / "no-sound-server").string());
    spawn.extra_env.push_back(std::string("LSAN_OPTIONS=suppressions=") + QV_WEBRTC_LSAN_SUPP +
                              ":print_suppressions=0");
    auto run_viewer = [&](const char* seconds) {
        auto viewer = ChildProcess::spawn(
            {QV_HEADLESS_VIEWER, "127.0.0.1:" + std::to_string(native_port_), "--password", kPassword, "--seconds",
             seconds},
            spawn);
        std::string output = viewer.read_stdout();
        const int exit_code = viewer.wait();
        EXPECT_EQ(exit_code, 0) << output << read_file(viewer_errors) << host->output() << host->error_output();
        return output;
    };
    // A first session fills the viewer's cache of the WebRTC stack's plugins: the first start of the stack in
    // a fresh home scans them all, which a loaded machine stretches to seconds, and a session's end waits for
    // a step already under way on its blocking pool.
    (void)run_viewer("4");
    const std::string output = run_viewer("2");
    const std::string told = output + "\nthe viewer's standard error:\n" + read_file(viewer_errors) +
                             "\nthe host:\n" + host->output() + host->error_output();
    const auto left = output.find("left after: ");
    ASSERT_NE(left, std::string::npos) << told;
    const auto left_ms = std::stoull(output.substr(left + 12));
    // Held for the direct path's 15 s before; a loaded machine stretches an exit at once to a few seconds.
    EXPECT_LE(left_ms, 5000u) << told;
    std::cout << "the viewer left " << left_ms << " ms after ending a 2 s session\n";
}
#endif

}  // namespace
}  // namespace qv::testing
