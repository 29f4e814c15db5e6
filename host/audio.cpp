#include "host/audio.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include <opus/opus.h>
#include <spdlog/spdlog.h>

#include "common/error.hpp"
#include "host/status.hpp"

namespace qv::host {
namespace {

constexpr std::size_t kFrameFloats = 1920;  // 960 stereo samples at 48 kHz: 20 ms
constexpr std::uint32_t kSilentFramesSent = 10;

std::atomic<std::int64_t> idle_limit_ms{5000};

std::mutex last_error_mutex;
std::string last_sound_error;

constexpr std::size_t kOpusBytes = 4000;

struct OpusEncoderFree {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

std::string opus_text(const char* call, int code) { return std::string(call) + ": " + opus_strerror(code); }

}  // namespace

// Turns device samples (any rate, any channel count) into 20 ms packets of 48 kHz stereo. Lives for
// one capture session, on "qv-audio" alone.
class SoundEncoder {
public:
    SoundEncoder(std::unique_ptr<OpusEncoder, OpusEncoderFree> opus, std::uint32_t rate, unsigned channels)
        : opus_(std::move(opus)), channels_(channels == 0 ? 1 : channels), resample_(rate != 48000),
          step_(static_cast<double>(rate) / 48000.0) {
        pending_.reserve(2 * kFrameFloats);
    }

    void encode(std::span<const float> samples) {
        const std::size_t frames = samples.size() / channels_;
        for (std::size_t f = 0; f < frames; ++f) {
            const float left = samples[f * channels_];
            const float right = channels_ >= 2 ? samples[f * channels_ + 1] : left;
            if (resample_) {
                input_.emplace_back(left, right);
            } else {
                pending_.push_back(left);
                pending_.push_back(right);
            }
        }
        if (resample_) resample();
        std::size_t used = 0;
        while (pending_.size() - used >= kFrameFloats) {
            publish(std::span<const float>(pending_.data() + used, kFrameFloats));
            used += kFrameFloats;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    }

private:
    void resample() {
        const std::size_t n = input_.size();
        while (static_cast<double>(n) > position_ + 1.0) {
            const auto i = static_cast<std::size_t>(position_);
            const auto w = static_cast<float>(position_ - static_cast<double>(i));
            const auto& [al, ar] = input_[i];
            const auto& [bl, br] = input_[i + 1];
            pending_.push_back(al + (bl - al) * w);
            pending_.push_back(ar + (br - ar) * w);
            position_ += step_;
        }
        const std::size_t c = std::min(n == 0 ? 0 : n - 1, static_cast<std::size_t>(position_));
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(c));
        position_ -= static_cast<double>(c);
    }

    void publish(std::span<const float> frame) {
        ++seq_;
        bool silent = true;
        for (float s : frame) {
            if (std::fabs(s) > 0.0001f) {
                silent = false;
                break;
            }
        }
        if (!silent) {
            silent_frames_ = 0;
        } else {
            if (silent_frames_ != UINT32_MAX) ++silent_frames_;
            if (silent_frames_ > kSilentFramesSent) return;
        }
        const int written = opus_encode_float(opus_.get(), frame.data(), 960, out_.data(), kOpusBytes);
        if (written < 0) {
            spdlog::debug("opus encode: {}", opus_text("opus_encode_float", written));
            return;
        }
        auto packet = std::make_shared<AudioPacket>();
        packet->seq = seq_;
        packet->opus.assign(out_.begin(), out_.begin() + written);
        packet->pcm.reserve(kFrameFloats);
        for (std::size_t i = 0; i + 3 < frame.size(); i += 4) {
            for (std::size_t ch = 0; ch < 2; ++ch) {
                float v = (frame[i + ch] + frame[i + 2 + ch]) * 0.5f;
                std::int16_t q = 0;
                if (!std::isnan(v)) q = static_cast<std::int16_t>(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
                const auto u = static_cast<std::uint16_t>(q);
                packet->pcm.push_back(static_cast<std::uint8_t>(u & 0xFF));
                packet->pcm.push_back(static_cast<std::uint8_t>(u >> 8));
            }
        }
        sound_broadcast().send(std::move(packet));
    }

    std::unique_ptr<OpusEncoder, OpusEncoderFree> opus_;
    std::size_t channels_;
    bool resample_;
    double step_;
    double position_ = 0.0;
    std::vector<std::pair<float, float>> input_;
    std::vector<float> pending_;
    std::array<unsigned char, kOpusBytes> out_{};
    std::uint64_t seq_ = 0;
    std::uint32_t silent_frames_ = 0;
};

void SoundEncoderDelete::operator()(SoundEncoder* e) const { delete e; }

common::Expected<SoundEncoderPtr> make_opus_encoder(std::uint32_t rate, unsigned channels) {
    int error = OPUS_OK;
    std::unique_ptr<OpusEncoder, OpusEncoderFree> opus(
        opus_encoder_create(48000, 2, OPUS_APPLICATION_AUDIO, &error));
    if (!opus || error != OPUS_OK) {
        return common::Error("cannot open the Opus encoder", common::Error(opus_text("opus_encoder_create", error)));
    }
    const int set = opus_encoder_ctl(opus.get(), OPUS_SET_BITRATE(96000));
    if (set != OPUS_OK) return common::Error(opus_text("opus_encoder_ctl(OPUS_SET_BITRATE)", set));
    return SoundEncoderPtr(new SoundEncoder(std::move(opus), rate, channels));
}

void encode_sound_frames(SoundEncoder& encoder, std::span<const float> samples) { encoder.encode(samples); }

namespace {

// Ends the session once the broadcast has had no receiver for the idle limit.
class IdleRule {
public:
    bool should_stop() {
        if (sound_receiver_count() != 0) {
            idle_since_.reset();
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!idle_since_) idle_since_ = now;
        return now - *idle_since_ >= std::chrono::milliseconds(idle_limit_ms.load());
    }

private:
    std::optional<std::chrono::steady_clock::time_point> idle_since_;
};

// A quiet steady 440 Hz tone, for computers without a sound device.
common::Expected<void> run_tone_session() {
    auto encoder = make_opus_encoder(48000, 2);
    if (!encoder) return std::move(encoder).error();
    IdleRule idle;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<float> buffer(kFrameFloats);
    for (std::uint64_t p = 0;; ++p) {
        if (idle.should_stop()) return {};
        for (std::size_t k = 0; k < kFrameFloats / 2; ++k) {
            const float n = static_cast<float>(960 * p + k);
            const float s = 0.002f * std::sin(n * 440.0f * 2.0f * std::numbers::pi_v<float> / 48000.0f);
            buffer[2 * k] = s;
            buffer[2 * k + 1] = s;
        }
        encode_sound_frames(**encoder, buffer);
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(20) * (p + 1));
    }
}

common::Expected<void> run_capture_session() {
    return common::Error("cannot start sound capture", common::Error("loopback capture is not available"));
}

bool test_tone_requested() {
    const char* v = std::getenv("QV_TEST_TONE");
    return v && std::string_view(v) == "1";
}

}  // namespace

const SoundSender& sound_broadcast() {
    // Never destroyed: a detached "qv-audio" may still publish while the process exits.
    static const SoundSender* sender = new SoundSender(sound_channel_capacity);
    return *sender;
}

std::size_t sound_receiver_count() { return sound_broadcast().receiver_count(); }

void run_sound_capture() {
    for (;;) {
        const common::Expected<void> ended = test_tone_requested() ? run_tone_session() : run_capture_session();
        if (ended) {
            spdlog::info("sound capture stopped (nobody listening)");
        } else {
            const std::string text = ended.error().full_text();
            spdlog::warn("sound capture unavailable: {}", text);
            std::lock_guard lock(last_error_mutex);
            if (text != last_sound_error) {
                last_sound_error = text;
                print_status_line("Viewers can't hear this computer: " + text);
            }
        }
        sound_capture_running.store(false);
        if (!ended) return;
        // A receiver that subscribed while this thread was stopping either finds the flag clear and starts
        // its own thread, or is seen here; the exchange lets exactly one of the two carry on.
        if (sound_receiver_count() == 0 || sound_capture_running.exchange(true)) return;
    }
}

void set_sound_idle_limit_for_tests(std::chrono::milliseconds limit) { idle_limit_ms.store(limit.count()); }

}  // namespace qv::host
