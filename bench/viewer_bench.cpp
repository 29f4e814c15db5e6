// The viewer's picture path at 1080p: OpenH264's bare decode beside decode plus conversion to RGBA (one run,
// so their ratio is read off the same machine state), the session's unit-by-unit decode beside one call for
// the whole access unit, and the conversion alone in pixels per second.
#include <benchmark/benchmark.h>
#include <wels/codec_api.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "app/net/video_decode.hpp"
#include "host/video/h264_pipeline.hpp"

namespace {

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kFrames = 30;

// A gradient desktop with a box that moves 16 pixels a picture, encoded once.
const std::vector<std::vector<std::uint8_t>>& stream() {
    static const std::vector<std::vector<std::uint8_t>> frames = [] {
        std::vector<std::vector<std::uint8_t>> out;
        auto encoder = qv::host::H264Encoder::open(kWidth, kHeight, 4'000'000, 30);
        if (!encoder) return out;
        std::vector<std::uint8_t> i420(std::size_t(kWidth) * kHeight * 3 / 2);
        for (int f = 0; f < kFrames; ++f) {
            for (std::uint32_t y = 0; y < kHeight; ++y) {
                for (std::uint32_t x = 0; x < kWidth; ++x) {
                    const bool box =
                        x >= std::uint32_t(f) * 16 && x < std::uint32_t(f) * 16 + 300 && y > 300 && y < 700;
                    i420[std::size_t(y) * kWidth + x] = box ? 200 : std::uint8_t(16 + (x + y) % 200);
                }
            }
            std::uint8_t* u = i420.data() + std::size_t(kWidth) * kHeight;
            for (std::size_t i = 0; i < std::size_t(kWidth) * kHeight / 2; ++i)
                u[i] = std::uint8_t(100 + (i / 960) % 60);
            auto picture = (*encoder)->encode(i420.data(), std::uint64_t(f) * 33);
            if (picture && !picture->data.empty()) out.push_back(picture->data);
        }
        return out;
    }();
    return frames;
}

void BM_BareOpenH264Decode1080p(benchmark::State& state) {
    const auto& frames = stream();
    for (auto _ : state) {
        ISVCDecoder* decoder = nullptr;
        WelsCreateDecoder(&decoder);
        SDecodingParam param{};
        param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        decoder->Initialize(&param);
        for (const auto& data : frames) {
            unsigned char* planes[3] = {nullptr, nullptr, nullptr};
            SBufferInfo info{};
            decoder->DecodeFrameNoDelay(data.data(), static_cast<int>(data.size()), planes, &info);
            benchmark::DoNotOptimize(planes[0]);
        }
        decoder->Uninitialize();
        WelsDestroyDecoder(decoder);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames.size()));
    state.SetLabel("per frame: time / " + std::to_string(frames.size()));
}
BENCHMARK(BM_BareOpenH264Decode1080p)->Unit(benchmark::kMillisecond);

void BM_DecodeAndConvert1080p(benchmark::State& state) {
    const auto& frames = stream();
    for (auto _ : state) {
        auto decoder = qv::app::open_h264_decoder();
        for (const auto& data : frames) {
            auto picture = qv::app::decode_h264_frame(*decoder, data);
            benchmark::DoNotOptimize(picture);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(frames.size()));
    state.SetLabel("per frame: time / " + std::to_string(frames.size()));
}
BENCHMARK(BM_DecodeAndConvert1080p)->Unit(benchmark::kMillisecond);

// This thread's processor time: both paths run on it alone, and time spent waiting for a busy machine's
// other work stays out of the figures.
struct ThreadClock {
    using duration = std::chrono::nanoseconds;
    using time_point = std::chrono::time_point<ThreadClock>;
    static time_point now() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return time_point(duration(std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec));
    }
};

// Both paths over the same stream, one pass each in every iteration, timed on this thread's processor
// time: a loaded machine slows them alike, so their ratio holds still where the two benchmarks above, run
// seconds apart, drift.
void BM_DecodeAndConvertBesideBareDecode1080p(benchmark::State& state) {
    using Clock = ThreadClock;
    const auto& frames = stream();
    Clock::duration bare{};
    Clock::duration full{};
    std::int64_t passes = 0;
    const auto bare_pass = [&frames] {
        ISVCDecoder* raw = nullptr;
        WelsCreateDecoder(&raw);
        SDecodingParam param{};
        param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
        raw->Initialize(&param);
        for (const auto& data : frames) {
            unsigned char* planes[3] = {nullptr, nullptr, nullptr};
            SBufferInfo info{};
            raw->DecodeFrameNoDelay(data.data(), static_cast<int>(data.size()), planes, &info);
            benchmark::DoNotOptimize(planes[0]);
        }
        raw->Uninitialize();
        WelsDestroyDecoder(raw);
    };
    const auto full_pass = [&frames] {
        auto decoder = qv::app::open_h264_decoder();
        for (const auto& data : frames) {
            auto picture = qv::app::decode_h264_frame(*decoder, data);
            benchmark::DoNotOptimize(picture);
        }
    };
    // The passes take turns going first, so neither always finds the memory the other just freed.
    for (auto _ : state) {
        const bool bare_first = passes % 2 == 0;
        const auto t0 = Clock::now();
        bare_first ? bare_pass() : full_pass();
        const auto t1 = Clock::now();
        bare_first ? full_pass() : bare_pass();
        const auto t2 = Clock::now();
        bare += bare_first ? t1 - t0 : t2 - t1;
        full += bare_first ? t2 - t1 : t1 - t0;
        ++passes;
    }
    const double frames_decoded = static_cast<double>(passes) * static_cast<double>(frames.size());
    const auto ms = [frames_decoded](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / frames_decoded;
    };
    state.counters["bare_ms"] = ms(bare);
    state.counters["with_rgba_ms"] = ms(full);
    state.counters["ratio"] = ms(full) / ms(bare);
}
BENCHMARK(BM_DecodeAndConvertBesideBareDecode1080p)->Unit(benchmark::kMillisecond)->MinTime(5);

// The session's way (the access unit's NAL units one decode call each, with the flush check) beside the whole
// access unit in one call, both with the same decoder settings and the conversion to RGBA, on this thread's
// processor time. "extra" is what unit by unit adds, as a share of the whole-unit decode.
void BM_UnitByUnitBesideWholeUnit1080p(benchmark::State& state) {
    using Clock = ThreadClock;
    const auto& frames = stream();
    Clock::duration whole{};
    Clock::duration units{};
    std::int64_t passes = 0;
    const auto whole_pass = [&frames] {
        auto decoder = qv::app::open_h264_decoder();
        for (const auto& data : frames) {
            unsigned char* planes[3] = {nullptr, nullptr, nullptr};
            SBufferInfo info{};
            (*decoder)->DecodeFrameNoDelay(data.data(), static_cast<int>(data.size()), planes, &info);
            if (info.iBufferStatus != 1 || planes[0] == nullptr) continue;
            const SSysMEMBuffer& b = info.UsrData.sSystemBuffer;
            // A new picture buffer each time, as the session's decode makes one.
            qv::app::PixelBuffer rgba;
            rgba.resize(std::size_t(b.iWidth) * std::size_t(b.iHeight) * 4);
            qv::app::i420_to_rgba(planes[0], b.iStride[0], planes[1], planes[2], b.iStride[1],
                                  std::uint32_t(b.iWidth), std::uint32_t(b.iHeight), rgba.data());
            benchmark::DoNotOptimize(rgba.data());
        }
    };
    const auto unit_pass = [&frames] {
        auto decoder = qv::app::open_h264_decoder();
        for (const auto& data : frames) {
            auto picture = qv::app::decode_h264_frame(*decoder, data);
            benchmark::DoNotOptimize(picture);
        }
    };
    for (auto _ : state) {
        const bool whole_first = passes % 2 == 0;
        const auto t0 = Clock::now();
        whole_first ? whole_pass() : unit_pass();
        const auto t1 = Clock::now();
        whole_first ? unit_pass() : whole_pass();
        const auto t2 = Clock::now();
        whole += whole_first ? t1 - t0 : t2 - t1;
        units += whole_first ? t2 - t1 : t1 - t0;
        ++passes;
    }
    const double frames_decoded = static_cast<double>(passes) * static_cast<double>(frames.size());
    const auto ms = [frames_decoded](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() / frames_decoded;
    };
    state.counters["whole_unit_ms"] = ms(whole);
    state.counters["unit_by_unit_ms"] = ms(units);
    state.counters["extra_percent"] = 100.0 * (ms(units) - ms(whole)) / ms(whole);
}
BENCHMARK(BM_UnitByUnitBesideWholeUnit1080p)->Unit(benchmark::kMillisecond)->MinTime(5);

void BM_ConvertI420ToRgba1080p(benchmark::State& state) {
    std::vector<std::uint8_t> i420(std::size_t(kWidth) * kHeight * 3 / 2, 128);
    std::vector<std::uint8_t> rgba(std::size_t(kWidth) * kHeight * 4);
    const std::uint8_t* y = i420.data();
    const std::uint8_t* u = y + std::size_t(kWidth) * kHeight;
    const std::uint8_t* v = u + std::size_t(kWidth) * kHeight / 4;
    for (auto _ : state) {
        qv::app::i420_to_rgba(y, kWidth, u, v, kWidth / 2, kWidth, kHeight, rgba.data());
        benchmark::DoNotOptimize(rgba.data());
    }
    state.SetItemsProcessed(state.iterations() * std::int64_t(kWidth) * kHeight);  // pixels: items/s = pixel rate
}
BENCHMARK(BM_ConvertI420ToRgba1080p)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
