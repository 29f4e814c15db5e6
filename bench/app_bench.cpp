// The desktop app's cost at rest: one home-page frame (20 recent computers, 10 computers on the local
// network) drawn headless, as a share of a 60 Hz frame; and the idle app (no session) beside the idle console
// host, each on an Xvfb of its own with a temporary HOME, as a share of one core over the same seconds.
//   app_bench [--seconds N]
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
    std::fflush(stdout);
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
