/*
 * Runs the sound thread's sessions for a feed: samples come from a test tone or from the default
 * output device's loopback, pass through an encoder and end up in the feed's broadcast. In a
 * device session the device callback only converts samples and queues them, while the sound thread
 * takes them out and encodes them. Each session ends without an error when a stop is requested or
 * the feed has had no receivers for its idle limit. run_sound_capture_sessions() then decides
 * between leaving and starting another session, using the feed's running flag to agree with new
 * subscribers.
 */
#include "host/audio/sound_capture.hpp"

#include "common/bounded_queue.hpp"
#include "common/env.hpp"
#include "common/named_thread.hpp"
#include "host/status/status.hpp"
#include "common/thread_wait.hpp"
#include "platform/sound.hpp"
#include "host/audio/audio_log.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <thread>

namespace qv::host {
namespace {

using Samples = std::vector<float>;
using Clock = std::chrono::steady_clock;

// The tone repeats exactly every 1200 frames at 48 kHz (11 periods of 440 Hz): counting the phase within
// that cycle keeps the float arithmetic exact however long the tone runs.
constexpr std::uint64_t kToneCycle = 1200;

// Ends a session after the idle limit without subscribers.
class IdleRule {
public:
    // Keeps references only, so the feed and the stop token must outlive the session.
    IdleRule(const SoundFeed& feed, const std::stop_token& stop) : feed_(feed), stop_(stop) {}

    // A stop request ends the session at once, without the idle limit. Otherwise the time counts
    // from the first call that finds no receivers, and a receiver seen at any call cancels it.
    bool expired() {
        if (stop_.stop_requested()) return true;
        if (feed_.receiver_count() != 0) {
            idle_ = false;
            return false;
        }
        const auto now = Clock::now();
        if (!idle_) {
            idle_ = true;
            since_ = now;
        }
        return now - since_ >= feed_.idle_limit();
    }

private:
    const SoundFeed& feed_;
    const std::stop_token& stop_;
    bool idle_ = false;  // nobody listening since `since_`
    Clock::time_point since_{};
};

bool tone_requested() { return common::env_flag("QV_TEST_TONE"); }

// The sample formats the capture converts.
bool capture_takes(platform::SampleFormat format) {
    // Keep in step with the device callback below: it converts exactly these three formats and
    // would pass over others without a word.
    return format == platform::SampleFormat::F32 || format == platform::SampleFormat::I32 ||
           format == platform::SampleFormat::I16;
}

// Scales integers to floats between -1 and 1: a 16-bit 16384 times 1/32768 is 0.5. The result of
// the send is ignored, so a block the queue refuses is lost.
template <class S>
void offer_converted(const common::QueueSender<Samples>& sender, std::span<const S> in, float scale) {
    Samples out(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        out[i] = static_cast<float>(in[i]) * scale;
    }
    (void)sender.try_send(std::move(out));
}

}  // namespace

std::vector<float> tone_frame(std::uint64_t packet) {
    std::vector<float> buffer(kFrameFloats);
    for (std::size_t k = 0; k < kFrameSamplesPerChannel; ++k) {
        // Packet 1 starts at 960 and wraps to 0 at k = 240; packet 5 starts at 4800, which is 0
        // again. The wave therefore runs on without a jump between packets.
        const std::uint64_t n = (kFrameSamplesPerChannel * packet + k) % kToneCycle;
        const float phase =
            static_cast<float>(n) * static_cast<float>(kToneFrequency) * (2.0f * std::numbers::pi_v<float>) / 48000.0f;
        const float v = kToneAmplitude * std::sin(phase);
        buffer[2 * k] = v;
        buffer[2 * k + 1] = v;
    }
    return buffer;
}

common::Expected<void> run_tone_session(SoundFeed& feed, const std::stop_token& stop) {
    auto made = make_opus_encoder(48000, 2, feed.broadcast());
    if (!made) {
        return made.error();
    }
    SoundEncoderPtr encoder = std::move(*made);
    const auto t0 = Clock::now();
    IdleRule idle(feed, stop);
    for (std::uint64_t p = 0;; ++p) {
        if (idle.expired()) {
            return {};
        }
        const auto buffer = tone_frame(p);
        encode_sound_frames(*encoder, buffer);
        // Due times are reckoned from the session's start, so a late packet doesn't delay the
        // later ones; a session that has fallen behind skips the sleep until it has caught up.
        const auto due = t0 + std::chrono::milliseconds(20) * (p + 1);
        if (due > Clock::now()) {
            std::this_thread::sleep_until(due);
        }
    }
}

// Makes the same device and format checks as open_loopback_capture() but opens no stream, so a
// capture can still fail after this returned true.
bool sound_capture_available() {
    if (tone_requested()) return true;
    auto device = platform::default_sound_output();
    if (!device) return false;
    auto format = (*device)->default_format();
    return format && capture_takes(format->sample_format);
}

common::Expected<void> open_loopback_capture(SoundFeed& feed, const std::stop_token& stop) {
    auto device = platform::default_sound_output();
    if (!device) {
        return common::Error("no sound output device");
    }
    auto format = (*device)->default_format();
    if (!format) {
        return common::Error("cannot read the sound output format", format.error());
    }
    const platform::SampleFormat sample_format = format->sample_format;
    if (!capture_takes(sample_format)) {
        return common::Error(fmt::format("unsupported sound format: {}", platform::sample_format_name(sample_format)));
    }
    // Carries samples from the device callback to this thread, so encoding and publishing don't
    // run inside the callback.
    auto [sender, receiver] = common::make_bounded_queue<Samples>(kSampleChannelCapacity);
    auto on_data = [sender = std::move(sender)](const platform::SampleBuffer& buffer) {
        if (const auto* f = std::get_if<std::span<const float>>(&buffer)) {
            (void)sender.try_send(Samples(f->begin(), f->end()));
        } else if (const auto* i32 = std::get_if<std::span<const std::int32_t>>(&buffer)) {
            offer_converted(sender, *i32, 1.0f / 2147483648.0f);
        } else if (const auto* i16 = std::get_if<std::span<const std::int16_t>>(&buffer)) {
            offer_converted(sender, *i16, 1.0f / 32768.0f);
        }
    };
    auto on_error = [](const std::string& description) { audio_log()->warn("sound capture error: {}", description); };
    auto stream = (*device)->build_loopback_capture(*format, std::move(on_data), std::move(on_error));
    if (!stream) {
        return stream.error();
    }
    auto started = (*stream)->start();
    if (!started) {
        return common::Error("cannot start sound capture", started.error());
    }
    audio_log()->info("sound capture started ({} Hz, {} channels)", format->rate, format->channels);
    // Made after the stream has started; blocks that arrive meanwhile go to the queue.
    auto made = make_opus_encoder(format->rate, format->channels, feed.broadcast());
    if (!made) {
        return made.error();
    }
    SoundEncoderPtr encoder = std::move(*made);
    IdleRule idle(feed, stop);
    for (;;) {
        // Takes what is queued first and waits only when there is nothing. A wait that ends with
        // something ready goes straight back to receive it.
        auto next = receiver.try_recv();
        if (next.status == common::QueueStatus::Item) {
            encode_sound_frames(*encoder, *next.item);
        } else if (next.status == common::QueueStatus::Closed) {
            // A closed queue ends the session without an error, so the caller starts a new one,
            // looking up the default device afresh, if receivers remain.
            break;
        } else if (common::wait_ready_until(receiver, Clock::now() + kSampleWait)) {
            continue;
        }
        // Reached after each block and after each wait that brought nothing, so the end is noticed
        // both while sound is flowing and while the device delivers no samples.
        if (idle.expired()) {
            break;
        }
    }
    // Released in this order: encoder, stream, sample channel, device.
    encoder.reset();
    stream->reset();
    return {};
}

// Must be entered with feed.running already set, as subscribe_sound() does before it starts the
// thread.
void run_sound_capture_sessions(SoundFeed& feed, std::stop_token stop) {
    for (;;) {
        const auto outcome = tone_requested() ? run_tone_session(feed, stop) : open_loopback_capture(feed, stop);
        if (outcome && stop.stop_requested()) {
            audio_log()->info("sound capture stopped");
        } else if (outcome) {
            audio_log()->info("sound capture stopped (nobody listening)");
        } else {
            const std::string text = outcome.error().full_text();
            audio_log()->warn("sound capture unavailable: {}", text);
            if (feed.note_failure(text)) {
                print_status_line(fmt::format("Viewers can't hear this computer: {}", text));
            }
        }
        // Must come before the receivers are counted. subscribe_sound() works the other way round,
        // subscribing first and then setting the flag, so a new receiver can't be overlooked by
        // both sides.
        feed.running.store(false);
        // After a failure this leaves even with receivers waiting, so a missing device doesn't
        // make the loop spin; the next subscribe_sound() tries again.
        if (!outcome || stop.stop_requested()) {
            return;
        }
        // If the exchange finds the flag already set, a subscriber has claimed the next thread and
        // is joining this one, so this thread must return without touching the flag again.
        // Otherwise this thread has claimed it and runs the next session itself.
        if (feed.receiver_count() == 0 || feed.running.exchange(true)) {
            return;
        }
    }
}

}  // namespace qv::host
