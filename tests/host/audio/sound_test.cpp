/*
 * Checks sound in two layers. The OpusPackets tests hand float samples straight to an encoder and
 * read what it publishes on the shared broadcast, so they subscribe before they encode. The
 * SoundCapture tests start the feed with start_audio_feed and watch packets, log lines and the
 * moment sound_capture_running turns false. Loudness is judged by decoding with libopus and
 * comparing RMS levels, because a lossy codec does not give the same samples back. Exact values
 * are compared only in the PCM copy that travels in a packet beside the Opus data.
 */
#include <gtest/gtest.h>

#include "host/core/host_session.hpp"
#include "host/audio/audio.hpp"
#include "host/audio/opus_packets.hpp"
#include "host/audio/sound_capture.hpp"
#include "host/core/host_state.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/log_lines.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/test_process.hpp"

#include <opus/opus.h>

#include <cmath>
#include <numbers>

namespace qv::testing {

using namespace qv::host;
namespace {

using namespace std::chrono_literals;

// Takes what is queued without blocking. Any status other than Item ends the loop, so an empty
// result says that nothing was ready, not that the feed is over.
std::vector<std::shared_ptr<const AudioPacket>> drain_packets(common::BroadcastReceiver<AudioPacket>& rx) {
    std::vector<std::shared_ptr<const AudioPacket>> out;
    for (;;) {
        auto r = rx.try_recv();
        if (r.status != common::BroadcastStatus::Item) return out;
        out.push_back(r.item);
    }
}

// Interleaved, with the same value in each channel of a frame. The phase is computed from the
// frame index n, so the wave starts at zero and has no jump between the buffers later cut from it.
std::vector<float> sine(std::size_t frames, unsigned channels, double rate, float amplitude, double hz = 440.0) {
    std::vector<float> out(frames * channels);
    for (std::size_t n = 0; n < frames; ++n)
        for (unsigned c = 0; c < channels; ++c)
            out[n * channels + c] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * n / rate));
    return out;
}

// Decodes packets with libopus; interleaved stereo at 48 kHz.
std::vector<float> decode(const std::vector<std::shared_ptr<const AudioPacket>>& packets) {
    int error = 0;
    // One decoder serves the whole list, because Opus carries state from packet to packet; packets
    // must be passed in the order they were sent.
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    EXPECT_EQ(error, OPUS_OK);
    std::vector<float> out;
    // 5760 frames are 120 ms at 48 kHz, the longest an Opus packet can last, so the decoder has
    // room for whatever length it finds.
    std::vector<float> frame(2 * 5760);
    for (const auto& p : packets) {
        const int n =
            opus_decode_float(decoder, p->opus.data(), static_cast<opus_int32>(p->opus.size()), frame.data(), 5760, 0);
        EXPECT_EQ(n, 960);
        // libopus reports errors as negative counts, which must not reach the iterator arithmetic.
        // n counts frames per channel, hence 2 * n floats.
        if (n > 0) out.insert(out.end(), frame.begin(), frame.begin() + 2 * n);
    }
    opus_decoder_destroy(decoder);
    return out;
}

double rms(std::span<const float> s);
// Leaves out the first floats, where the codec is still settling. The start is clamped to the
// size, so too short a signal gives 0 and fails the level check instead of making an invalid
// subspan.
double rms_from(const std::vector<float>& s, std::size_t from) {
    return rms(std::span(s).subspan(std::min(from, s.size())));
}
// A sine of amplitude a has the level a / sqrt 2, so 0.25 gives about 0.177.
double rms(std::span<const float> s) {
    double sum = 0;
    for (float v : s) sum += static_cast<double>(v) * v;
    return s.empty() ? 0 : std::sqrt(sum / static_cast<double>(s.size()));
}

// i counts samples, not frames: even ones are left, odd ones right. The low byte comes first;
// bytes 0x01 0x80 make 0x8001, which the cast turns into -32767.
std::int16_t pcm_at(const AudioPacket& p, std::size_t i) {
    return static_cast<std::int16_t>(p.pcm[2 * i] | (p.pcm[2 * i + 1] << 8));
}

TEST(OpusPackets, PassthroughPacketsDecodeToTwentyMillisecondFrames) {
    auto rx = sound_broadcast().subscribe();
    auto encoder = make_opus_encoder(48000, 2);
    ASSERT_TRUE(encoder);
    const auto samples = sine(480 * 20, 2, 48000, 0.25f);
    // The 9600 stereo frames are 19200 floats, passed as 20 buffers of 960 floats. Each buffer is
    // 480 frames, or 10 ms, half of what a packet needs.
    for (std::size_t b = 0; b < 20; ++b) {
        encode_sound_frames(**encoder, std::span(samples).subspan(b * 960, 960));
        EXPECT_EQ(drain_packets(rx).size(), b % 2);  // one packet after every second 480-frame buffer
    }
    // The same signal in a single call: 9600 frames fill ten packets at once. The loop above used
    // up sequence numbers 1 to 10, so these carry 11 to 20.
    encode_sound_frames(**encoder, samples);
    const auto packets = drain_packets(rx);
    ASSERT_EQ(packets.size(), 10u);
    for (std::size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i]->seq, 11 + i);
        EXPECT_LE(packets[i]->opus.size(), kMaxOpusPacket);
        EXPECT_EQ(packets[i]->pcm.size(), kPcmPacketBytes);
    }
    const auto decoded = decode(packets);
    ASSERT_EQ(decoded.size(), 10u * 1920);
    // After the encoder's start-up the level matches the input's (0.25 / sqrt 2).
    EXPECT_NEAR(rms(std::span(decoded).subspan(1920 * 2)), 0.25 / std::sqrt(2.0), 0.02);
}

// The blocks share one receiver. Each drains what its own encoder published, so the next block
// counts from an empty queue.
TEST(OpusPackets, ResamplingMonoAndExtraChannels) {
    auto rx = sound_broadcast().subscribe();
    {
        // 44.1 kHz: 441 frames per 20 ms; buffer boundaries lose and repeat nothing.
        auto encoder = make_opus_encoder(44100, 2);
        ASSERT_TRUE(encoder);
        const auto samples = sine(44100, 2, 44100, 0.25f);
        // 333 frames fit neither the packet length nor the second: 132 buffers cover 43956 frames
        // and the last one brings the remaining 144. The resampler therefore has to carry its
        // position across uneven boundaries.
        for (std::size_t off = 0; off < samples.size(); off += 2 * 333) {
            const std::size_t n = std::min<std::size_t>(2 * 333, samples.size() - off);
            encode_sound_frames(**encoder, std::span(samples).subspan(off, n));
        }
        const auto packets = drain_packets(rx);
        EXPECT_EQ(packets.size(), 49u);  // 1 s minus the pair kept back for the next buffer
        EXPECT_NEAR(rms_from(decode(packets), 3840), 0.25 / std::sqrt(2.0), 0.02);
    }
    {
        auto encoder = make_opus_encoder(48000, 1);
        ASSERT_TRUE(encoder);
        encode_sound_frames(**encoder, sine(960, 1, 48000, 0.5f));
        const auto packets = drain_packets(rx);
        ASSERT_EQ(packets.size(), 1u);
        // The PCM copy has one stereo pair for two input frames, so 960 mono frames give 480
        // pairs, each with equal left and right.
        for (std::size_t i = 0; i < 480; ++i) EXPECT_EQ(pcm_at(*packets[0], 2 * i), pcm_at(*packets[0], 2 * i + 1));
    }
    {
        // Six channels: only the first two are heard.
        auto encoder = make_opus_encoder(48000, 6);
        ASSERT_TRUE(encoder);
        // The four unused channels are much louder than the first two, so mixing them in would
        // shift the PCM values.
        std::vector<float> six(960 * 6, 0.9f);
        for (std::size_t n = 0; n < 960; ++n) {
            six[n * 6] = 0.25f;
            six[n * 6 + 1] = -0.5f;
        }
        encode_sound_frames(**encoder, six);
        const auto packets = drain_packets(rx);
        ASSERT_EQ(packets.size(), 1u);
        // Truncation is towards zero: 8191.75 becomes 8191 here and -16383.5 becomes -16383 below.
        EXPECT_EQ(pcm_at(*packets[0], 0), static_cast<std::int16_t>(0.25f * 32767.0f));
        EXPECT_EQ(pcm_at(*packets[0], 1), static_cast<std::int16_t>(-0.5f * 32767.0f));
    }
    {
        auto encoder = make_opus_encoder(48000, 2);
        ASSERT_TRUE(encoder);
        encode_sound_frames(**encoder, std::vector<float>(1000, 0.5f));  // under one frame: waits
        EXPECT_TRUE(drain_packets(rx).empty());
    }
}

TEST(OpusPackets, SilenceGateAndPcmLimits) {
    auto rx = sound_broadcast().subscribe();
    auto encoder = make_opus_encoder(48000, 2);
    ASSERT_TRUE(encoder);
    std::vector<float> quiet(kFrameFloats, 0.0001f);  // not above the gate
    quiet[7] = std::nanf("");
    // Ten quiet frames are sent and the next five are held back. The NaN does not open the gate
    // either.
    for (int i = 0; i < 15; ++i) encode_sound_frames(**encoder, quiet);
    std::vector<float> loud(kFrameFloats);
    for (std::size_t i = 0; i < loud.size(); i += 2) {
        loud[i] = 1.5f;
        loud[i + 1] = -1.5f;
    }
    encode_sound_frames(**encoder, loud);
    const auto packets = drain_packets(rx);
    ASSERT_EQ(packets.size(), 11u);
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(packets[i]->seq, i + 1);
    // Frames held back still use up their numbers: 11 to 15 are missing and the loud frame is 16.
    EXPECT_EQ(packets[10]->seq, 16u);
    EXPECT_EQ(pcm_at(*packets[10], 0), 32767);
    // Samples are clamped to the range -1 to 1 and then scaled by 32767, so the lowest value here
    // is -32767, not -32768.
    EXPECT_EQ(pcm_at(*packets[10], 1), -32767);
    // quiet[7] is the right sample of input frame 3. Frames 2 and 3 go into PCM frame 1, whose
    // right sample has index 3.
    EXPECT_EQ(pcm_at(*packets[0], 3), 0);  // the pair holding NaN
    EXPECT_EQ(pcm_at(*packets[0], 0), 3);  // 0.0001 * 32767 truncated

    // The tone is never silent for the gate, and stays clean far into a long run.
    for (std::uint64_t p : {0ull, 1ull, 1000000000ull}) {
        const auto frame = tone_frame(p);
        EXPECT_TRUE(std::any_of(frame.begin(), frame.end(), [](float s) { return std::fabs(s) > kSilenceLevel; }));
        EXPECT_NEAR(rms(frame), kToneAmplitude / std::sqrt(2.0), 1e-5);
        // frame[10] is the left sample of frame 5 in packet p. At 440 Hz, 1200 frames hold exactly
        // 11 periods, so n % 1200 keeps the phase while the sine's argument stays small enough to
        // be precise. For p = 1 it is 965, for p = 1000000000 it is 5.
        const std::uint64_t n = 960 * p + 5;
        EXPECT_NEAR(frame[10],
                    kToneAmplitude * std::sin(2 * std::numbers::pi * 440.0 * static_cast<double>(n % 1200) / 48000),
                    1e-6);
    }
}

TEST(SoundCapture, TestToneReachesListenersAndStopsWhenNobodyListens) {
    ComponentLog log{"quorvane_host::audio"};
    ScopedEnv tone("QV_TEST_TONE", "1");
    HostState state(HostStateOptions{.sound_idle_limit = 200ms});
    state.start();
    std::vector<std::shared_ptr<const AudioPacket>> packets;
    {
        // The receiver lives only in this block; leaving it is what makes the feed lose its
        // listener.
        auto rx = start_audio_feed();
        EXPECT_TRUE(sound_capture_running());
        ASSERT_TRUE(wait_until([&] {
            for (auto& p : drain_packets(rx)) packets.push_back(p);
            return packets.size() >= 15;
        }));
    }
    EXPECT_EQ(packets.front()->seq, 1u);
    EXPECT_NEAR(rms_from(decode(packets), 1920 * 3), kToneAmplitude / std::sqrt(2.0), 0.0004);
    // The old capture must have ended before the next feed starts, or the new listener would not
    // see a session that begins at 1.
    ASSERT_TRUE(wait_until([] { return !sound_capture_running(); }));
    EXPECT_EQ(lines_starting(log, "info sound capture stopped (nobody listening)").size(), 1u);

    // The next listener starts a new session from sequence 1.
    {
        auto rx = start_audio_feed();
        std::shared_ptr<const AudioPacket> first;
        ASSERT_TRUE(wait_until([&] {
            auto got = drain_packets(rx);
            if (!got.empty()) first = got.front();
            return first != nullptr;
        }));
        EXPECT_EQ(first->seq, 1u);
    }
    // The thread logs as it ends: let it end before the program's logger goes.
    EXPECT_TRUE(wait_until([] { return !sound_capture_running(); }));
}

TEST(SoundCapture, LoopbackOfANullSinkArrivesAsOpusPackets) {
    ComponentLog log{"quorvane_host::audio"};
    ScopedEnv tone("QV_TEST_TONE", std::nullopt);
    PulseServer server("float32le");
    // The capture ends at the first look once the last receiver has gone.
    HostState state(HostStateOptions{.sound_idle_limit = 0ms});
    state.start();
    auto rx = start_audio_feed();
    ASSERT_TRUE(
        wait_until([&] { return !lines_starting(log, "info sound capture started (48000 Hz, 2 channels)").empty(); }));
    // A 440 Hz tone of amplitude 0.3, played into the sink by an independent client.
    TempDir dir;
    const auto wav = (dir.path() / "tone.wav").string();
    // The file is stereo 32-bit float at 48 kHz, like the sink, so no conversion alters the level
    // before capture.
    ASSERT_EQ(run_program({"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i",
                           "aevalsrc=0.3*sin(2*PI*440*t)|0.3*sin(2*PI*440*t):s=48000:d=1.5", "-c:a", "pcm_f32le", wav})
                  .status,
              0);
    ChildProcess player = ChildProcess::spawn({"paplay", "--device=qv_sink", "--volume=65536", wav});
    std::vector<std::shared_ptr<const AudioPacket>> packets;
    // The gate holds back lasting silence, so 60 packets need the tone itself; its 1.5 s are
    // enough for 75.
    ASSERT_TRUE(wait_until(
        [&] {
            for (auto& p : drain_packets(rx)) packets.push_back(p);
            return packets.size() >= 60;
        },
        20s));
    EXPECT_EQ(player.wait(), 0);
    // The loudest 20 ms of the decoded sound carry the tone's level (0.3 / sqrt 2).
    const auto decoded = decode(packets);
    // A mean over the whole recording would be pulled down by the silence around the tone.
    double loudest = 0;
    for (std::size_t off = 0; off + 1920 <= decoded.size(); off += 1920)
        loudest = std::max(loudest, rms(std::span(decoded).subspan(off, 1920)));
    EXPECT_NEAR(loudest, 0.3 / std::sqrt(2.0), 0.03);
    // The new subscription exists before the old receiver is replaced, so the count does not touch
    // zero here. Moving rx into last then ends the final subscription at the closing brace.
    rx = common::BroadcastReceiver<AudioPacket>(sound_broadcast().subscribe());
    { auto last = std::move(rx); }
    EXPECT_TRUE(wait_until([] { return !sound_capture_running(); }));
}

TEST(SoundCapture, NoServerIsReportedOnce) {
    ComponentLog log{"quorvane_host::audio"};
    std::vector<std::string> status;
    HostState state([&](std::string_view line) { status.emplace_back(line); });
    state.start();
    TempDir dir;
    ScopedEnv tone("QV_TEST_TONE", std::nullopt);
    // The path lies in a fresh, empty folder, so no socket answers there.
    ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "none").string());
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto rx = start_audio_feed();
        // The capture gives up by itself; rx is still subscribed at this point.
        ASSERT_TRUE(wait_until([] { return !sound_capture_running(); }));
    }
    // Both attempts reach the log, but the status line appears only for the first.
    EXPECT_EQ(lines_starting(log, "warning sound capture unavailable: no sound output device").size(), 2u);
    ASSERT_EQ(status.size(), 1u);
    EXPECT_NE(status[0].find("Viewers can't hear this computer: no sound output device"), std::string::npos);
}

TEST(SoundCapture, UnsupportedDeviceFormatIsNamed) {
    ComponentLog log{"quorvane_host::audio"};
    ScopedEnv tone("QV_TEST_TONE", std::nullopt);
    PulseServer server("s24le");
    {
        auto rx = start_audio_feed();
        ASSERT_TRUE(wait_until([] { return !sound_capture_running(); }));
    }
    // The sink's s24le format appears in the log under the name I24.
    EXPECT_EQ(lines_starting(log, "warning sound capture unavailable: unsupported sound format: I24").size(), 1u);
}

}  // namespace
}  // namespace qv::testing
