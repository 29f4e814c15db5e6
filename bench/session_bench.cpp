// One desktop-app viewer on loopback watching a moving 1080p desktop: a private Xvfb whose windows a
// thread moves every 10 ms, so every capture sees a new picture.
//
// 1. The steps of a picture alone, on pictures of that desktop taken at the session's pace and size:
//    the capture step, the conversion and OpenH264 encoding them (the encode time).
// 2. The real quorvane_host program serving one scripted viewer (which acknowledges every picture as
//    the desktop app does): pictures and bytes a second at the viewer, processor time a picture of the
//    whole host process and of the X server, where the host's time goes by thread, its resident memory
//    before the viewer, while the viewer watches (median of samples) and at its peak; then the same on a
//    still screen, and after the viewer left. In the same run, on the same desktop, the same-encoder
//    GStreamer pipeline (ximagesrc ! videoconvert ! openh264enc usage-type=screen rate-control=quality
//    bitrate=8000000 complexity=medium gop-size=300, at 30 pictures a second) as a whole process: the
//    same figures, and the ratios.
// 3. Latency: a host started in this process the way quorvane_host starts it, and a scripted viewer
//    that acknowledges every picture as the desktop app does. Per picture: capture to publication on
//    the frame channel (capture, conversion, encode) and capture to arrival at the viewer (the two
//    clocks are the same steady clock).
//
// 4. Input to picture: on the still desktop, a window of another program that changes its colour on each
//    key press it gets; the scripted viewer presses a key through the real quorvane_host (which injects
//    it into the X server) and times the first picture sent after the press, at its arrival.
//
// Build a Release tree for figures: cmake -B build/rel -DCMAKE_BUILD_TYPE=Release, then
//   build/rel/bench/session_bench [seconds per phase, default 10] [seconds on the still screen, default the same]
//                                 [phases: any of "steps", "host", "latency", "input"; default all]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/async_waits.hpp"
#include "tests/support/blackbox_support.hpp"
#include "host/video/capture.hpp"
#include "host/convert/convert.hpp"
#include "host/video/encoder_threads.hpp"
#include "host/video/h264_pipeline.hpp"
#include "common/logging.hpp"
#include "host/server/server.hpp"
#include "host/video/video_settings.hpp"
#include "moving_desktop.hpp"
#include "process_cpu.hpp"

namespace {

using namespace qv;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr const char* kPassword = "bench password 1";

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
    double p50 = 0;
    double p95 = 0;
    double max = 0;
    std::size_t n = 0;
};

Spread spread(std::vector<double> values) {
    Spread s;
    s.n = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    auto at = [&](double p) {
        const std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(values.size()) + 0.999999);
        return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
    };
    s.p50 = at(0.50);
    s.p95 = at(0.95);
    s.max = values.back();
    return s;
}

void print_row(const char* what, const Spread& s) {
    std::printf("  %-48s p50 %7.2f ms   p95 %7.2f ms   max %7.2f ms   (%zu pictures)\n", what, s.p50, s.p95, s.max,
                s.n);
}

// From here on only the returned thread moves the windows, until it is stopped.
std::jthread animate(bench::MovingDesktop& desktop) {
    return std::jthread([&desktop](std::stop_token stop) {
        while (!stop.stop_requested()) {
            desktop.step();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
}

host::PictureSize session_picture_size() {
    const host::VideoSettings settings = host::video_settings(host::current_quality());
    return host::target_picture_size(1920, 1080, settings.h264_max_width);
}

struct StepTimes {
    Spread capture;  // the capture step: grab, privacy mask, pointer, change check
    Spread convert;  // to I420 at the session's size
    Spread encode;   // OpenH264 alone
};

// The steps of a picture one at a time; the encoder gets the pictures as a stream (not only key pictures).
StepTimes step_times(const bench::MovingDesktop& desktop) {
    auto connection = platform::open_display(desktop.display());
    if (!connection) {
        std::fprintf(stderr, "cannot open the display: %s\n", connection.error().full_text().c_str());
        return {};
    }
    const host::PictureSize size = session_picture_size();
    const host::VideoSettings settings = host::video_settings(host::current_quality());
    std::vector<std::vector<std::uint8_t>> pictures;
    std::vector<double> capture_times;
    std::vector<double> convert_times;
    std::vector<std::uint8_t> i420;
    host::CaptureState state;
    // Paced like the session's pictures, so each one differs from the last as much as there.
    const auto interval = std::chrono::microseconds(1'000'000 / std::max(settings.fps, 1u));
    for (int i = 0; i < 90; ++i) {
        std::this_thread::sleep_for(interval);
        const auto start = Clock::now();
        auto frame = host::capture_with_privacy_mask(state, connection->get());
        const auto captured = Clock::now();
        if (!frame || !*frame) continue;
        host::convert_to_i420_into(**frame, size.width, size.height, i420);  // one buffer, as in the session
        capture_times.push_back(ms(captured - start));
        convert_times.push_back(ms(Clock::now() - captured));
        pictures.push_back(i420);
    }
    auto encoder = host::H264Encoder::open(size.width, size.height, settings.bitrate, settings.fps);
    if (!encoder) {
        std::fprintf(stderr, "cannot open the encoder: %s\n", encoder.error().full_text().c_str());
        return {};
    }
    std::vector<double> times;
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 0; i < pictures.size(); ++i) {
            const auto start = Clock::now();
            auto picture = (*encoder)->encode(pictures[i].data(), static_cast<std::uint64_t>(times.size() * 33));
            const auto took = Clock::now() - start;
            if (picture && round > 0) times.push_back(ms(took));
        }
    }
    return {spread(std::move(capture_times)), spread(std::move(convert_times)), spread(std::move(times))};
}

std::uint64_t status_kib(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10);
    }
    return 0;
}

// Logs in as a password viewer under automatic acceptance; false when the host does not admit it.
bool admit(testing::ScriptedViewer& viewer) {
    if (!viewer.handshake(kPassword)) return false;
    if (!viewer.login(R"({"t":"auth","name":"Bench"})")) return false;
    for (;;) {
        auto m = viewer.receive();
        if (!m) return false;
        if (std::holds_alternative<common::wire::Accepted>(*m)) return true;
        if (std::holds_alternative<common::wire::Rejected>(*m)) return false;
    }
}

// Watches for `length`, acknowledging each picture; calls `on_picture` with the frame and its arrival.
template <class OnPicture>
std::size_t watch(testing::ScriptedViewer& viewer, Clock::duration length, OnPicture on_picture) {
    const auto end = Clock::now() + length;
    std::size_t pictures = 0;
    while (Clock::now() < end) {
        auto m = viewer.receive();
        const auto arrived = Clock::now();
        if (!m) break;
        if (auto* frame = std::get_if<common::VideoFrame>(&*m)) {
            ++pictures;
            on_picture(*frame, arrived);
            if (!viewer.send(common::WireMsg{common::wire::Ack{frame->seq}})) break;
        }
    }
    return pictures;
}

// Where a process's resident memory lies, from /proc/PID/smaps: the largest groups of mappings.
void print_memory_map(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, std::pair<std::uint64_t, int>> groups;  // name -> (resident KiB, mappings)
    std::string line;
    std::string group;
    std::uint64_t size_kib = 0;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> large;  // anonymous mappings: (size, resident) in KiB
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        if (std::isxdigit(static_cast<unsigned char>(line[0])) != 0 && line.find('-') < line.find(' ')) {
            // address perms offset dev inode [path]
            std::istringstream fields(line);
            std::string range, perms, offset, dev, inode, path;
            fields >> range >> perms >> offset >> dev >> inode;
            std::getline(fields, path);
            path.erase(0, path.find_first_not_of(' '));
            const auto dash = range.find('-');
            size_kib =
                (std::stoull(range.substr(dash + 1), nullptr, 16) - std::stoull(range.substr(0, dash), nullptr, 16)) /
                1024;
            if (path.empty()) {
                // Thread arenas reserve 64 MiB; thread stacks are 8 MiB by default; the rest are large blocks.
                group = size_kib >= 60 * 1024 && size_kib <= 64 * 1024     ? "anonymous: malloc arenas (64 MiB each)"
                        : size_kib >= 8 * 1024 && size_kib <= 8 * 1024 + 8 ? "anonymous: thread stacks (8 MiB each)"
                                                                           : "anonymous: other (large blocks)";
            } else if (path.rfind("/SYSV", 0) == 0) {
                group = "shared memory (X server image)";
            } else if (path.find(".so") != std::string::npos) {
                const auto slash = path.rfind('/');
                group = "library " + path.substr(slash + 1);
            } else {
                group = path;
            }
            groups[group].second += 1;
            continue;
        }
        if (line.rfind("Rss:", 0) == 0) {
            const std::uint64_t rss = std::strtoull(line.c_str() + 4, nullptr, 10);
            groups[group].first += rss;
            if (group.rfind("anonymous", 0) == 0 && rss >= 2048) large.emplace_back(size_kib, rss);
        }
    }
    std::sort(large.begin(), large.end(), [](auto& a, auto& b) { return a.second > b.second; });
    std::vector<std::pair<std::string, std::pair<std::uint64_t, int>>> sorted(groups.begin(), groups.end());
    std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.second.first > b.second.first; });
    std::uint64_t libraries = 0;
    for (const auto& [name, value] : sorted) {
        if (name.rfind("library ", 0) == 0 && value.first < 1024) libraries += value.first;
    }
    for (const auto& [name, value] : sorted) {
        if (name.rfind("library ", 0) == 0 && value.first < 1024) continue;
        if (value.first < 256) continue;
        std::printf("    %-50s %7.1f MiB in %d mappings\n", name.c_str(), static_cast<double>(value.first) / 1024.0,
                    value.second);
    }
    std::printf("    %-50s %7.1f MiB\n", "smaller libraries together", static_cast<double>(libraries) / 1024.0);
    std::printf("    anonymous mappings of more than 2 MiB resident (size/resident MiB):");
    for (const auto& [size, rss] : large) std::printf(" %.0f/%.1f", size / 1024.0, rss / 1024.0);
    std::printf("\n    threads %llu\n", static_cast<unsigned long long>(status_kib(pid, "Threads")));
}

// Processor time of a process, each of its threads and the X server, and the wall time, at one moment.
struct Usage {
    double wall = 0;
    double cpu = 0;
    double server_cpu = 0;
    std::map<std::string, double> threads;
    Usage operator-(const Usage& before) const {
        Usage d{wall - before.wall, cpu - before.cpu, server_cpu - before.server_cpu, threads};
        for (auto& [name, seconds] : d.threads) {
            const auto b = before.threads.find(name);
            if (b != before.threads.end()) seconds -= b->second;
        }
        return d;
    }
};

Usage usage_of(pid_t pid, pid_t server) {
    Usage u;
    u.wall = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    u.cpu = bench::process_cpu_seconds(pid);
    u.server_cpu = bench::process_cpu_seconds(server);
    u.threads = bench::thread_cpu_seconds(pid);
    return u;
}

struct Figures {
    double pictures_per_second = 0;
    double bytes_per_second = 0;
    double cpu_ms_per_picture = 0;     // the whole process
    double server_ms_per_picture = 0;  // the X server meanwhile
    double peak_rss_mib = 0;
};
std::optional<Figures> last_host_figures;

void print_figures(const Figures& f) {
    std::printf("  %.1f pictures a second, %.0f kB a second; processor time a picture %.2f ms (+ X server %.2f ms); "
                "peak resident %.1f MiB\n",
                f.pictures_per_second, f.bytes_per_second / 1000, f.cpu_ms_per_picture, f.server_ms_per_picture,
                f.peak_rss_mib);
}

// Where the process's time went, by thread name, in ms a picture (threads that used under 0.05 ms left out).
void print_threads(const Usage& used, std::size_t pictures) {
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [name, seconds] : used.threads) {
        const double per = pictures > 0 ? seconds * 1000 / static_cast<double>(pictures) : 0;
        if (per >= 0.05) rows.emplace_back(per, name);
    }
    std::sort(rows.rbegin(), rows.rend());
    std::printf("  by thread (ms a picture):");
    for (const auto& [per, name] : rows) std::printf(" %s %.2f", name.c_str(), per);
    std::printf("\n");
}

std::string find_in_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = dir + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::uintmax_t file_size_or_zero(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return error ? 0 : size;
}

// Pictures in an H.264 Annex B file of one slice a picture: slices (NAL types 1 and 5) that begin with
// macroblock 0 (first_mb_in_slice, ue(v), is 0 exactly when its first bit is 1).
std::size_t count_pictures(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t pictures = 0;
    for (std::size_t i = 0; i + 4 < data.size(); ++i) {
        if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 1) continue;
        const auto header = static_cast<unsigned char>(data[i + 3]);
        const int type = header & 0x1f;
        if ((type == 1 || type == 5) && (static_cast<unsigned char>(data[i + 4]) & 0x80) != 0) ++pictures;
        i += 3;
    }
    return pictures;
}

void measure_host_program(const std::filesystem::path& home, std::chrono::seconds length, std::chrono::seconds still,
                    bench::MovingDesktop& desktop, std::jthread& animating) {
    const std::uint16_t port = testing::free_port();
    testing::HostEnv env;
    env.set("QV_TEST_PATTERN", std::nullopt);
    env.set("QUORVANE_PASS", kPassword);
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    env.set("SPDLOG_LEVEL", "warn");
    testing::HostProcess host(home, port, testing::free_port(), {{}, env, false});
    if (!host.wait_for_banner()) {
        std::fprintf(stderr, "the host did not start:\n%s%s\n", host.output().c_str(), host.error_output().c_str());
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t idle = status_kib(host.pid(), "VmRSS");

    std::optional<testing::ScriptedViewer> viewer(std::in_place, port);
    if (!admit(*viewer)) {
        std::fprintf(stderr, "the host did not admit the viewer\n");
        return;
    }
    std::vector<double> samples;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Two seconds for the encoder to settle, then the measured stretch.
    watch(*viewer, std::chrono::seconds(2), [&](const common::VideoFrame& f, Clock::time_point) {
        width = f.width;
        height = f.height;
    });
    const pid_t server = desktop.server_pid();
    const Usage moving_before = usage_of(host.pid(), server);
    std::uint64_t bytes = 0;
    auto next_sample = Clock::now();
    const std::size_t pictures = watch(*viewer, length, [&](const common::VideoFrame& f, Clock::time_point at) {
        width = f.width;
        height = f.height;
        bytes += f.data.size();
        if (at >= next_sample) {
            samples.push_back(static_cast<double>(status_kib(host.pid(), "VmRSS")));
            next_sample = at + std::chrono::milliseconds(250);
        }
    });
    const Usage host_used = usage_of(host.pid(), server) - moving_before;
    const std::uint64_t peak = status_kib(host.pid(), "VmHWM");
    const Spread rss = spread(samples);
    std::printf("quorvane_host with one viewer on the moving desktop (%ux%u pictures), %lld s:\n", width, height,
                static_cast<long long>(length.count()));
    Figures ours;
    ours.pictures_per_second = static_cast<double>(pictures) / host_used.wall;
    ours.bytes_per_second = static_cast<double>(bytes) / host_used.wall;
    ours.cpu_ms_per_picture = pictures > 0 ? host_used.cpu * 1000 / static_cast<double>(pictures) : 0;
    ours.server_ms_per_picture = pictures > 0 ? host_used.server_cpu * 1000 / static_cast<double>(pictures) : 0;
    ours.peak_rss_mib = static_cast<double>(peak) / 1024.0;
    print_figures(ours);
    print_threads(host_used, pictures);
    std::printf("  resident: before the viewer %6.1f MiB   watching (median) %6.1f MiB   peak %6.1f MiB\n",
                idle / 1024.0, rss.p50 / 1024.0, peak / 1024.0);
    print_memory_map(host.pid());
    last_host_figures = ours;

    // The same viewer on a still screen: nothing moves, the pointer stays, and the viewer only listens.
    animating = {};
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // Beside it, a thread that only wakes at the pipeline's pace: what each waiting thread's wake-ups cost
    // on this machine under its present load (a still step wakes the capture thread twice, for its pace
    // and for the pointer's answer, and the X server once).
    std::atomic<double> waking_cpu{0};
    std::thread waking([&waking_cpu, still] {
        const double before = bench::own_thread_cpu_seconds();
        const auto start = Clock::now();
        for (auto next = start; next < start + still;) {
            next += std::chrono::microseconds(33'333);
            std::this_thread::sleep_until(next);
        }
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        waking_cpu = (bench::own_thread_cpu_seconds() - before) / wall;
    });
    const double host_before = bench::process_cpu_seconds(host.pid());
    const double server_before = bench::process_cpu_seconds(server);
    const auto threads_before = bench::thread_cpu_seconds(host.pid());
    const auto start = Clock::now();
    // Pings every two seconds, as the desktop app sends them: a session that hears nothing for 45 s ends.
    for (auto next = start; next < start + still; next += std::chrono::seconds(2)) {
        std::this_thread::sleep_until(next);
        const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        (void)viewer->send(common::WireMsg{common::wire::Json{R"({"t":"ping","ts":)" + std::to_string(since) + "}"}});
    }
    std::this_thread::sleep_until(start + still);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double host_cpu = (bench::process_cpu_seconds(host.pid()) - host_before) / wall * 100;
    const double server_cpu = (bench::process_cpu_seconds(server) - server_before) / wall * 100;
    const auto threads_after = bench::thread_cpu_seconds(host.pid());
    waking.join();
    std::printf("Still screen with the same viewer, %lld s:\n", static_cast<long long>(still.count()));
    std::printf("  quorvane_host %.2f %% + X server %.2f %% = %.2f %% of a core; resident %.1f MiB\n", host_cpu,
                server_cpu, host_cpu + server_cpu, static_cast<double>(status_kib(host.pid(), "VmRSS")) / 1024.0);
    // Where the host's share goes, by thread (the clock counts in hundredths of a second).
    std::printf("  host threads:");
    for (const auto& [name, after] : threads_after) {
        const auto before = threads_before.find(name);
        const double used = after - (before == threads_before.end() ? 0.0 : before->second);
        if (used > 0) std::printf(" %s %.2f %%", name.c_str(), used / wall * 100);
    }
    std::printf("\n  a thread that only wakes 30 times a second: %.2f %%\n", waking_cpu.load() * 100);

    // One change after the still stretch (the windows move once): how long until the viewer has it.
    // Pictures sent before the change (stamped with the host's clock, this machine's) waited unread.
    const auto changed_at = Clock::now();
    const auto changed_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count();
    desktop.step();
    std::size_t sent_while_still = 0;
    for (;;) {
        auto m = viewer->receive();
        if (!m) break;
        if (auto* frame = std::get_if<common::VideoFrame>(&*m)) {
            (void)viewer->send(common::WireMsg{common::wire::Ack{frame->seq}});
            if (static_cast<std::int64_t>(frame->ts) < changed_unix_ms) {
                ++sent_while_still;
                continue;
            }
            std::printf("  %zu pictures sent while still; a change after it reached the viewer in %.1f ms (frame "
                        "interval %.1f ms)\n",
                        sent_while_still, ms(Clock::now() - changed_at),
                        1000.0 / std::max(host::video_settings(host::current_quality()).fps, 1u));
            break;
        }
    }

    // The viewer leaves; the pipeline idles within a cycle or two and closes its encoder.
    viewer.reset();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("After the viewer left: resident %.1f MiB\n",
                static_cast<double>(status_kib(host.pid(), "VmRSS")) / 1024.0);
    print_memory_map(host.pid());
    animating = animate(desktop);
}

// The same-encoder GStreamer pipeline as a program of its own on the same desktop, for `length`.
void measure_peer(std::chrono::seconds length, bench::MovingDesktop& desktop, const std::filesystem::path& home) {
    const std::string launcher = find_in_path("gst-launch-1.0");
    if (launcher.empty()) {
        std::printf("same-encoder peer skipped: gst-launch-1.0 is not installed (gstreamer1.0-tools)\n");
        return;
    }
    const std::string out = (home / "peer.h264").string();
    std::vector<std::string> args = {launcher,
                                     "-q",
                                     "-e",
                                     "ximagesrc",
                                     "display-name=" + desktop.display(),
                                     "!",
                                     "video/x-raw,framerate=30/1",
                                     "!",
                                     "videoconvert",
                                     "!",
                                     "openh264enc",
                                     "usage-type=screen",
                                     "rate-control=quality",
                                     "bitrate=8000000",
                                     "complexity=medium",
                                     "gop-size=300",
                                     "!",
                                     "filesink",
                                     "location=" + out};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, launcher.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        std::printf("same-encoder peer skipped: gst-launch-1.0 did not start\n");
        return;
    }
    // The same settling time as the host's.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const pid_t server = desktop.server_pid();
    const std::uintmax_t bytes_before = file_size_or_zero(out);
    const std::size_t pictures_before = count_pictures(out);
    const Usage before = usage_of(child, server);
    std::this_thread::sleep_for(length);
    const Usage used = usage_of(child, server) - before;
    const std::uint64_t peak = status_kib(child, "VmHWM");
    const std::uintmax_t bytes = file_size_or_zero(out) - bytes_before;
    const std::size_t pictures = count_pictures(out) - pictures_before;
    kill(child, SIGINT);
    int status = 0;
    waitpid(child, &status, 0);
    std::printf("Same-encoder GStreamer pipeline on the same desktop, %lld s:\n", static_cast<long long>(length.count()));
    Figures peer;
    peer.pictures_per_second = static_cast<double>(pictures) / used.wall;
    peer.bytes_per_second = static_cast<double>(bytes) / used.wall;
    peer.cpu_ms_per_picture = pictures > 0 ? used.cpu * 1000 / static_cast<double>(pictures) : 0;
    peer.server_ms_per_picture = pictures > 0 ? used.server_cpu * 1000 / static_cast<double>(pictures) : 0;
    peer.peak_rss_mib = static_cast<double>(peak) / 1024.0;
    print_figures(peer);
    print_threads(used, pictures);
    if (last_host_figures && peer.cpu_ms_per_picture > 0 && peer.bytes_per_second > 0) {
        const Figures& ours = *last_host_figures;
        std::printf("quorvane_host / peer: processor time a picture %.2f, with the X server %.2f; bytes a second %.2f; "
                    "peak resident %.2f\n",
                    ours.cpu_ms_per_picture / peer.cpu_ms_per_picture,
                    (ours.cpu_ms_per_picture + ours.server_ms_per_picture) /
                        (peer.cpu_ms_per_picture + peer.server_ms_per_picture),
                    ours.bytes_per_second / peer.bytes_per_second, ours.peak_rss_mib / peer.peak_rss_mib);
    }
}

// Input to picture through the real host on the still desktop.
void measure_input_to_picture(const std::filesystem::path& home, bench::MovingDesktop& desktop, int presses) {
    testing::XClient client(desktop.display());
    if (client.dpy() == nullptr) return;
    ::Display* dpy = client.dpy();
    const Window w = client.window(760, 420, 400, 240, {0x20, 0x20, 0x20});
    XSelectInput(dpy, w, KeyPressMask);
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
    XSync(dpy, False);
    std::atomic<bool> stop{false};
    std::atomic<int> seen{0};
    std::thread reacting([&] {
        unsigned long colour = 0x202020;
        while (!stop) {
            while (XPending(dpy) > 0) {
                XEvent event;
                XNextEvent(dpy, &event);
                if (event.type != KeyPress) continue;
                colour = colour == 0x202020 ? 0xe0c020 : 0x202020;
                XSetWindowBackground(dpy, w, colour);
                XClearWindow(dpy, w);
                XFlush(dpy);
                ++seen;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });

    const std::uint16_t port = testing::free_port();
    testing::HostEnv env;
    env.set("QV_TEST_PATTERN", std::nullopt);
    env.set("QV_INPUT_DRY", std::nullopt);
    env.set("QUORVANE_PASS", kPassword);
    env.set("QUORVANE_AUTO_ACCEPT", "1");
    env.set("SPDLOG_LEVEL", std::getenv("QV_BENCH_HOST_LOG") != nullptr ? std::getenv("QV_BENCH_HOST_LOG") : "warn");
    testing::HostProcess host(home, port, testing::free_port(), {{}, env, false});
    std::vector<double> latencies;
    int missed = 0;
    if (host.wait_for_banner()) {
        testing::ScriptedViewer viewer(port);
        if (admit(viewer)) try {
            // The keyboard goes to the window under the pointer (no window manager).
            (void)viewer.send(common::WireMsg{common::InputEvent{common::input::MouseMove{960, 540}}});
            // The first picture; on the still desktop nothing follows it.
            for (bool first = false; !first;) {
                auto m = viewer.receive();
                if (!m) break;
                if (auto* frame = std::get_if<common::VideoFrame>(&*m)) {
                    (void)viewer.send(common::WireMsg{common::wire::Ack{frame->seq}});
                    first = true;
                }
            }
            for (int i = 0; i < presses; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the host goes still again
                const int before = seen.load();
                const auto pressed = Clock::now();
                const auto pressed_unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count();
                const common::KeyCode key = common::KeyCode::character(U'q');
                (void)viewer.send(common::WireMsg{common::InputEvent{common::input::Key{key, true}}});
                (void)viewer.send(common::WireMsg{common::InputEvent{common::input::Key{key, false}}});
                for (;;) {
                    auto m = viewer.receive();
                    if (!m) break;
                    auto* frame = std::get_if<common::VideoFrame>(&*m);
                    if (frame == nullptr) continue;
                    (void)viewer.send(common::WireMsg{common::wire::Ack{frame->seq}});
                    if (static_cast<std::int64_t>(frame->ts) < pressed_unix_ms) continue;
                    if (seen.load() == before) ++missed;  // a picture for something else
                    latencies.push_back(ms(Clock::now() - pressed));
                    break;
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "input to picture: %s (the window saw %d key presses)\n%s\n", e.what(), seen.load(),
                         (host.output() + host.error_output()).c_str());
        }
    }
    stop = true;
    reacting.join();
    std::printf("Input to picture on the still desktop (a key press through quorvane_host, %d presses, %d pictures "
                "before the window changed):\n",
                presses, missed);
    print_row("key press to the first picture after it", spread(std::move(latencies)));
    std::printf("  frame interval %.1f ms\n", 1000.0 / std::max(host::video_settings(host::current_quality()).fps, 1u));
}

struct Published {
    Clock::time_point captured;
    Clock::time_point published;
};

void measure_latency(std::chrono::seconds length) {
    const std::uint16_t port = testing::free_port();
    setenv("QV_NATIVE_PORT", std::to_string(port).c_str(), 1);
    setenv("QV_HTTP_PORT", std::to_string(testing::free_port()).c_str(), 1);
    setenv("QUORVANE_PASS", kPassword, 1);
    setenv("QUORVANE_AUTO_ACCEPT", "1", 1);
    setenv("SPDLOG_LEVEL", "warn", 1);
    common::init_logging("quorvane_host");

    // The host runs on this program's own I/O threads, as the desktop app runs it, until it is stopped.
    asio::io_context io;
    host::HostOptions options;
    options.stop = std::make_shared<host::HostStop>();
    const auto stop = options.stop;
    std::future<common::Expected<void>> ended =
        asio::co_spawn(io, host::run_host(std::move(options)), asio::use_future);
    std::vector<std::thread> io_threads;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
        io_threads.emplace_back([&io] { io.run(); });
    }
    // Joined after the host has ended: the host's end stops the encoders, which closes its channel.
    std::jthread noting;
    // Whatever happens below, the host ends in order and its I/O threads are joined.
    struct EndHost {
        host::HostStop& stop;
        std::future<common::Expected<void>>& ended;
        asio::io_context& io;
        std::vector<std::thread>& threads;
        ~EndHost() {
            stop.request();
            if (ended.valid() && ended.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
                std::fprintf(stderr, "the in-process host did not end in time\n");
                io.stop();
            }
            for (auto& thread : threads) thread.join();
        }
    } end_host{*stop, ended, io, io_threads};

    // Our own receiver of the frame channel notes when each picture was published; it ends when the host
    // stops its encoders and the channel closes.
    std::optional<host::FrameReceiver> receiver;
    {
        auto sender = host::start_h264_thread();
        if (!sender) {
            std::fprintf(stderr, "no encoder thread: %s\n", sender.error().full_text().c_str());
            return;
        }
        receiver.emplace(sender->subscribe());
    }
    struct Notes {
        std::mutex mutex;
        std::map<std::uint64_t, Published> published;
    };
    auto notes = std::make_shared<Notes>();
    noting = std::jthread([receiver = std::move(*receiver), notes]() mutable {
        asio::io_context own;
        asio::co_spawn(
            own,
            [](host::FrameReceiver& rx, Notes& out) -> asio::awaitable<void> {
                for (;;) {
                    auto got = co_await common::recv(rx);
                    if (got.status == common::BroadcastStatus::Closed) co_return;
                    if (got.status != common::BroadcastStatus::Item) continue;
                    const auto now = Clock::now();
                    std::lock_guard lock(out.mutex);
                    out.published[got.item->seq] = Published{got.item->captured_at, now};
                }
            }(receiver, *notes),
            asio::detached);
        own.run();
    });

    std::unique_ptr<testing::ScriptedViewer> viewer;
    for (int attempt = 0; attempt < 100 && !viewer; ++attempt) {
        try {
            viewer = std::make_unique<testing::ScriptedViewer>(port);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (!viewer || !admit(*viewer)) {
        std::fprintf(stderr, "the in-process host did not admit the viewer\n");
        return;
    }
    std::vector<std::pair<std::uint64_t, Clock::time_point>> arrivals;
    const auto settle = Clock::now() + std::chrono::seconds(1);
    const std::size_t pictures = watch(*viewer, length, [&](const common::VideoFrame& f, Clock::time_point at) {
        if (at >= settle) arrivals.emplace_back(f.seq, at);
    });
    std::vector<double> to_publication;
    std::vector<double> to_arrival;
    std::vector<double> publication_to_arrival;
    {
        std::lock_guard lock(notes->mutex);
        for (const auto& [seq, at] : arrivals) {
            auto it = notes->published.find(seq);
            if (it == notes->published.end()) continue;
            to_publication.push_back(ms(it->second.published - it->second.captured));
            to_arrival.push_back(ms(at - it->second.captured));
            publication_to_arrival.push_back(ms(at - it->second.published));
        }
    }
    std::printf("Latency with one viewer on loopback (%.1f pictures per second):\n",
                static_cast<double>(pictures) / static_cast<double>(length.count()));
    print_row("capture to publication (capture+convert+encode)", spread(to_publication));
    print_row("publication to arrival (session, seal, TCP)", spread(publication_to_arrival));
    print_row("capture to arrival at the viewer", spread(to_arrival));
}

}  // namespace

int main(int argc, char** argv) {
    const std::chrono::seconds length(argc > 1 ? std::max(2, std::atoi(argv[1])) : 10);
    const std::chrono::seconds still(argc > 2 ? std::max(2, std::atoi(argv[2])) : length.count());
    std::signal(SIGPIPE, SIG_IGN);

    testing::TempDir home;
    const auto config = home.path() / ".config/quorvane";
    std::filesystem::create_directories(config);
    std::filesystem::permissions(config, std::filesystem::perms::owner_all);
    std::ofstream(config / "rendezvous.json") << R"({"server": "", "fp": "", "no_server": true})";
    setenv("HOME", home.path().c_str(), 1);
    for (const char* v :
         {"QV_TEST_PATTERN", "QUORVANE_DIR", "QV_QUALITY", "QV_FPS", "QV_MAX_WIDTH", "QV_BITRATE_BPS"}) {
        unsetenv(v);
    }
    setenv("QV_LAN", "0", 1);
    setenv("QV_INPUT_DRY", "1", 1);
    setenv("NO_COLOR", "1", 1);

    // Outlives the animating thread, which is stopped before main returns.
    auto desktop = bench::MovingDesktop::start({{0xc8, 0x32, 0x14},
                                                {0x1e, 0x8c, 0x3c},
                                                {0x28, 0x50, 0xc8},
                                                {0xe6, 0xe6, 0xe6},
                                                {0x80, 0x40, 0xa0},
                                                {0x30, 0xa0, 0xa0}},
                                               480, 320);
    if (!desktop) return 1;
    setenv("DISPLAY", desktop->display().c_str(), 1);

    const host::PictureSize size = session_picture_size();
    std::printf("Desktop 1920x1080 (Xvfb), pictures of %ux%u, preset %s\n\n", size.width, size.height,
                std::string(host::quality_name(host::current_quality())).c_str());
    const std::string phases = argc > 3 ? argv[3] : "steps,host,latency";
    const auto wanted = [&phases](const char* phase) { return phases.find(phase) != std::string::npos; };
    std::jthread animating = animate(*desktop);
    if (wanted("steps")) {
        const StepTimes steps = step_times(*desktop);
        std::printf("Each step alone (same desktop, pace and size):\n");
        print_row("capture step", steps.capture);
        print_row("conversion to I420", steps.convert);
        print_row("encode (OpenH264 alone)", steps.encode);
        std::printf("\n");
    }
    if (wanted("host")) {
        measure_host_program(home.path(), length, still, *desktop, animating);
        std::printf("\n");
        measure_peer(length, *desktop, home.path());
        std::printf("\n");
    }
    if (wanted("input")) {
        animating = {};
        std::this_thread::sleep_for(std::chrono::seconds(1));
        measure_input_to_picture(home.path(), *desktop, 30);
        std::printf("\n");
        animating = animate(*desktop);
    }
    if (wanted("latency")) measure_latency(length);
    animating = {};  // stopped and joined before the desktop goes
    std::fflush(stdout);
    return 0;
}
