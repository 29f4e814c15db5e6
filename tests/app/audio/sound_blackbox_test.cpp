// The viewer's sound against the real quorvane_host (private HOME, test picture and tone) on 127.0.0.1: played
// into a private sound server's null sink and recorded from its monitor with parec; and without a sound server.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>

#include "app/net/connection.hpp"
#include "host/audio/sound_capture.hpp"
#include "tests/support/blackbox_support.hpp"
#include "tests/support/component_log.hpp"
#include "tests/support/no_relay.hpp"
#include "tests/support/pulse_server.hpp"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;
using app::ViewerState;
using Clock = std::chrono::steady_clock;

constexpr const char* kSoundHostPassword = "correct horse battery";
constexpr std::size_t kRate = 48000;

class SoundBlackBox : public ::testing::Test {
protected:
    void SetUp() override { write_no_relay_config(home_.path()); }

    std::unique_ptr<HostProcess> start_host() {
        HostEnv env;
        env.set("QUORVANE_PASS", kSoundHostPassword);
        env.set("QUORVANE_AUTO_ACCEPT", "1");
        auto host = std::make_unique<HostProcess>(home_.path(), native_port_, web_port_,
                                                  HostProcess::Options{{}, std::move(env), false});
        EXPECT_TRUE(host->wait_for_banner()) << host->output() << host->error_output();
        return host;
    }

    std::unique_ptr<app::ViewerSession> connect(app::SoundDeviceOpener sound_device) {
        app::ConnectRequest request;
        request.target = "127.0.0.1:" + std::to_string(native_port_);
        request.password = kSoundHostPassword;
        request.options.session.direct_allowed = [] { return false; };
        request.options.session.sound_device = std::move(sound_device);
        return app::start_connection(std::move(request));
    }

    // A picture taken out of the shared state, with a generous deadline.
    static bool next_picture(app::ViewerSession& s) {
        return wait_until(
            [&] {
                auto state = s.shared->lock();
                if (!state->latest_image) return false;
                state->latest_image.reset();
                return true;
            },
            60s);
    }

    TempDir home_;
    std::uint16_t native_port_ = free_port();
    std::uint16_t web_port_ = free_port();
};

std::vector<float> read_floats(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
    return out;
}

double rms(const std::vector<float>& stereo, std::size_t from_frame, std::size_t frames) {
    double sum = 0;
    for (std::size_t f = from_frame; f < from_frame + frames; ++f) sum += double(stereo[2 * f]) * stereo[2 * f];
    return std::sqrt(sum / static_cast<double>(frames));
}

// The strength of `frequency` in the left channel (Goertzel).
double strength(const std::vector<float>& stereo, std::size_t from_frame, std::size_t frames, double frequency) {
    const double w = 2 * std::numbers::pi * frequency / kRate;
    double s1 = 0, s2 = 0;
    for (std::size_t f = from_frame; f < from_frame + frames; ++f) {
        const double s = stereo[2 * f] + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = s;
    }
    return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

TEST_F(SoundBlackBox, TheHostsToneIsPlayedOnTheDefaultOutputAfterThePrebuffer) {
    PulseServer server;
    // The sound server's HOME is its own; the host and the viewer keep the test's.
    ScopedEnv home("HOME", home_.path().string());
    auto host = start_host();

    const auto recording = home_.path() / "monitor.f32";
    SpawnOptions options;
    options.stderr_path = (home_.path() / "parec-stderr.txt").string();
    ChildProcess parec = ChildProcess::spawn({"parec", "--device=qv_sink.monitor", "--format=float32le", "--rate=48000",
                                              "--channels=2", "--latency-msec=10", "--raw", recording.string()},
                                             options);
    auto recorded_bytes = [&] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(recording, ec);
        return ec ? std::uintmax_t{0} : size;
    };
    ASSERT_TRUE(wait_until([&] { return recorded_bytes() > 0 || !parec.running(); }, 30s))
        << read_file(home_.path() / "parec-stderr.txt");
    // Where the recording's first frame lies in time; data still buffered makes this later, never earlier.
    const Clock::time_point seen = Clock::now();
    const Clock::time_point recording_start =
        seen - std::chrono::microseconds(recorded_bytes() / 8 * 1'000'000 / kRate);

    std::mutex mutex;
    std::optional<Clock::time_point> first_packet;
    auto session = connect([&] {
        {
            // The device is opened on the session's first sound packet.
            std::lock_guard lock(mutex);
            first_packet = Clock::now();
        }
        return platform::default_sound_output();
    });
    ASSERT_TRUE(next_picture(*session)) << session->shared->get().status_text;

    // The recording is read in 20 ms blocks from 200 ms after the onset (clear of the decoder's start). A
    // loaded machine may delay packets past the prebuffer, and the gaps that leaves are silent: the test waits
    // for a second of sound in all and for a stretch of 100 ms without a gap.
    const double tone_rms = host::kToneAmplitude / std::numbers::sqrt2;
    constexpr std::size_t block = 960;
    std::vector<float> samples;
    std::optional<std::size_t> onset;
    std::vector<double> loud;               // levels of the blocks that hold sound
    std::vector<std::size_t> loud_starts;  // and their first frames
    std::size_t longest = 0;
    std::string blocks;  // every block's level in % of the tone, for a failure message
    auto analyse = [&] {
        samples = read_floats(recording);
        onset.reset();
        loud.clear();
        loud_starts.clear();
        blocks.clear();
        longest = 0;
        for (std::size_t f = 0; f + block <= samples.size() / 2; f += block / 2) {
            if (rms(samples, f, block / 2) > tone_rms / 2) {
                onset = f;
                break;
            }
        }
        if (!onset) return false;
        std::size_t run = 0;
        for (std::size_t f = *onset + 10 * block; f + block <= samples.size() / 2; f += block) {
            const double level = rms(samples, f, block);
            blocks += std::to_string(static_cast<int>(level / tone_rms * 100)) + " ";
            if (level <= tone_rms / 2) {
                run = 0;
                continue;
            }
            loud.push_back(level);
            loud_starts.push_back(f);
            longest = std::max(longest, ++run);
        }
        return loud.size() >= 50 && longest >= 5;
    };
    ASSERT_TRUE(wait_until(analyse, 90s))
        << "not enough sound recorded; " << samples.size() / 2 << " frames\n"
        << "20 ms blocks, in % of the tone: " << blocks << "\n"
        << read_file(home_.path() / "parec-stderr.txt") << host->error_output() << "sound server:\n"
        << server.log();
    EXPECT_FALSE(session->shared->get().finished) << session->shared->get().status_text;
    app::end_viewer_session(*session);
    session.reset();
    parec.stop();

    // The median block's level: the blocks at the edges of a gap are partly silent.
    std::sort(loud.begin(), loud.end());
    EXPECT_NEAR(loud[loud.size() / 2], tone_rms, tone_rms * 0.1) << "20 ms blocks, in % of the tone: " << blocks;

    // The strongest frequency, block by block, summed over every block that holds sound. A block's spectrum
    // peaks at the tone's frequency whatever its phase, so a gap shorter than a block (a loaded machine's
    // late packet) blurs the peak but does not move it, as it can in a stretch analysed as one.
    double best = 0, best_frequency = 0;
    for (double f = 300; f <= 600; f += 10) {
        double s = 0;
        for (const std::size_t start : loud_starts) s += strength(samples, start, block, f);
        if (s > best) {
            best = s;
            best_frequency = f;
        }
    }
    EXPECT_EQ(best_frequency, 440.0);

    std::lock_guard lock(mutex);
    ASSERT_TRUE(first_packet);
    const auto onset_time = recording_start + std::chrono::microseconds(*onset * 1'000'000 / kRate);
    EXPECT_GE(onset_time - *first_packet, 60ms)
        << std::chrono::duration<double, std::milli>(onset_time - *first_packet).count() << " ms";
}

TEST_F(SoundBlackBox, WithoutASoundServerTheSessionGoesOnWithoutSound) {
    ScopedEnv server("PULSE_SERVER", "unix:" + (home_.path() / "no-sound-server").string());
    ScopedEnv home("HOME", home_.path().string());
    ComponentLog log("quorvane::audio");
    auto host = start_host();
    auto session = connect(platform::default_sound_output);
    ASSERT_TRUE(wait_until(
        [&] {
            const auto lines = log.lines();
            return std::count(lines.begin(), lines.end(), "warning no sound output: no sound output device") == 1;
        },
        60s))
        << ::testing::PrintToString(log.lines()) << session->shared->get().status_text;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_picture(*session)) << i << ": " << session->shared->get().status_text;
    EXPECT_FALSE(session->shared->get().finished);
    app::end_viewer_session(*session);
}

}  // namespace
}  // namespace qv::testing
