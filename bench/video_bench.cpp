// Screen video per frame: capture (with the privacy mask, pointer and change check) + conversion +
// OpenH264 encode on a moving desktop under Xvfb at 1080p and 720p, and on a 4K desktop sent at 4K and
// at 1080p, beside OpenH264 alone encoding the same I420 frames; 4K to 1080p scaling alone; the cost of
// a capture step on an unchanged screen; our JPEG path beside TurboJPEG alone on the same pictures, in
// turns on the thread's processor clock.
// The ratios are printed after the table, then the pictures a second the H.264 thread publishes on the
// moving 1080p and 4K desktops (the 4K one sent at 1080p), then the processor time a still screen costs the capturing
// thread and the X server at 30 steps a second, then (when gst-launch-1.0 is installed) processor time
// per picture beside a same-encoder GStreamer pipeline (ximagesrc, videoconvert, openh264enc with our
// encoder settings) on the same moving desktop.
//
// Build a Release tree for figures: cmake -B build/rel -DCMAKE_BUILD_TYPE=Release
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <sys/resource.h>
#include <time.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/video/capture.hpp"
#include "host/convert/convert.hpp"
#include "host/video/h264_pipeline.hpp"
#include "host/video/jpeg_pipeline.hpp"
#include "moving_desktop.hpp"
#include "process_cpu.hpp"

namespace {

using namespace qv::host;
using Clock = std::chrono::steady_clock;

// The moving desktop at one monitor size and the host's own connection to it.
struct Desktop {
    std::unique_ptr<qv::bench::MovingDesktop> scene;
    std::unique_ptr<qv::platform::DisplayConnection> connection;  // goes first, while the server runs

    void step() { scene->step(); }
};

// Closed by main before exit: the X connections must go while the platform's records of them exist.
std::map<int, std::unique_ptr<Desktop>> made;
std::map<int, bool> failed;

Desktop* desktop(int height) {
    if (failed[height]) return nullptr;
    auto& slot = made[height];
    if (slot) return slot.get();
    auto d = std::make_unique<Desktop>();
    const std::vector<qv::testing::Rgb> colours{
        {0xc8, 0x32, 0x14}, {0x1e, 0x8c, 0x3c}, {0x28, 0x50, 0xc8}, {0xe6, 0xe6, 0xe6}};
    d->scene = height == 2160 ? qv::bench::MovingDesktop::start(colours, 800, 600, 3840, 2160)
                              : qv::bench::MovingDesktop::start(colours, 400, 300);
    if (!d->scene) {
        failed[height] = true;
        return nullptr;
    }
    if (height != 1080 && height != 2160) d->scene->use_monitor(1280, height);
    auto opened = qv::platform::open_display(d->scene->display());
    if (!opened) {
        failed[height] = true;
        return nullptr;
    }
    d->connection = std::move(*opened);
    slot = std::move(d);
    return slot.get();
}

// Processor seconds this process has used so far, every thread.
double process_cpu_seconds_self() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Mean milliseconds per frame of each benchmark, for the ratios.
std::map<std::string, double> per_frame_ms;

void record(benchmark::State& state, const std::string& name, Clock::duration total) {
    if (state.iterations() == 0) return;
    const double ms =
        std::chrono::duration<double, std::milli>(total).count() / static_cast<double>(state.iterations());
    per_frame_ms[name] = ms;
    state.counters["ms_per_frame"] = ms;
}

std::unique_ptr<H264Encoder> open_encoder(int width, int height) {
    auto opened =
        H264Encoder::open(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 8'000'000, 30);
    return opened ? std::move(*opened) : nullptr;
}

// The same moving desktop, captured once: the frames OpenH264 alone and TurboJPEG alone get.
const std::vector<std::shared_ptr<const CapturedFrame>>& recorded(int height) {
    static std::map<int, std::vector<std::shared_ptr<const CapturedFrame>>> frames;
    auto& list = frames[height];
    if (!list.empty()) return list;
    Desktop* d = desktop(height);
    if (d == nullptr) return list;
    CaptureState state;
    const int count = height == 2160 ? 20 : 60;
    for (int i = 0; i < count; ++i) {
        d->step();
        auto frame = capture_with_privacy_mask(state, d->connection.get());
        if (frame && *frame) list.push_back(*frame);
    }
    return list;
}

// Arguments: the desktop's height and the widest picture sent.
std::string size_name(int height, int max_width) {
    return std::to_string(height) + (height == 2160 && max_width < 3840 ? "to1080" : "");
}

void BM_CaptureConvertEncode(benchmark::State& state) {
    const int height = static_cast<int>(state.range(0));
    const auto max_width = static_cast<std::uint32_t>(state.range(1));
    Desktop* d = desktop(height);
    if (d == nullptr) {
        state.SkipWithError("no X server");
        return;
    }
    const PictureSize size = target_picture_size(static_cast<std::uint32_t>(d->scene->width()),
                                                 static_cast<std::uint32_t>(d->scene->height()), max_width);
    auto encoder = open_encoder(static_cast<int>(size.width), static_cast<int>(size.height));
    CaptureState capture;
    std::vector<std::uint8_t> i420;
    std::uint64_t ts = 0;
    // The first picture (shared memory set-up, the encoder's first key picture) is not a frame's cost.
    if (auto first = capture_with_privacy_mask(capture, d->connection.get()); first && *first) {
        convert_to_i420_into(**first, size.width, size.height, i420);
        benchmark::DoNotOptimize(encoder->encode(i420.data(), ts));
    }
    Clock::duration total{};
    for (auto _ : state) {
        state.PauseTiming();
        d->step();
        state.ResumeTiming();
        const auto start = Clock::now();
        auto frame = capture_with_privacy_mask(capture, d->connection.get());
        if (frame && *frame) {
            convert_to_i420_into(**frame, size.width, size.height, i420);
            benchmark::DoNotOptimize(encoder->encode(i420.data(), ts += 33));
        }
        total += Clock::now() - start;
    }
    record(state, "pipeline/" + size_name(height, static_cast<int>(max_width)), total);
}
BENCHMARK(BM_CaptureConvertEncode)
    ->Args({1080, 1920})
    ->Args({720, 1920})
    ->Args({2160, 3840})
    ->Args({2160, 1920})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CaptureStep(benchmark::State& state) {
    const int height = static_cast<int>(state.range(0));
    Desktop* d = desktop(height);
    if (d == nullptr) {
        state.SkipWithError("no X server");
        return;
    }
    CaptureState capture;
    Clock::duration total{};
    for (auto _ : state) {
        state.PauseTiming();
        d->step();
        state.ResumeTiming();
        const auto start = Clock::now();
        benchmark::DoNotOptimize(capture_with_privacy_mask(capture, d->connection.get()));
        total += Clock::now() - start;
    }
    record(state, "capture/" + std::to_string(height), total);
}
BENCHMARK(BM_CaptureStep)->Arg(1080)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenH264Alone(benchmark::State& state) {
    const int height = static_cast<int>(state.range(0));
    const auto max_width = static_cast<std::uint32_t>(state.range(1));
    const auto& frames = recorded(height);
    if (frames.empty()) {
        state.SkipWithError("no X server");
        return;
    }
    const PictureSize size = target_picture_size(frames[0]->width, frames[0]->height, max_width);
    std::vector<std::vector<std::uint8_t>> planes;
    for (const auto& f : frames) planes.push_back(convert_to_i420(*f, size.width, size.height));
    auto encoder = open_encoder(static_cast<int>(size.width), static_cast<int>(size.height));
    std::size_t i = 0;
    std::uint64_t ts = 0;
    benchmark::DoNotOptimize(encoder->encode(planes[i++].data(), ts));
    Clock::duration total{};
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(encoder->encode(planes[i++ % planes.size()].data(), ts += 33));
        total += Clock::now() - start;
    }
    record(state, "openh264/" + size_name(height, static_cast<int>(max_width)), total);
}
BENCHMARK(BM_OpenH264Alone)
    ->Args({1080, 1920})
    ->Args({720, 1920})
    ->Args({2160, 3840})
    ->Args({2160, 1920})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// 4K pictures of the moving desktop scaled to 1080p I420, as the pipeline does with its workers.
void BM_Scale4kTo1080(benchmark::State& state) {
    const auto& frames = recorded(2160);
    if (frames.empty()) {
        state.SkipWithError("no X server");
        return;
    }
    std::vector<std::uint8_t> i420;
    std::size_t i = 0;
    Clock::duration total{};
    const double cpu_before = process_cpu_seconds_self();
    for (auto _ : state) {
        const auto& f = *frames[i++ % frames.size()];
        const auto start = Clock::now();
        convert_to_i420_into(f, 1920, 1080, i420);
        total += Clock::now() - start;
    }
    record(state, "scale/2160to1080", total);
    if (state.iterations() != 0) {
        // Every thread of the process: the workers' share too.
        const double cpu = (process_cpu_seconds_self() - cpu_before) * 1000 / static_cast<double>(state.iterations());
        per_frame_ms["scale-cpu/2160to1080"] = cpu;
        state.counters["cpu_ms_per_frame"] = cpu;
    }
}
BENCHMARK(BM_Scale4kTo1080)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first recorded picture of `height` converted to I420 of the given size on the calling thread: the
// conversion's own cost, apart from the workers and the machine's other load.
void convert_on_one_thread(benchmark::State& state, int height, unsigned out_width, unsigned out_height) {
    const auto& frames = recorded(height);
    if (frames.empty()) {
        state.SkipWithError("no X server");
        return;
    }
    const auto& f = *frames[0];
    const auto columns = make_scale_spans(f.width, out_width);
    const auto rows = make_scale_spans(f.height, out_height);
    const std::size_t luma = std::size_t{out_width} * out_height;
    std::vector<std::uint8_t> out(luma * 3 / 2);
    std::span<std::uint8_t> all(out);
    for (auto _ : state) {
        yuv_rows_worker(f, columns, rows, all.subspan(0, luma), all.subspan(luma, luma / 4),
                        all.subspan(luma + luma / 4, luma / 4), 0);
        benchmark::DoNotOptimize(out.data());
    }
}

// The same on one thread.
void BM_Scale4kTo1080OneThread(benchmark::State& state) { convert_on_one_thread(state, 2160, 1920, 1080); }
BENCHMARK(BM_Scale4kTo1080OneThread)->Unit(benchmark::kMillisecond);

void BM_ConvertI420(benchmark::State& state) {
    const auto& frames = recorded(1080);
    if (frames.empty()) {
        state.SkipWithError("no X server");
        return;
    }
    std::vector<std::uint8_t> i420;
    std::size_t i = 0;
    Clock::duration total{};
    for (auto _ : state) {
        const auto& f = *frames[i++ % frames.size()];
        const auto start = Clock::now();
        convert_to_i420_into(f, f.width, f.height, i420);
        total += Clock::now() - start;
    }
    record(state, "convert/1080", total);
}
BENCHMARK(BM_ConvertI420)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same conversion on one thread.
void BM_ConvertI420OneThread(benchmark::State& state) { convert_on_one_thread(state, 1080, 1920, 1080); }
BENCHMARK(BM_ConvertI420OneThread)->Unit(benchmark::kMillisecond);

void BM_Fingerprint(benchmark::State& state) {
    std::vector<std::uint8_t> pixels(1920 * 1080 * 4, 77);
    for (auto _ : state) benchmark::DoNotOptimize(frame_fingerprint(pixels, 1920, 1080));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(pixels.size()));
}
BENCHMARK(BM_Fingerprint)->Unit(benchmark::kMillisecond);

void BM_UnchangedScreen(benchmark::State& state) {
    Desktop* d = desktop(1080);
    if (d == nullptr) {
        state.SkipWithError("no X server");
        return;
    }
    CaptureState capture;
    (void)capture_with_privacy_mask(capture, d->connection.get());
    Clock::duration total{};
    std::int64_t unchanged = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        auto frame = capture_with_privacy_mask(capture, d->connection.get());
        total += Clock::now() - start;
        unchanged += frame && !*frame;
    }
    state.counters["unchanged"] = static_cast<double>(unchanged);
    record(state, "unchanged/1080", total);
}
BENCHMARK(BM_UnchangedScreen)->Unit(benchmark::kMillisecond)->UseRealTime();

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Our JPEG path and TurboJPEG alone in turns on the same pictures, each timed on this thread's processor
// clock: both run on this thread alone, so the ratio does not depend on what else the machine does.
void BM_JpegPathBesideTurboJpeg(benchmark::State& state) {
    const auto& frames = recorded(1080);
    if (frames.empty()) {
        state.SkipWithError("no X server");
        return;
    }
    // As the pipeline does it: one encoder kept, an unscaled picture read as captured.
    JpegEncoder encoder;
    tjhandle handle = tjInitCompress();
    std::size_t i = 0;
    double ours = 0;
    double alone = 0;
    for (auto _ : state) {
        const auto& f = *frames[i++ % frames.size()];
        const double start = thread_cpu_ms();
        benchmark::DoNotOptimize(encoder.encode_frame(f, 70));
        const double middle = thread_cpu_ms();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(handle, f.pixels.data(), static_cast<int>(f.width), static_cast<int>(f.stride),
                    static_cast<int>(f.height), f.rgba ? TJPF_RGBX : TJPF_BGRX, &out, &size, TJSAMP_444, 70, 0);
        tjFree(out);
        const double end = thread_cpu_ms();
        ours += middle - start;
        alone += end - middle;
    }
    tjDestroy(handle);
    if (state.iterations() == 0) return;
    const auto n = static_cast<double>(state.iterations());
    per_frame_ms["jpeg/1080"] = ours / n;
    per_frame_ms["turbojpeg/1080"] = alone / n;
    state.counters["ours_cpu_ms"] = ours / n;
    state.counters["turbojpeg_cpu_ms"] = alone / n;
}
BENCHMARK(BM_JpegPathBesideTurboJpeg)->Unit(benchmark::kMillisecond);

// A still 1080p desktop captured 30 times a second for `seconds`, as the H.264 pipeline does with one
// viewer: the processor time of this thread and of the X server, in % of one core.
void print_still_screen_cpu(int seconds) {
    Desktop* d = desktop(1080);
    if (d == nullptr) return;
    CaptureState capture;
    (void)capture_with_privacy_mask(capture, d->connection.get());
    const pid_t server = d->scene->server_pid();
    rusage usage_before{};
    getrusage(RUSAGE_THREAD, &usage_before);
    const double host_before = qv::bench::own_thread_cpu_seconds();
    const double server_before = qv::bench::process_cpu_seconds(server);
    const auto start = Clock::now();
    int unchanged = 0;
    int steps = 0;
    for (auto next = start; next < start + std::chrono::seconds(seconds); next += std::chrono::microseconds(33'333)) {
        std::this_thread::sleep_until(next);
        auto frame = capture_with_privacy_mask(capture, d->connection.get());
        unchanged += frame && !*frame;
        ++steps;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double host = (qv::bench::own_thread_cpu_seconds() - host_before) / wall * 100;
    const double x = (qv::bench::process_cpu_seconds(server) - server_before) / wall * 100;
    rusage usage_after{};
    getrusage(RUSAGE_THREAD, &usage_after);
    // Each wait for the server's answer is one voluntary switch, and so is the pacing sleep.
    const double waits = static_cast<double>(usage_after.ru_nvcsw - usage_before.ru_nvcsw) / steps - 1;
    std::printf(
        "%-44s host %.2f %% + X server %.2f %% = %.2f %% of a core (%d of %d steps unchanged, %.2f waits "
        "for the server a step)\n",
        "still screen, 1080p, 30 steps a second", host, x, host + x, unchanged, steps, waits);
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

// Moves the desktop 30 times a second (or every `step`) until stopped.
class Mover {
public:
    explicit Mover(Desktop& d, std::chrono::microseconds step = std::chrono::microseconds(33'333))
        : thread_([this, &d, step] {
              for (auto next = Clock::now(); !stop_; next += step) {
                  std::this_thread::sleep_until(next);
                  d.step();
              }
          }) {}
    ~Mover() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// `pictures` pictures of the moving 1080p desktop at 30 a second: processor milliseconds per picture of
// a GStreamer pipeline with the same encoder and settings, and of our capture, conversion and encoding
// (this process, every thread), side by side.
void print_same_encoder_peer(int pictures) {
    const std::string launcher = find_in_path("gst-launch-1.0");
    if (launcher.empty()) {
        std::printf("%-44s skipped: gst-launch-1.0 is not installed (gstreamer1.0-tools)\n", "same-encoder peer");
        return;
    }
    Desktop* d = desktop(1080);
    if (d == nullptr) return;
    const std::string display = d->scene->display();
    std::vector<std::string> args = {launcher,
                                     "-q",
                                     "ximagesrc",
                                     "display-name=" + display,
                                     "show-pointer=true",
                                     "num-buffers=" + std::to_string(pictures),
                                     "!",
                                     "video/x-raw,framerate=30/1",
                                     "!",
                                     "videoconvert",
                                     "!",
                                     "video/x-raw,format=I420",
                                     "!",
                                     "openh264enc",
                                     "usage-type=screen",
                                     "rate-control=quality",
                                     "complexity=medium",
                                     "bitrate=8000000",
                                     "max-bitrate=8000000",
                                     "gop-size=300",
                                     "multi-thread=0",
                                     "slice-mode=n-slices",
                                     "num-slices=1",
                                     "enable-frame-skip=true",
                                     "scene-change-detection=true",
                                     "background-detection=false",
                                     "adaptive-quantization=false",
                                     "enable-denoise=false",
                                     "qp-min=0",
                                     "qp-max=51",
                                     "deblocking=on",
                                     "!",
                                     "fakesink",
                                     "sync=false"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    double peer_ms = -1;
    {
        Mover mover(*d);
        pid_t child = 0;
        if (posix_spawn(&child, launcher.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            std::printf("%-44s skipped: gst-launch-1.0 did not start\n", "same-encoder peer");
            return;
        }
        int status = 0;
        rusage usage{};
        wait4(child, &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::printf("%-44s skipped: the GStreamer pipeline failed (status %d)\n", "same-encoder peer", status);
            return;
        }
        const double seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                               static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        peer_ms = seconds * 1000 / pictures;
    }
    double ours_ms = -1;
    {
        auto encoder = open_encoder(1920, 1080);
        CaptureState capture;
        std::vector<std::uint8_t> i420;
        std::uint64_t ts = 0;
        Mover mover(*d);
        const double before = process_cpu_seconds_self();
        const auto start = Clock::now();
        int i = 0;
        for (auto next = start; i < pictures; next += std::chrono::microseconds(33'333), ++i) {
            std::this_thread::sleep_until(next);
            auto frame = capture_with_privacy_mask(capture, d->connection.get());
            if (frame && *frame) {
                convert_to_i420_into(**frame, 1920, 1080, i420);
                benchmark::DoNotOptimize(encoder->encode(i420.data(), ts += 33));
            }
        }
        // The mover's own share (a window move a picture) is tiny beside the rest and counted in too.
        ours_ms = (process_cpu_seconds_self() - before) * 1000 / pictures;
    }
    std::printf("%-44s %7.2f ms / %7.2f ms = %.2f (processor time a picture, %d pictures)\n",
                "ours / same-encoder GStreamer peer, 1080p", ours_ms, peer_ms, ours_ms / peer_ms, pictures);
}

// The H.264 thread as the host runs it (its capture stage and its encoder stage) with one viewer, on the
// moving desktop of `height` lines, every capture a new picture, 30 pictures a second asked for: the
// pictures it publishes a second and the processor time of the process a picture. It holds the rate when
// its slower stage stays within the frame interval.
void print_pipeline_rate(int height, int seconds) {
    Desktop* d = desktop(height);
    if (d == nullptr) return;
    qv::platform::DisplayConnection* connection = d->connection.get();
    FrameSender sender(kH264ChannelCapacity);
    auto receiver = sender.subscribe();
    H264Pipeline pipeline(sender,
                          [connection](CaptureState& state) { return capture_with_privacy_mask(state, connection); });
    Mover mover(*d, std::chrono::milliseconds(10));
    std::uint64_t last_seq = 0;
    std::uint32_t width = 0;
    std::uint32_t picture_height = 0;
    const auto drain = [&] {
        for (auto got = receiver.try_recv(); got.status != qv::common::BroadcastStatus::Empty;
             got = receiver.try_recv()) {
            if (got.status != qv::common::BroadcastStatus::Item) continue;
            last_seq = got.item->seq;
            width = got.item->width;
            picture_height = got.item->height;
        }
    };
    std::jthread running([&pipeline](std::stop_token stop) { pipeline.run(stop); });
    const auto settle = Clock::now() + std::chrono::seconds(2);  // the encoder opened, the buffers made
    while (Clock::now() < settle) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::uint64_t first_seq = last_seq;
    const double cpu_before = process_cpu_seconds_self();
    const auto start = Clock::now();
    while (Clock::now() < start + std::chrono::seconds(seconds)) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = process_cpu_seconds_self() - cpu_before;
    running = {};
    const auto pictures = static_cast<double>(last_seq - first_seq);
    char what[64];
    std::snprintf(what, sizeof what, "H.264 thread, %dp desktop at %ux%u", height, width, picture_height);
    std::printf("%-44s %6.1f pictures a second (30 asked), %.2f ms processor time a picture\n", what, pictures / wall,
                pictures > 0 ? cpu * 1000 / pictures : 0.0);
}

void print_ratio(const char* what, const std::string& ours, const std::string& alone) {
    if (per_frame_ms.count(ours) == 0 || per_frame_ms.count(alone) == 0) return;
    std::printf("%-44s %7.2f ms / %7.2f ms = %.2f\n", what, per_frame_ms[ours], per_frame_ms[alone],
                per_frame_ms[ours] / per_frame_ms[alone]);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n");
    print_ratio("capture+convert+encode / OpenH264, 1080p", "pipeline/1080", "openh264/1080");
    print_ratio("capture+convert+encode / OpenH264, 720p", "pipeline/720", "openh264/720");
    print_ratio("capture+convert+encode / OpenH264, 4K", "pipeline/2160", "openh264/2160");
    print_ratio("capture+convert+encode / OpenH264, 4K at 1080p", "pipeline/2160to1080", "openh264/2160to1080");
    print_ratio("JPEG path / TurboJPEG alone, 1080p (CPU)", "jpeg/1080", "turbojpeg/1080");
    if (per_frame_ms.count("scale/2160to1080") != 0) {
        std::printf("%-44s %7.2f ms a picture (%.2f ms processor time, all threads)\n", "4K to 1080p scaling",
                    per_frame_ms["scale/2160to1080"], per_frame_ms["scale-cpu/2160to1080"]);
    }
    if (per_frame_ms.count("unchanged/1080") != 0) {
        std::printf("%-44s %7.2f ms a step = %.1f %% of a core at 30 fps\n", "unchanged screen, 1080p",
                    per_frame_ms["unchanged/1080"], per_frame_ms["unchanged/1080"] * 30 / 10);
    }
    print_pipeline_rate(1080, 10);
    print_pipeline_rate(2160, 10);
    print_still_screen_cpu(10);
    print_same_encoder_peer(300);
    std::fflush(stdout);
    made.clear();
    return 0;
}
