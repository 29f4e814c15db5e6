/*
 * Produces the host's sound as 20 ms packets on one process-wide broadcast, for as long as
 * somebody listens. run_sound_capture() is the body of the sound thread and runs one session after
 * another. The tone session feeds samples to a PacketMaker, which cuts, thins out silence,
 * converts and sends, while an IdleRule ends the session when the receivers are gone. The thread
 * must be entered with sound_capture_running already set; it clears the flag itself before it
 * decides whether to leave.
 */
#include "host/audio.hpp"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <optional>
#include <span>
#include <algorithm>
#include <string>
#include <thread>

#include <spdlog/spdlog.h>

#include "common/error.hpp"
#include "host/status.hpp"

namespace qv::host {
namespace {

constexpr std::size_t kFrameFloats = 1920;  // 960 stereo samples at 48 kHz: 20 ms
constexpr std::uint32_t kSilentFramesSent = 10;

// Atomic because the limit can be stored while the sound thread reads it; a running session picks
// up the new value at its next check.
std::atomic<std::int64_t> idle_limit_ms{5000};

std::mutex last_error_mutex;
std::string last_sound_error;

// Cuts 48 kHz stereo samples into 20 ms packets and publishes them. Lives for one capture session.
class PacketMaker {
public:
    PacketMaker() { pending_.reserve(2 * kFrameFloats); }

    // Takes interleaved left and right samples in blocks of any size and keeps the remainder for
    // the next call: 2000 floats give one packet and leave 80 pending.
    void add(const std::vector<float>& samples) {
        pending_.insert(pending_.end(), samples.begin(), samples.end());
        std::size_t used = 0;
        while (pending_.size() - used >= kFrameFloats) {
            publish(std::span<const float>(pending_.data() + used, kFrameFloats));
            used += kFrameFloats;
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    }

private:
    void publish(std::span<const float> frame) {
        // Counted before the silence check, so frames that are not sent still use up a number and
        // receivers see a gap instead of a shifted timeline.
        ++seq_;
        bool silent = true;
        for (float s : frame) {
            // A NaN compares false here and so counts as silence, in line with the zero it becomes
            // below.
            if (std::fabs(s) > 0.0001f) {
                silent = false;
                break;
            }
        }
        if (!silent) {
            silent_frames_ = 0;
        } else {
            // Stops at the maximum, because wrapping to 0 would let silent packets out again. The
            // first 10 silent frames in a row, 200 ms, are sent; the 11th is the first one held
            // back.
            if (silent_frames_ != UINT32_MAX) ++silent_frames_;
            if (silent_frames_ > kSilentFramesSent) return;
        }
        auto packet = std::make_shared<AudioPacket>();
        packet->seq = seq_;
        packet->pcm.reserve(kFrameFloats);
        // Four floats are two stereo samples; averaging them per channel halves the rate to 24
        // kHz. A frame of 1920 floats gives 480 pairs, 1920 bytes, low byte first. Two left
        // samples of 0.5 become 16383 and go out as FF 3F.
        for (std::size_t i = 0; i + 3 < frame.size(); i += 4) {
            for (std::size_t ch = 0; ch < 2; ++ch) {
                float v = (frame[i + ch] + frame[i + 2 + ch]) * 0.5f;
                std::int16_t q = 0;
                if (!std::isnan(v)) {
                    // Clamped first because converting an out-of-range float to an integer is
                    // undefined.
                    v = std::clamp(v, -1.0f, 1.0f);
                    q = static_cast<std::int16_t>(v * 32767.0f);
                }
                const auto u = static_cast<std::uint16_t>(q);
                packet->pcm.push_back(static_cast<std::uint8_t>(u & 0xFF));
                packet->pcm.push_back(static_cast<std::uint8_t>(u >> 8));
            }
        }
        sound_broadcast().send(std::move(packet));
    }

    std::vector<float> pending_;
    std::uint64_t seq_ = 0;
    std::uint32_t silent_frames_ = 0;
};

// Ends the session once the broadcast has had no receiver for the idle limit.
class IdleRule {
public:
    // The idle time runs from the first check that finds no receiver, and any receiver seen at a
    // check starts it over. It is measured only when called, so a session has to call this
    // regularly.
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
    PacketMaker maker;
    IdleRule idle;
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<float> buffer(kFrameFloats);
    for (std::uint64_t p = 0;; ++p) {
        if (idle.should_stop()) return {};
        for (std::size_t k = 0; k < kFrameFloats / 2; ++k) {
            const float n = static_cast<float>(960 * p + k);
            // The amplitude lies above the 0.0001 silence threshold, so the tone's packets are not
            // held back as silence.
            const float s = 0.002f * std::sin(n * 440.0f * 2.0f * std::numbers::pi_v<float> / 48000.0f);
            buffer[2 * k] = s;
            buffer[2 * k + 1] = s;
        }
        maker.add(buffer);
        // Each wake-up is reckoned from the start and not from the last one, so delays don't add
        // up: packet 49 is followed by a wait until 1000 ms.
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
            // The warning is logged each time, but the status line is printed only when the text
            // differs from the last one printed, so repeated attempts don't fill the console.
            if (text != last_sound_error) {
                last_sound_error = text;
                print_status_line("Viewers can't hear this computer: " + text);
            }
        }
        sound_capture_running.store(false);
        // A failed session is not repeated here even if receivers remain, since the same failure
        // could make this loop spin. With the flag clear, a later start is possible.
        if (!ended) return;
        // A receiver that subscribed while this thread was stopping either finds the flag clear and starts
        // its own thread, or is seen here; the exchange lets exactly one of the two carry on.
        if (sound_receiver_count() == 0 || sound_capture_running.exchange(true)) return;
    }
}

void set_sound_idle_limit_for_tests(std::chrono::milliseconds limit) { idle_limit_ms.store(limit.count()); }

}  // namespace qv::host
