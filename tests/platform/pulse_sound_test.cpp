/*
 * Plays a 440 Hz tone into a PulseAudio sink and measures what loopback capture hands back. The
 * tone enters the sink through pacat or a playback callback, returns through the capture callback
 * into a Collector, and the test thread polls loud_rms until half a second of it has arrived.
 * Capture is started before the tone in both cases. The remaining tests cover a refused sample
 * format, a lookup with no server, and when streams let their callbacks go.
 */
#include <gtest/gtest.h>

#include "platform/sound.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/test_process.hpp"

#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <numbers>
#include <vector>

namespace qv::testing {

using namespace qv::platform;
namespace {

using namespace std::chrono_literals;

constexpr double kToneAmplitude = 9000.0;  // of 32768
// A sine's RMS is its peak divided by the square root of 2: 9000 / 32768 = 0.2747, which gives
// about 0.194.
constexpr double kExpectedRms = kToneAmplitude / 32768.0 / std::numbers::sqrt2;

// Collects what a capture stream delivers, as floats in -1..1, and what it reports.
struct Collector {
    // Held by add and loud_rms, and by a test that touches the other fields itself, since buffers
    // arrive while the test thread is polling.
    std::mutex mutex;
    std::condition_variable changed;
    // Interleaved samples since the start of capture; nothing is dropped, so loud_rms sees the
    // same block boundaries on each call.
    std::vector<float> samples;
    std::optional<SampleBuffer> last_kind;
    std::vector<std::string> errors;

    void add(const SampleBuffer& buffer) {
        std::lock_guard lock(mutex);
        std::visit(
            [&](auto span) {
                using T = typename decltype(span)::value_type;
                for (T v : span) {
                    if constexpr (std::is_same_v<T, float>) {
                        samples.push_back(v);
                    } else {
                        // Dividing by the magnitude of the minimum maps -32768 to -1 and 9000 to
                        // 0.2747 for 16-bit samples. The minimum becomes a double before it is
                        // negated, because its positive counterpart does not fit in T.
                        samples.push_back(
                            static_cast<float>(static_cast<double>(v) / -double(std::numeric_limits<T>::min())));
                    }
                }
            },
            buffer);
        last_kind = buffer;
        changed.notify_all();
    }

    // RMS of the loud part: the 20 ms blocks (of stereo 48 kHz) that hold sound; none until there are `blocks`.
    std::optional<double> loud_rms(std::size_t blocks) {
        std::lock_guard lock(mutex);
        constexpr std::size_t block = 1920;
        double sum = 0;
        std::size_t count = 0;
        for (std::size_t start = 0; start + block <= samples.size(); start += block) {
            double block_sum = 0;
            for (std::size_t i = start; i < start + block; ++i) block_sum += double(samples[i]) * samples[i];
            // Only blocks in the middle of the tone: its first and last block are partly silent.
            if (std::sqrt(block_sum / block) > kExpectedRms * 0.9) {
                // A block partly filled with tone passes if the tone covers more than about 81% of
                // it (0.9 squared); a half-filled one has an RMS near 0.137 against the limit of
                // 0.175.
                sum += block_sum;
                count += block;
            }
        }
        // The count is in samples: 25 blocks need 48,000 of them, half a second, not necessarily
        // in a row. A tone over 10% too quiet adds nothing, so the waiting test times out instead
        // of reporting a wrong level.
        if (count < blocks * block) return std::nullopt;
        return std::sqrt(sum / count);
    }
};

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Two seconds of a 440 Hz sine, 16-bit little-endian stereo at 48 kHz.
std::string write_tone(const std::filesystem::path& path) {
    std::ofstream out(path, std::ios::binary);
    for (int n = 0; n < 96'000; ++n) {
        auto v =
            static_cast<std::int16_t>(std::lround(kToneAmplitude * std::sin(2 * std::numbers::pi * 440 * n / 48000.0)));
        // Both channels get the same value, so the RMS over interleaved samples equals that of one
        // channel. The two bytes go out in the machine's own order, which matches s16le on a
        // little-endian machine.
        for (int channel = 0; channel < 2; ++channel) out.write(reinterpret_cast<const char*>(&v), 2);
    }
    return path.string();
}

struct FormatCase {
    const char* sink_format;  // as the sound server names it
    SampleFormat format;
    friend void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.sink_format; }
};

class PulseCapture : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PulseCapture, ToneIntoTheSinkComesOutOfTheLoopbackAtItsLevel) {
    PulseServer server(GetParam().sink_format);
    auto device = default_sound_output();
    ASSERT_TRUE(device) << device.error().full_text();
    auto format = (*device)->default_format();
    ASSERT_TRUE(format) << format.error().full_text();
    // loud_rms has 48 kHz stereo built into its block size, so its result depends on these two
    // values.
    EXPECT_EQ(format->rate, 48000u);
    EXPECT_EQ(format->channels, 2u);
    EXPECT_EQ(format->sample_format, GetParam().format);

    // Declared before the stream so that it outlives the callbacks that refer to it.
    Collector collector;
    auto stream = (*device)->build_loopback_capture(
        *format, [&](const SampleBuffer& buffer) { collector.add(buffer); },
        [&](const std::string& error) {
            std::lock_guard lock(collector.mutex);
            collector.errors.push_back(error);
        });
    ASSERT_TRUE(stream) << stream.error().full_text();
    ASSERT_TRUE((*stream)->start());

    TempDir dir;
    std::string tone = write_tone(dir.path() / "tone.raw");
    SpawnOptions options;
    options.stderr_path = (dir.path() / "pacat-stderr.txt").string();
    // The tone is s16le whatever the sink's format, so for the other two cases the server converts
    // it on the way in.
    ChildProcess player = ChildProcess::spawn(
        {"pacat", "--playback", "--device=qv_sink", "--format=s16le", "--rate=48000", "--channels=2", tone}, options);
    std::optional<double> rms;
    ASSERT_TRUE(wait_until([&] { return (rms = collector.loud_rms(25)).has_value(); }, 60s))
        << "no half second of tone was captured\npacat: " << read_text(dir.path() / "pacat-stderr.txt")
        << "\nsound server:\n"
        << server.log();
    EXPECT_NEAR(*rms, kExpectedRms, kExpectedRms * 0.03);

    // The stream is still running, so the collector can change until this lock is held. Being
    // declared later than the stream, the lock is released before the stream is destroyed.
    std::lock_guard lock(collector.mutex);
    ASSERT_TRUE(collector.last_kind);
    // Position of the expected type among SampleBuffer's alternatives; the buffers must really
    // hold the type that default_format reported.
    std::size_t kind = format->sample_format == SampleFormat::F32   ? 0
                       : format->sample_format == SampleFormat::I32 ? 1
                                                                    : 2;
    EXPECT_EQ(collector.last_kind->index(), kind);
    EXPECT_TRUE(collector.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(SinkFormats, PulseCapture,
                         ::testing::Values(FormatCase{"s16le", SampleFormat::I16},
                                           FormatCase{"s32le", SampleFormat::I32},
                                           FormatCase{"float32le", SampleFormat::F32}),
                         [](const auto& info) { return std::string(sample_format_name(info.param.format)); });

// A sine written through the playback stream's callback, in the sink's own format, reaches the sink: its
// loopback records it at the level it was written.
class PulsePlayback : public ::testing::TestWithParam<FormatCase> {};

TEST_P(PulsePlayback, ToneWrittenByTheCallbackIsPlayedAtItsLevel) {
    PulseServer server(GetParam().sink_format);
    auto device = default_sound_output();
    ASSERT_TRUE(device) << device.error().full_text();
    auto format = (*device)->default_format();
    ASSERT_TRUE(format) << format.error().full_text();
    // Stops here on a mismatch, because the playback callback fills just float and 16-bit buffers.
    ASSERT_EQ(format->sample_format, GetParam().format);

    Collector collector;
    auto capture = (*device)->build_loopback_capture(
        *format, [&](const SampleBuffer& buffer) { collector.add(buffer); }, [](const std::string&) {});
    ASSERT_TRUE(capture) << capture.error().full_text();
    ASSERT_TRUE((*capture)->start());

    // Frames written so far. It carries over between callbacks so the sine continues without a
    // phase jump.
    std::size_t frame = 0;
    const std::size_t channels = format->channels;
    auto value = [&](std::size_t n) {
        return kToneAmplitude / 32768.0 * std::sin(2 * std::numbers::pi * 440 * n / 48000.0);
    };
    std::mutex mutex;
    std::vector<std::string> errors;
    auto playback = (*device)->build_playback(
        *format,
        [&](const PlaybackBuffer& buffer) {
            if (auto* floats = std::get_if<std::span<float>>(&buffer)) {
                // Integer division gives the samples of one frame the same value: with 2 channels,
                // i = 0 and 1 use frame, 2 and 3 use frame + 1.
                for (std::size_t i = 0; i < floats->size(); ++i) {
                    (*floats)[i] = static_cast<float>(value(frame + i / channels));
                }
                frame += floats->size() / channels;
            } else {
                auto ints = std::get<std::span<std::int16_t>>(buffer);
                for (std::size_t i = 0; i < ints.size(); ++i) {
                    ints[i] = static_cast<std::int16_t>(std::lround(value(frame + i / channels) * 32768.0));
                }
                frame += ints.size() / channels;
            }
        },
        [&](const std::string& error) {
            std::lock_guard lock(mutex);
            errors.push_back(error);
        });
    ASSERT_TRUE(playback) << playback.error().full_text();
    ASSERT_TRUE((*playback)->start());
    std::optional<double> rms;
    ASSERT_TRUE(wait_until([&] { return (rms = collector.loud_rms(25)).has_value(); }, 60s))
        << "no half second of the played tone was captured\n"
        << server.log();
    EXPECT_NEAR(*rms, kExpectedRms, kExpectedRms * 0.03);
    // Playback ends before errors is examined, and while the frame counter and mutex used by its
    // callbacks still exist.
    playback->reset();
    std::lock_guard lock(mutex);
    EXPECT_TRUE(errors.empty());
}

INSTANTIATE_TEST_SUITE_P(SinkFormats, PulsePlayback,
                         ::testing::Values(FormatCase{"s16le", SampleFormat::I16},
                                           FormatCase{"float32le", SampleFormat::F32}),
                         [](const auto& info) { return std::string(sample_format_name(info.param.format)); });

TEST(PulseSound, OtherFormatsAreNamedAndNotCaptured) {
    PulseServer server("s24le");
    auto device = default_sound_output();
    ASSERT_TRUE(device) << device.error().full_text();
    auto format = (*device)->default_format();
    ASSERT_TRUE(format);
    EXPECT_EQ(format->sample_format, SampleFormat::I24);
    EXPECT_EQ(sample_format_name(format->sample_format), "I24");
    auto stream = (*device)->build_loopback_capture(
        *format, [](const SampleBuffer&) {}, [](const std::string&) {});
    // The refusal comes when the stream is built, so a caller learns of it before starting
    // anything.
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().text(), "cannot capture sound as I24");
    auto playback = (*device)->build_playback(
        *format, [](const PlaybackBuffer&) {}, [](const std::string&) {});
    ASSERT_FALSE(playback);
    EXPECT_EQ(playback.error().text(), "cannot play sound as I24");
}

TEST(PulseSound, NoServerMeansNoDevice) {
    TempDir dir;
    // A fresh home directory keeps the user's own PulseAudio settings out, and the server address
    // names a socket that nobody listens on.
    ScopedEnv home("HOME", dir.path().string());
    ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "nobody-here").string());
    auto device = default_sound_output();
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().full_text(), "no sound output device");
}

TEST(PulseSound, ServerGoingAwayReportsAndReleasesTheCallbacks) {
    PulseServer server;
    auto device = default_sound_output();
    ASSERT_TRUE(device) << device.error().full_text();
    auto format = (*device)->default_format();
    ASSERT_TRUE(format);

    // The data callback holds a token; its release shows the callback was let go.
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    std::mutex mutex;
    std::vector<std::string> errors;
    // Moving the token leaves the callback as its owner; a reference kept here would stop watch
    // from expiring.
    auto stream = (*device)->build_loopback_capture(
        *format, [token = std::move(token)](const SampleBuffer&) {},
        [&](const std::string& error) {
            std::lock_guard lock(mutex);
            errors.push_back(error);
        });
    ASSERT_TRUE(stream) << stream.error().full_text();
    ASSERT_TRUE((*stream)->start());

    server.kill_now();
    EXPECT_TRUE(wait_until([&] { return watch.expired(); }, 10s));
    std::lock_guard lock(mutex);
    // Checked as soon as the token is gone, so the error must be reported, once, before the data
    // callback is released.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_FALSE(errors[0].empty());
    // The failure has to come back as the return value: the error callback would need the mutex
    // that this thread still holds.
    EXPECT_FALSE((*stream)->start());
}

TEST(PulseSound, ReleasingTheStreamReleasesTheCallbacks) {
    PulseServer server;
    auto device = default_sound_output();
    ASSERT_TRUE(device) << device.error().full_text();
    auto format = (*device)->default_format();
    ASSERT_TRUE(format);
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    bool error_called = false;
    auto stream = (*device)->build_loopback_capture(
        *format, [token = std::move(token)](const SampleBuffer&) {}, [&](const std::string&) { error_called = true; });
    ASSERT_TRUE(stream);
    ASSERT_TRUE((*stream)->start());
    stream->reset();
    // There is no wait here: destroying the stream must release the callbacks before it returns.
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(error_called);
}

}  // namespace
}  // namespace qv::testing
