/*
 * Drives the sound player through a fake output device, so that each stage can be checked by exact
 * sample values. Opus packets of a known tone go in through play_opus_packet, which decodes them,
 * resamples them when the device's rate is not 48 kHz, and appends them to a ring shared under a
 * mutex. The device side is then played by hand: a fill call pulls from that ring and returns what
 * the hardware would have received. Tests either compare the ring with an independent decode, or
 * write the ring directly and look only at the fill. The last tests cover devices that fail, start
 * late, report errors or are closed.
 */
#include "app/audio/sound_output.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "tests/support/component_log.hpp"
#include "tests/support/fake_sound_output.hpp"
#include "tests/support/test_process.hpp"

namespace qv::testing {
namespace {

using app::SoundPlayer;
using platform::SampleFormat;

// 20 ms Opus packets of a 440 Hz tone, as the host sends them.
std::vector<std::vector<std::uint8_t>> tone_packets(std::size_t count) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error);
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<float> frame(1920);
    std::vector<std::uint8_t> out(4000);
    for (std::size_t p = 0; p < count; ++p) {
        for (std::size_t i = 0; i < 960; ++i) {
            // Time runs on across packets (packet 1 starts at sample 960, t = 0.02 s), so the tone
            // has no phase jump at a packet boundary.
            const double t = static_cast<double>(p * 960 + i) / 48000.0;
            frame[2 * i] = frame[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440.0 * t));
        }
        const int n = opus_encode_float(encoder, frame.data(), 960, out.data(), static_cast<opus_int32>(out.size()));
        packets.emplace_back(out.begin(), out.begin() + n);
    }
    opus_encoder_destroy(encoder);
    return packets;
}

// What a fresh 48 kHz stereo decoder makes of `packets`, one after the other.
std::vector<std::vector<float>> decoded(const std::vector<std::vector<std::uint8_t>>& packets) {
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
    std::vector<std::vector<float>> out;
    // Room for 5760 stereo frames, 120 ms at 48 kHz, the longest sound one Opus packet can hold.
    std::vector<float> buffer(11520);
    for (const auto& packet : packets) {
        const int n =
            opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()), buffer.data(), 5760, 0);
        // opus_decode_float counts frames per channel, hence the factor 2. A negative error code
        // becomes an empty entry, which keeps the result's indexes in step with the packets.
        out.emplace_back(buffer.begin(), buffer.begin() + 2 * std::max(n, 0));
    }
    opus_decoder_destroy(decoder);
    return out;
}

// Returns a copy that is complete before the lock is released, so a test can compare it without
// holding the ring's mutex.
std::vector<float> ring_samples(const SoundPlayer& player) {
    std::lock_guard lock(player.ring()->mutex);
    return {player.ring()->samples.begin(), player.ring()->samples.end()};
}

// Replaces the whole ring, not just its end. With `playing` left false the next fill must find the
// full prebuffer first; passing true skips that wait.
void set_ring(const SoundPlayer& player, const std::vector<float>& samples, bool playing = false) {
    std::lock_guard lock(player.ring()->mutex);
    player.ring()->samples.assign(samples.begin(), samples.end());
    player.ring()->playing = playing;
}

// Samples 1, 2, 3, ... so that order and channel placement show.
std::vector<float> counting(std::size_t n, float from = 1.0f) {
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = from + static_cast<float>(i);
    return out;
}

// The test shares the device record with the opener, so it can still ask about the device after
// the player is gone or was never made. An empty `player` means that starting the output failed.
struct Started {
    std::shared_ptr<FakeSoundRecord> device;
    std::optional<SoundPlayer> player;
};

Started start_with(FakeSoundConfig config) {
    auto record = std::make_shared<FakeSoundRecord>(std::move(config));
    auto player = app::start_sound_output(fake_sound_opener(record));
    return Started{record, std::move(player)};
}

TEST(SoundOutput, At48kHzEveryPacketAddsItsDecodedSamplesUnchanged) {
    auto s = start_with({});
    ASSERT_TRUE(s.player);
    EXPECT_FALSE(s.player->resampler());
    // The cap counts samples, not frames: 48000 / 2 = 24000 samples are 12000 stereo frames, or
    // 250 ms.
    EXPECT_EQ(s.player->max_buffered(), 24000u);
    EXPECT_EQ(s.device->opener_thread, "qv-sound-out");
    ASSERT_TRUE(s.device->built);
    EXPECT_EQ(s.device->built->rate, 48000u);
    EXPECT_EQ(s.device->built->channels, 2);
    EXPECT_TRUE(s.device->is_started());

    const auto packets = tone_packets(3);
    // One decoder takes all packets in order, because Opus carries state from packet to packet;
    // decoding each with a new decoder would give other samples.
    const auto expected = decoded(packets);
    // No fill runs here, so the ring only grows: 3 packets of 1920 samples make 5760, well below
    // the cap.
    std::vector<float> all;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        app::play_opus_packet(*s.player, packets[i]);
        ASSERT_EQ(expected[i].size(), 1920u);
        all.insert(all.end(), expected[i].begin(), expected[i].end());
        EXPECT_EQ(ring_samples(*s.player), all) << "packet " << i;
    }
}

TEST(SoundOutput, At44_1kHzPacketsAreResampledWithThePositionCarried) {
    auto s = start_with({.rate = 44100});
    ASSERT_TRUE(s.player);
    ASSERT_TRUE(s.player->resampler());
    EXPECT_DOUBLE_EQ(s.player->resampler()->step(), 48000.0 / 44100.0);
    EXPECT_EQ(s.player->max_buffered(), 22050u);

    const auto packets = tone_packets(50);
    const auto sound = decoded(packets);
    std::vector<float> whole_input;
    for (const auto& p : sound) whole_input.insert(whole_input.end(), p.begin(), p.end());
    // The reference resamples the whole sound in one call. Output that matches it shows that the
    // player neither loses nor repeats input at packet boundaries.
    common::StereoResampler reference(48000.0 / 44100.0);
    std::vector<float> expected;
    reference.process(whole_input, expected);

    std::vector<float> played;
    for (const auto& packet : packets) {
        app::play_opus_packet(*s.player, packet);
        // Taken out after each packet, so that the cap never trims.
        auto got = ring_samples(*s.player);
        // At about 1764 samples a packet, the 13th would bring the ring to some 22932, past the
        // cap of 22050.
        set_ring(*s.player, {});
        // 960 input frames at a step of 48000 / 44100 give 882 frames, or 1764 samples. A single
        // packet may differ by one frame, depending on the position carried into it.
        EXPECT_NEAR(static_cast<double>(got.size()), 1764.0, 2.0);
        played.insert(played.end(), got.begin(), got.end());
    }
    // The average is held tighter than a single packet: 0.05 frames over 50 packets allows 2.5
    // frames in all, so a steady loss of one frame per packet would fail.
    EXPECT_NEAR(static_cast<double>(played.size()) / 2.0 / 50.0, 882.0, 0.05);
    // Equal but for the rounding of the position carried from packet to packet.
    ASSERT_EQ(played.size(), expected.size());
    for (std::size_t i = 0; i < played.size(); ++i) ASSERT_NEAR(played[i], expected[i], 1e-6) << "sample " << i;
}

TEST(SoundOutput, AnEmptyPacketAddsConcealmentAndACorruptOneChangesNothing) {
    {
        auto s = start_with({});
        ASSERT_TRUE(s.player);
        app::play_opus_packet(*s.player, {});
        EXPECT_EQ(ring_samples(*s.player).size(), 11520u);
        // Two more pass the cap (24000) and are trimmed like any append: 34560 - 22560 leaves 12000.
        app::play_opus_packet(*s.player, {});
        app::play_opus_packet(*s.player, {});
        EXPECT_EQ(ring_samples(*s.player).size(), 12000u);
    }
    {
        auto s = start_with({.rate = 44100});
        ASSERT_TRUE(s.player);
        ComponentLog log("quorvane::audio");
        const auto packets = tone_packets(2);
        app::play_opus_packet(*s.player, packets[0]);
        const auto before = ring_samples(*s.player);
        // Position and pending input are compared exactly afterwards: a refused packet must not
        // reach the resampler, or the next good packet would start from the wrong place.
        const double position = s.player->resampler()->position();
        const std::size_t pending = s.player->resampler()->pending_frames();
        // Code 3 (several frames) with a frame count of 0: libopus refuses it.
        const std::vector<std::uint8_t> corrupt{0x03, 0x00};
        app::play_opus_packet(*s.player, corrupt);
        EXPECT_EQ(ring_samples(*s.player), before);
        EXPECT_EQ(s.player->resampler()->position(), position);
        EXPECT_EQ(s.player->resampler()->pending_frames(), pending);
        EXPECT_EQ(log.count("debug opus decode: opus_decode_float: corrupted stream"), 1u)
            << ::testing::PrintToString(log.lines());
    }
}

// After an append the ring holds at most rate / 2 samples; passing it drops the oldest down to half the cap,
// an even number, so that left and right keep their places.
TEST(SoundOutput, TheCapTrimsTheOldestSamplesInPairs) {
    struct Case {
        std::uint32_t rate;
        std::size_t after_append;  // samples right after the packet's sound is appended
        std::size_t kept;
    };
    // Each rate is tried one frame above its cap and exactly on it; only the first trims. For
    // 44100 the cap is 22050 and its half, 11025, is odd, so 11026 samples stay to keep the pairs
    // whole.
    const Case cases[] = {{48000, 24002, 12000}, {48000, 24000, 24000}, {44100, 22052, 11026}, {44100, 22050, 22050}};
    const auto packets = tone_packets(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.after_append);
        auto s = start_with({.rate = c.rate});
        ASSERT_TRUE(s.player);
        // A fresh decoder, and below a fresh resampler, match the state of a new player, so this
        // is exactly what its first packet appends.
        std::vector<float> produced = decoded(packets)[0];
        if (c.rate != 48000) {
            common::StereoResampler fresh(48000.0 / c.rate);
            std::vector<float> out;
            fresh.process(produced, out);
            produced = out;
        }
        // Fills the ring so that the packet lands on the wanted total, for example 24002 - 1920 =
        // 22082 samples. Values from 10 upwards cannot be confused with the tone, whose amplitude
        // is 0.3.
        std::vector<float> all = counting(c.after_append - produced.size(), 10.0f);
        set_ring(*s.player, all, true);
        app::play_opus_packet(*s.player, packets[0]);
        all.insert(all.end(), produced.begin(), produced.end());
        const auto got = ring_samples(*s.player);
        ASSERT_EQ(got.size(), c.kept);
        // What stays must be the tail of the old samples followed by the packet; dropping from the
        // new end would fail here.
        EXPECT_TRUE(std::equal(got.begin(), got.end(), all.end() - static_cast<std::ptrdiff_t>(c.kept)));
        std::lock_guard lock(s.player->ring()->mutex);
        EXPECT_TRUE(s.player->ring()->playing) << "a trim does not change playing";
    }
}

TEST(SoundOutput, PlaybackWaitsForThePrebufferAndPrimesAgainAfterAnUnderrun) {
    auto s = start_with({.buffer_frames = 1000});
    ASSERT_TRUE(s.player);
    // 5760 samples (60 ms at 48 kHz) are needed; one short stays silent and takes nothing.
    set_ring(*s.player, counting(5758));
    // One fill asks for 1000 frames, so silence is 2000 zeros.
    EXPECT_EQ(s.device->fill_f32(), std::vector<float>(2000, 0.0f));
    EXPECT_EQ(ring_samples(*s.player).size(), 5758u);

    set_ring(*s.player, counting(5760));
    std::vector<float> first = s.device->fill_f32();
    EXPECT_EQ(first, counting(2000));
    EXPECT_EQ(ring_samples(*s.player).size(), 3760u);

    // 1880 frames left: the next fill takes 1000, the one after runs empty after 880 and is silent from there.
    (void)s.device->fill_f32();
    std::vector<float> underrun = s.device->fill_f32();
    // Two fills have taken samples 1 to 4000, so the last 1760 run from 4001 to 5760; the other
    // 240 are zeros.
    std::vector<float> expected = counting(1760, 4001.0f);
    expected.resize(2000, 0.0f);
    EXPECT_EQ(underrun, expected);
    {
        std::lock_guard lock(s.player->ring()->mutex);
        EXPECT_FALSE(s.player->ring()->playing);
    }
    // Priming again: fewer than the prebuffer plays nothing.
    set_ring(*s.player, counting(5000));
    EXPECT_EQ(s.device->fill_f32(), std::vector<float>(2000, 0.0f));
    EXPECT_EQ(ring_samples(*s.player).size(), 5000u);

    // A lone sample at the end is dropped and the rest of that fill is silent.
    set_ring(*s.player, counting(7), true);
    // Marked as playing, the ring is read although it is far below the prebuffer. Five frames want
    // 10 samples: three pairs are played, and the seventh sample has no partner.
    EXPECT_EQ(s.device->fill_f32(5), (std::vector<float>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0}));
    EXPECT_TRUE(ring_samples(*s.player).empty());
}

TEST(SoundOutput, StereoIsSpreadOverTheDevicesChannels) {
    struct Case {
        std::uint16_t channels;
        std::vector<float> first_two_frames;
    };
    // Ring: left 0.2, right 0.4, then left 0.6, right 1.0.
    const Case cases[] = {
        {1, {0.3f, 0.8f}},
        {2, {0.2f, 0.4f, 0.6f, 1.0f}},
        {6, {0.2f, 0.4f, 0, 0, 0, 0, 0.6f, 1.0f, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.channels << " channels");
        auto s = start_with({.channels = c.channels, .buffer_frames = 2});
        ASSERT_TRUE(s.player);
        std::vector<float> ring = {0.2f, 0.4f, 0.6f, 1.0f};
        // Padding up to the prebuffer lets playback start; the fill reads only the first two
        // frames.
        ring.resize(5760, 0.5f);
        set_ring(*s.player, ring);
        const auto got = s.device->fill_f32();
        ASSERT_EQ(got.size(), c.first_two_frames.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.first_two_frames[i]) << i;
    }
}

TEST(SoundOutput, SixteenBitDevicesGetClampedSamplesTruncatedTowardZero) {
    auto s = start_with({.format = SampleFormat::I16, .buffer_frames = 4});
    ASSERT_TRUE(s.player);
    // The scale is 32767 on both sides, so -2.0 is clamped to -32767, not -32768. Truncation shows
    // in 0.5 * 32767 = 16383.5, which gives 16383, and in -0.99999, which gives -32766 where
    // rounding would give -32767.
    std::vector<float> ring = {1.5f, -2.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.00002f, -0.99999f};
    ring.resize(5760, 0.0f);
    set_ring(*s.player, ring);
    EXPECT_EQ(s.device->fill_i16(),
              (std::vector<std::int16_t>{32767, -32767, 16383, -16383, 32767, -32767, 0, -32766}));
}

TEST(SoundOutput, WithoutAUsableDeviceThereIsNoPlayerAndTheReasonIsLogged) {
    // `opened_stream` marks the case that fails only after the stream was built; in the others
    // there is nothing to close.
    struct Case {
        FakeSoundConfig config;
        std::string line;
        bool opened_stream;
    };
    const Case cases[] = {
        {{.no_device = true}, "warning no sound output: no sound output device", false},
        {{.format_error = "the server went away"},
         "warning no sound output: cannot read the output format: the server went away",
         false},
        {{.format = SampleFormat::I24}, "warning no sound output: unsupported output format: I24", false},
        {{.format = SampleFormat::U8}, "warning no sound output: unsupported output format: U8", false},
        {{.build_error = "busy"}, "warning no sound output: cannot open the output: busy", false},
        {{.start_error = "suspended"}, "warning no sound output: cannot start the output: suspended", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ComponentLog log("quorvane::audio");
        auto s = start_with(c.config);
        EXPECT_FALSE(s.player);
        EXPECT_EQ(log.count(c.line), 1u) << ::testing::PrintToString(log.lines());
        // A stream that could not start is closed again.
        EXPECT_EQ(s.device->is_closed(), c.opened_stream);
        EXPECT_FALSE(s.device->is_started());
    }
}

TEST(SoundOutput, ADeviceSlowerThanFiveSecondsGivesNoSoundAndIsClosedOnceOpen) {
    ComponentLog log("quorvane::audio");
    // The opener takes 6.5 s, so the start gives up while the device is still being opened.
    auto s = start_with({.open_delay = std::chrono::milliseconds(6500)});
    EXPECT_FALSE(s.player);
    EXPECT_EQ(log.count("warning no sound output: the device did not start"), 1u)
        << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(wait_until([&] { return s.device->is_closed(); }, std::chrono::seconds(30)));
    // The record still says started after closing: the late device did go through its start before
    // it was closed.
    EXPECT_TRUE(s.device->is_started());
}

TEST(SoundOutput, EndingThePlayerClosesTheDeviceAndDeviceErrorsAreLogged) {
    ComponentLog log("quorvane::audio");
    auto s = start_with({});
    ASSERT_TRUE(s.player);
    s.device->raise_error("device unplugged");
    EXPECT_EQ(log.count("warning sound output error: device unplugged"), 1u) << ::testing::PrintToString(log.lines());
    // An error by itself is logged and leaves the device open; it is the end of the player that
    // closes it.
    EXPECT_FALSE(s.device->is_closed());
    s.player.reset();
    // The output thread looks every 200 ms; the deadline is generous for a loaded machine.
    EXPECT_TRUE(wait_until([&] { return s.device->is_closed(); }, std::chrono::seconds(30)));
    // A closed device yields no samples at all, whereas an open one with too little in the ring
    // yields zeros.
    EXPECT_TRUE(s.device->fill_f32().empty());
}

}  // namespace
}  // namespace qv::testing
