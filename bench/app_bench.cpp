// The desktop app's cost at rest: one home-page frame (20 recent computers, 10 computers on the local
// network) drawn headless, and one with the this-computer card full (5 viewers, 2 screens, the preview), as a
// share of a 60 Hz frame; and the idle app (no session) beside the idle console
// host, each on an Xvfb of its own with a temporary HOME, as a share of one core over the same seconds.
//   app_bench [--seconds N]   (0: the frames only)
#include <imgui.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/shell/app_update.hpp"
#include "bench/process_cpu.hpp"
#include "tests/support/blackbox_support.hpp"
#include "tests/support/fake_app_host.hpp"
#include "tests/support/test_process.hpp"
#include "tests/support/ui_harness.hpp"
#include "tests/support/xvfb_server.hpp"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;

double home_frame_ms() {
    testing::FakeAppHost host;
    testing::RecordingWindow window;
    app::DesktopApp app;
    for (int i = 0; i < 20; ++i) {
        app::RecentEntry e;
        e.addr = "10.0.1." + std::to_string(i) + ":33200";
        e.name = "computer " + std::to_string(i);
        e.password = i % 2 ? "saved" : "";
        e.fav = i < 3;
        app.recents.push_back(e);
    }
    for (int i = 0; i < 10; ++i) {
        app.lan_peers->heard("10.0.2." + std::to_string(i), "lan " + std::to_string(i), 33200, Clock::now());
    }
    testing::UiHarness ui{1120, 720};
    ui.draw = [&](app::gui::UiContext& c) { app::app_update(app, c, window, host); };
    ui.frames(10);
    const int frames = 600;
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        // The local-network entries are kept fresh so that none expires during the run.
        if (i % 100 == 0) {
            for (int k = 0; k < 10; ++k) {
                app.lan_peers->heard("10.0.2." + std::to_string(k), "lan " + std::to_string(k), 33200, Clock::now());
            }
        }
        ui.frame();
    }
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
}

// The home page with the this-computer card showing everything: online with an invite link, five sessions
// (files and a transfer among them), two screens and the preview picture refreshed as the card does it.
double home_card_ms() {
    testing::FakeAppHost host;
    testing::RecordingWindow window;
    app::DesktopApp app;
    host.status_record.id = "123456789";
    host.status_record.password = "abcde-fghij";
    host.status_record.relay_server = "relay.example:33202";
    host.status_record.web_url = "https://relay.example";
    host.status_record.online = true;
    host.status_record.events = {{"09:15", "app Ann (via internet): connected"}};
    for (std::uint64_t i = 1; i <= 5; ++i) {
        host::SessionView s;
        s.id = i;
        s.label = "app viewer " + std::to_string(i) + " (via internet)";
        s.started = 1700000000 + i;
        s.app = i % 2 == 1;
        s.can_switch = i == 1;
        s.direct = i == 2;
        s.files = {{"report-" + std::to_string(i) + ".pdf", "/home/u/Received/report.pdf", true},
                   {"photo.jpg", "/home/u/photo.jpg", false}};
        if (i == 3) s.transfer = host::SessionTransfer{"video.mp4", 4 << 20, 10 << 20, true};
        host.views.push_back(s);
    }
    host.sessions = host.views.size();
    host.monitors = {{"DP-1", 0, 0, 0, 2560, 1440, true}, {"HDMI-1", 1, 2560, 0, 1920, 1080, false}};
    host.preview = app::ScreenPreview{280, 158, std::vector<std::uint8_t>(280 * 158 * 4, 90)};
    app::FrameSeams seams;
    seams.time_label = [](std::uint64_t) { return std::string("09:15"); };
    testing::UiHarness ui{1280, 1000};
    ui.draw = [&](app::gui::UiContext& c) { app::app_update(app, c, window, host, seams); };
    ui.frames(10);
    const int frames = 600;
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) ui.frame();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count() / frames;
}

// A program idle on a display of its own for `seconds`: the share of one core it used after its start, and
// in `threads` the share of each of its threads (by name) that used any.
double idle_share(const std::vector<std::string>& argv, double seconds, double settle,
                  std::map<std::string, double>& threads) {
    testing::TempDir home;
    std::filesystem::create_directories(home.path() / ".config/quorvane");
    std::filesystem::permissions(home.path() / ".config/quorvane", std::filesystem::perms::owner_all);
    std::ofstream(home.path() / ".config/quorvane/rendezvous.json") << R"({"server": "", "fp": "", "no_server": true})";
    auto xvfb = testing::XvfbServer::start();
    if (!xvfb) return -1;
    testing::SpawnOptions spawn;
    spawn.extra_env = {"HOME=" + home.path().string(), "DISPLAY=" + (*xvfb)->display(), "LIBGL_ALWAYS_SOFTWARE=1",
                       "QV_NATIVE_PORT=" + std::to_string(testing::free_port()),
                       "QV_HTTP_PORT=" + std::to_string(testing::free_port())};
    auto child = testing::ChildProcess::spawn(argv, spawn);
    std::this_thread::sleep_for(std::chrono::duration<double>(settle));
    const double before = bench::process_cpu_seconds(child.pid());
    const auto threads_before = bench::thread_cpu_seconds(child.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double after = bench::process_cpu_seconds(child.pid());
    for (const auto& [name, used] : bench::thread_cpu_seconds(child.pid())) {
        const auto earlier = threads_before.find(name);
        const double share = (used - (earlier == threads_before.end() ? 0 : earlier->second)) / seconds;
        if (share > 0) threads[name] = share;
    }
    child.stop();
    (*xvfb)->stop();
    return before < 0 || after < 0 ? -1 : (after - before) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 20;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    }
    const double frame = home_frame_ms();
    std::printf("home frame (20 recents, 10 local-network rows): %.3f ms, %.2f %% of a 60 Hz frame\n", frame,
                frame / (1000.0 / 60.0) * 100);
    const double card = home_card_ms();
    std::printf("home frame with the this-computer card (5 sessions, 2 screens, preview): %.3f ms, %.2f %% of a 60 Hz frame\n",
                card, card / (1000.0 / 60.0) * 100);
    std::fflush(stdout);
    if (seconds <= 0) return 0;
    std::map<std::string, double> app_threads;
    std::map<std::string, double> host_threads;
    const double app = idle_share({QV_APP_BINARY}, seconds, 10, app_threads);
    const double host = idle_share({QV_HOST_BINARY}, seconds, 10, host_threads);
    std::printf("idle, %.0f s after a 10 s start: quorvane %.2f %% of a core, quorvane_host %.2f %% of a core\n",
                seconds, app * 100, host * 100);
    for (const auto& [name, threads] : {std::pair{"quorvane", &app_threads}, std::pair{"quorvane_host", &host_threads}}) {
        std::printf("  %s by thread:", name);
        for (const auto& [thread, share] : *threads) std::printf(" %s %.2f %%", thread.c_str(), share * 100);
        std::printf("\n");
    }
    return 0;
}
