// The sound packets decoded by an independent decoder: ffmpeg reads them from an Ogg Opus file that the
// test writes around them (one packet per page).
#include <gtest/gtest.h>

#include "tests/support/ogg_opus.hpp"
#include "host/audio/audio.hpp"
#include "host/audio/opus_packets.hpp"
#include "host/audio/sound_capture.hpp"
#include "tests/support/test_process.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

namespace qv::testing {

using namespace qv::host;
namespace {

TEST(OpusPackets, FfmpegDecodesThemToTwentyMillisecondFrames) {
    // The shell only looks the program up, so a machine without ffmpeg skips the test instead of
    // failing it.
    if (run_program({"sh", "-c", "command -v ffmpeg"}).status != 0) GTEST_SKIP() << "ffmpeg is not installed";
    // The encoder sends its packets to the shared broadcast and returns none, so the subscription
    // has to exist before encoding starts.
    auto rx = sound_broadcast().subscribe();
    auto encoder = make_opus_encoder(48000, 2);
    ASSERT_TRUE(encoder);
    // 25 frames of 20 ms are half a second of sound.
    constexpr std::size_t kFrames = 25;
    std::vector<float> samples(kFrames * kFrameFloats);
    // One 440 Hz sine with peak 0.25 goes into both channels, left and right alternating.
    for (std::size_t n = 0; n < kFrames * kFrameSamplesPerChannel; ++n)
        samples[2 * n] = samples[2 * n + 1] =
            0.25f * static_cast<float>(std::sin(2 * std::numbers::pi * 440.0 * n / 48000));
    encode_sound_frames(**encoder, samples);
    std::vector<common::Bytes> packets;
    for (auto r = rx.try_recv(); r.status == common::BroadcastStatus::Item; r = rx.try_recv()) {
        packets.emplace_back(r.item->opus.begin(), r.item->opus.end());
    }
    ASSERT_EQ(packets.size(), kFrames);

    TempDir dir;
    const std::string ogg = (dir.path() / "sound.opus").string();
    const std::string raw = (dir.path() / "sound.f32").string();
    const auto file = ogg_opus(packets);
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // ffmpeg opens it.
    std::ofstream(ogg, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    auto run =
        run_program({"ffmpeg", "-nostdin", "-v", "error", "-i", ogg, "-f", "f32le", "-ac", "2", "-ar", "48000", raw});
    ASSERT_EQ(run.status, 0);

    // Opening at the end makes the read position equal to the file size.
    std::ifstream in(raw, std::ios::binary | std::ios::ate);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    // That is 25 x 1920 floats x 4 bytes = 192000 bytes.
    ASSERT_EQ(bytes, kFrames * kFrameFloats * sizeof(float));  // 20 ms per packet, stereo
    std::vector<float> decoded(bytes / sizeof(float));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(decoded.data()), static_cast<std::streamsize>(bytes));
    double sum = 0;
    const std::size_t from = 4 * kFrameFloats;  // past the encoder's start-up
    for (std::size_t i = from; i < decoded.size(); ++i) sum += double(decoded[i]) * decoded[i];
    // Opus is lossy, so the level is compared and not the samples: a sine of peak 0.25 has an
    // effective value of 0.25 / 1.414 = 0.177.
    EXPECT_NEAR(std::sqrt(sum / double(decoded.size() - from)), 0.25 / std::sqrt(2.0), 0.02);
}

}  // namespace
}  // namespace qv::testing
