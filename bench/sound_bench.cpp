// The viewer's sound path per 20 ms packet: libopus's bare opus_decode_float beside play_opus_packet (decode,
// resampling to the device's rate when it is not 48 kHz, and the append to the ring) on a device of the tests'
// own. Read the ratio off one run: play_opus_packet / bare decode.
#include <benchmark/benchmark.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "app/audio/sound_output.hpp"
#include "tests/support/fake_sound_output.hpp"

namespace {

constexpr std::size_t kPackets = 100;

// Two seconds of music-like sound (two tones and a little noise) at 128 kb/s, encoded once.
const std::vector<std::vector<std::uint8_t>>& packets() {
    static const std::vector<std::vector<std::uint8_t>> all = [] {
        int error = 0;
        OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
        opus_encoder_ctl(encoder, OPUS_SET_BITRATE(128000));
        std::vector<std::vector<std::uint8_t>> out;
        std::vector<float> frame(1920);
        std::vector<std::uint8_t> bytes(4000);
        std::uint32_t noise = 1;
        for (std::size_t p = 0; p < kPackets; ++p) {
            for (std::size_t i = 0; i < 960; ++i) {
                const double t = static_cast<double>(p * 960 + i) / 48000.0;
                noise = noise * 1664525u + 1013904223u;
                const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
                frame[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * t) + n);
                frame[2 * i + 1] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 660.0 * t) - n);
            }
            const int n = opus_encode_float(encoder, frame.data(), 960, bytes.data(), 4000);
            out.emplace_back(bytes.begin(), bytes.begin() + n);
        }
        opus_encoder_destroy(encoder);
        return out;
    }();
    return all;
}

void BM_BareOpusDecodeFloat(benchmark::State& state) {
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    std::vector<float> buffer(11520);
    std::size_t at = 0;
    for (auto _ : state) {
        const auto& packet = packets()[at++ % kPackets];
        const int n =
            opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()), buffer.data(), 5760, 0);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buffer.data());
    }
    opus_decoder_destroy(decoder);
}
BENCHMARK(BM_BareOpusDecodeFloat);

// The device drains the ring between packets, as it would while playing, outside the timed part.
void BM_PlayOpusPacket(benchmark::State& state) {
    qv::testing::FakeSoundConfig config;
    config.rate = static_cast<std::uint32_t>(state.range(0));
    auto device = std::make_shared<qv::testing::FakeSoundRecord>(config);
    auto player = qv::app::start_sound_output(qv::testing::fake_sound_opener(device));
    if (!player) {
        state.SkipWithError("no player");
        return;
    }
    std::size_t at = 0;
    for (auto _ : state) {
        qv::app::play_opus_packet(*player, packets()[at++ % kPackets]);
        state.PauseTiming();
        {
            std::lock_guard lock(player->ring()->mutex);
            player->ring()->samples.clear();
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlayOpusPacket)->Arg(48000)->Arg(44100);

}  // namespace

BENCHMARK_MAIN();
