// Screen video per frame: capture (with the privacy mask, pointer and change check) + conversion +
// OpenH264 encode on a moving desktop under Xvfb at 1080p and 720p, beside OpenH264 alone encoding the
// same I420 frames; the cost of a capture step on an unchanged screen; our JPEG path beside TurboJPEG
// alone on the same pictures. The ratios are printed after the table.
//
// Build a Release tree for figures: cmake -B build/rel -DCMAKE_BUILD_TYPE=Release
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>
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
    d->scene = qv::bench::MovingDesktop::start(
        {{0xc8, 0x32, 0x14}, {0x1e, 0x8c, 0x3c}, {0x28, 0x50, 0xc8}, {0xe6, 0xe6, 0xe6}}, 400, 300);
    if (!d->scene) {
        failed[height] = true;
        return nullptr;
    }
    if (height != 1080) d->scene->use_monitor(1280, height);
    auto opened = qv::platform::open_display(d->scene->display());
    if (!opened) {
        failed[height] = true;
        return nullptr;
    }
    d->connection = std::move(*opened);
    slot = std::move(d);
    return slot.get();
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
    for (int i = 0; i < 60; ++i) {
        d->step();
        auto frame = capture_with_privacy_mask(state, d->connection.get());
        if (frame && *frame) list.push_back(*frame);
    }
    return list;
}

void BM_CaptureConvertEncode(benchmark::State& state) {
    const int height = static_cast<int>(state.range(0));
    Desktop* d = desktop(height);
    if (d == nullptr) {
        state.SkipWithError("no X server");
        return;
    }
    auto encoder = open_encoder(d->scene->width(), d->scene->height());
    CaptureState capture;
    std::vector<std::uint8_t> i420;
    std::uint64_t ts = 0;
    // The first picture (shared memory set-up, the encoder's first key picture) is not a frame's cost.
    if (auto first = capture_with_privacy_mask(capture, d->connection.get()); first && *first) {
        convert_to_i420_into(**first, (*first)->width, (*first)->height, i420);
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
            convert_to_i420_into(**frame, (*frame)->width, (*frame)->height, i420);
            benchmark::DoNotOptimize(encoder->encode(i420.data(), ts += 33));
        }
        total += Clock::now() - start;
    }
    record(state, "pipeline/" + std::to_string(height), total);
}
BENCHMARK(BM_CaptureConvertEncode)->Arg(1080)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    const auto& frames = recorded(height);
    if (frames.empty()) {
        state.SkipWithError("no X server");
        return;
    }
    std::vector<std::vector<std::uint8_t>> planes;
    for (const auto& f : frames) planes.push_back(convert_to_i420(*f, f->width, f->height));
    auto encoder = open_encoder(static_cast<int>(frames[0]->width), static_cast<int>(frames[0]->height));
    std::size_t i = 0;
    std::uint64_t ts = 0;
    benchmark::DoNotOptimize(encoder->encode(planes[i++].data(), ts));
    Clock::duration total{};
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(encoder->encode(planes[i++ % planes.size()].data(), ts += 33));
        total += Clock::now() - start;
    }
    record(state, "openh264/" + std::to_string(height), total);
}
BENCHMARK(BM_OpenH264Alone)->Arg(1080)->Arg(720)->Unit(benchmark::kMillisecond)->UseRealTime();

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

// The same conversion on one thread: its cost apart from the machine's other load.
void BM_ConvertI420OneThread(benchmark::State& state) {
    const auto& frames = recorded(1080);
    if (frames.empty()) {
        state.SkipWithError("no X server");
        return;
    }
    const auto& f = *frames[0];
    const auto columns = make_scale_spans(f.width, f.width);
    const auto rows = make_scale_spans(f.height, f.height);
    const std::size_t luma = std::size_t{f.width} * f.height;
    std::vector<std::uint8_t> out(luma * 3 / 2);
    std::span<std::uint8_t> all(out);
    for (auto _ : state) {
        yuv_rows_worker(f, columns, rows, all.subspan(0, luma), all.subspan(luma, luma / 4),
                        all.subspan(luma + luma / 4, luma / 4), 0);
        benchmark::DoNotOptimize(out.data());
    }
}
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

void BM_JpegPath(benchmark::State& state) {
    const auto& frames = recorded(1080);
    if (frames.empty()) {
        state.SkipWithError("no X server");
        return;
    }
    std::vector<std::uint8_t> rgb;
    std::size_t i = 0;
    Clock::duration total{};
    for (auto _ : state) {
        const auto& f = *frames[i++ % frames.size()];
        const auto start = Clock::now();
        convert_to_rgb_into(f, f.width, f.height, rgb);
        benchmark::DoNotOptimize(encode_jpeg(rgb.data(), f.width, f.height, 70));
        total += Clock::now() - start;
    }
    record(state, "jpeg/1080", total);
}
BENCHMARK(BM_JpegPath)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TurboJpegAlone(benchmark::State& state) {
    const auto& frames = recorded(1080);
    if (frames.empty()) {
        state.SkipWithError("no X server");
        return;
    }
    tjhandle handle = tjInitCompress();
    std::size_t i = 0;
    Clock::duration total{};
    for (auto _ : state) {
        const auto& f = *frames[i++ % frames.size()];
        const auto start = Clock::now();
        unsigned char* out = nullptr;
        unsigned long size = 0;
        tjCompress2(handle, f.pixels.data(), static_cast<int>(f.width), static_cast<int>(f.stride),
                    static_cast<int>(f.height), TJPF_RGBX, &out, &size, TJSAMP_444, 70, 0);
        tjFree(out);
        total += Clock::now() - start;
    }
    tjDestroy(handle);
    record(state, "turbojpeg/1080", total);
}
BENCHMARK(BM_TurboJpegAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    print_ratio("JPEG path / TurboJPEG alone, 1080p", "jpeg/1080", "turbojpeg/1080");
    if (per_frame_ms.count("unchanged/1080") != 0) {
        std::printf("%-44s %7.2f ms a step = %.1f %% of a core at 30 fps\n", "unchanged screen, 1080p",
                    per_frame_ms["unchanged/1080"], per_frame_ms["unchanged/1080"] * 30 / 10);
    }
    std::fflush(stdout);
    made.clear();
    return 0;
}
