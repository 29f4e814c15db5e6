/*
 * Carries sound from Opus packets to an output device. start_sound_output starts a thread that
 * opens the device and reports once through a shared slot; if a sample rate comes back, a
 * SoundPlayer is built. From then on play_opus_packet fills the SoundRing and the device callback
 * empties it, both under the ring's mutex. Destroying the player sets the shared stop flag, which
 * the thread polls. The player does not join the thread, so both sides hold the ring and the flag
 * through shared_ptr.
 */
#include "app/audio/sound_output.hpp"

#include "common/logging.hpp"
#include "common/named_thread.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <thread>

namespace qv::app {

namespace {

std::shared_ptr<spdlog::logger> audio_log() { return common::component_logger("quorvane::audio"); }

}  // namespace

// A moved-from sender has no slot and does nothing here. The sender that still holds the slot
// marks it, which wakes a waiter even when no report was sent.
SoundReportSender::~SoundReportSender() {
    if (!slot_) return;
    {
        std::lock_guard lock(slot_->mutex);
        slot_->sender_gone = true;
    }
    slot_->changed.notify_all();
}

void SoundReportSender::send(SoundStartReport report) {
    {
        std::lock_guard lock(slot_->mutex);
        // The first report wins; a later one is discarded.
        if (!slot_->report) slot_->report = std::move(report);
    }
    slot_->changed.notify_all();
}

// decoder_ is an owning raw pointer, so it must be nulled in `other` or both destructors would
// destroy the same decoder. Moving stop_ leaves it null in `other`, whose destructor then cannot
// stop the thread this player has taken over.
SoundPlayer::SoundPlayer(SoundPlayer&& other) noexcept
    : decoder_(std::exchange(other.decoder_, nullptr)),
      decode_buffer_(std::move(other.decode_buffer_)),
      resampled_(std::move(other.resampled_)),
      resampler_(std::move(other.resampler_)),
      max_buffered_(other.max_buffered_),
      ring_(std::move(other.ring_)),
      stop_(std::move(other.stop_)) {}

SoundPlayer& SoundPlayer::operator=(SoundPlayer&& other) noexcept {
    if (this != &other) {
        // The old decoder and output thread must be let go before their handles are overwritten.
        // The self-assignment check keeps this from destroying the decoder about to be kept.
        release();
        decoder_ = std::exchange(other.decoder_, nullptr);
        decode_buffer_ = std::move(other.decode_buffer_);
        resampled_ = std::move(other.resampled_);
        resampler_ = std::move(other.resampler_);
        max_buffered_ = other.max_buffered_;
        ring_ = std::move(other.ring_);
        stop_ = std::move(other.stop_);
    }
    return *this;
}

SoundPlayer::~SoundPlayer() { release(); }

void SoundPlayer::release() {
    // Does not wait for the thread: it sees the flag at its next poll, up to about 200 ms later,
    // and then closes the stream.
    if (stop_) stop_->store(true);
    if (decoder_) opus_decoder_destroy(decoder_);
    decoder_ = nullptr;
}

void fill_from_sound_ring(OutputCallbackState& state, std::span<float> buffer) {
    SoundRing& ring = *state.ring;
    std::lock_guard lock(ring.mutex);
    // Checked once per callback. If the ring runs dry midway, the rest of this buffer stays
    // silent, and sound resumes only in a later callback that finds the whole prebuffer again.
    if (!ring.playing && ring.samples.size() >= state.prebuffer) ring.playing = true;
    const std::size_t channels = state.channels == 0 ? 1 : state.channels;
    for (std::size_t at = 0; at < buffer.size(); at += channels) {
        float left = 0.0f;
        float right = 0.0f;
        if (ring.playing) {
            // Less than one left/right pair counts as empty. Dropping a lone sample keeps the next
            // insert starting on a left sample.
            if (ring.samples.size() < 2) {
                ring.samples.clear();
                ring.playing = false;
            } else {
                left = ring.samples.front();
                ring.samples.pop_front();
                right = ring.samples.front();
                ring.samples.pop_front();
            }
        }
        // The last group may be narrower than `channels`. A width of 1 gets the mean of both
        // sides; with 6 channels the first two get left and right and the other four get zero.
        const std::size_t width = std::min(channels, buffer.size() - at);
        if (width == 1) {
            buffer[at] = (left + right) * 0.5f;
            continue;
        }
        buffer[at] = left;
        buffer[at + 1] = right;
        std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(at + 2),
                  buffer.begin() + static_cast<std::ptrdiff_t>(at + width), 0.0f);
    }
}

void fill_output_f32(OutputCallbackState& state, std::span<float> buffer) { fill_from_sound_ring(state, buffer); }

void fill_output_i16(OutputCallbackState& state, std::span<std::int16_t> buffer) {
    state.scratch.resize(buffer.size());
    fill_from_sound_ring(state, state.scratch);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
        // The clamp keeps the product within -32767..32767; converting a float outside the 16-bit
        // range would be undefined.
        buffer[i] = static_cast<std::int16_t>(std::clamp(state.scratch[i], -1.0f, 1.0f) * 32767.0f);
    }
}

void sound_output_error(const std::string& text) { audio_log()->warn("sound output error: {}", text); }

// Each path sends one report, and the rate goes out only once the stream has started, so a player
// is not built for a device that failed to start.
void run_sound_output(std::shared_ptr<SoundRing> ring, std::shared_ptr<std::atomic<bool>> stop,
                      SoundReportSender report, const SoundDeviceOpener& open) {
    auto device = open();
    if (!device) {
        report.send(std::string("no sound output device"));
        return;
    }
    auto config = (*device)->default_format();
    if (!config) {
        report.send("cannot read the output format: " + config.error().full_text());
        return;
    }
    const std::uint32_t rate = config->rate;
    const platform::SampleFormat format = config->sample_format;
    // Two samples per frame make 60 ms equal to rate * 120 / 1000: at 48000 Hz that is 5760
    // samples, or 2880 frames. The 64-bit product cannot overflow.
    OutputCallbackState state{ring, static_cast<std::uint32_t>(std::uint64_t{rate} * 120 / 1000), config->channels, {}};
    platform::SoundFillCallback fill;
    if (format == platform::SampleFormat::F32) {
        fill = [state = std::move(state)](const platform::PlaybackBuffer& buffer) mutable {
            if (auto* floats = std::get_if<std::span<float>>(&buffer)) fill_output_f32(state, *floats);
        };
    } else if (format == platform::SampleFormat::I16) {
        fill = [state = std::move(state)](const platform::PlaybackBuffer& buffer) mutable {
            if (auto* ints = std::get_if<std::span<std::int16_t>>(&buffer)) fill_output_i16(state, *ints);
        };
    } else {
        report.send("unsupported output format: " + std::string(platform::sample_format_name(format)));
        return;
    }
    auto stream = (*device)->build_playback(*config, std::move(fill), sound_output_error);
    if (!stream) {
        report.send("cannot open the output: " + stream.error().full_text());
        return;
    }
    if (auto started = (*stream)->start(); !started) {
        // Closes the stream before the failure is reported, so it is gone by the time the starter
        // reads the text.
        stream->reset();
        report.send("cannot start the output: " + started.error().full_text());
        return;
    }
    report.send(rate);
    while (!stop->load()) std::this_thread::sleep_for(kSoundStopPoll);
    stream->reset();
}

void sound_output_thread(std::shared_ptr<SoundRing> ring, std::shared_ptr<std::atomic<bool>> stop,
                         SoundReportSender report, const SoundDeviceOpener& open) {
    run_sound_output(std::move(ring), std::move(stop), std::move(report), open);
}

std::optional<SoundPlayer> start_sound_output(const SoundDeviceOpener& open) {
    auto ring = std::make_shared<SoundRing>();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto slot = std::make_shared<SoundReportSlot>();
    // The thread may outlive this call after a timeout, so it gets its own copy of `open` and
    // shares of the ring and flag. The move-only sender sits in a shared_ptr to keep the lambda
    // copyable.
    auto body = [ring, stop, sender = std::make_shared<SoundReportSender>(slot), open]() mutable {
        sound_output_thread(std::move(ring), std::move(stop), std::move(*sender), open);
        sender.reset();
    };
    if (!common::start_named_thread("qv-sound-out", std::move(body))) return std::nullopt;

    std::optional<SoundStartReport> report;
    {
        std::unique_lock lock(slot->mutex);
        // The predicate guards against spurious wake-ups and against a report sent before the wait
        // began.
        slot->changed.wait_for(lock, kSoundDeviceWait, [&] { return slot->report || slot->sender_gone; });
        report = std::move(slot->report);
    }
    if (!report) {
        // The device may still open after the timeout; the flag then makes the thread close it at
        // once.
        stop->store(true);
        audio_log()->warn("no sound output: the device did not start");
        return std::nullopt;
    }
    // After a text report the thread returns by itself, so the stop flag is not needed here.
    if (auto* text = std::get_if<std::string>(&*report)) {
        audio_log()->warn("no sound output: {}", *text);
        return std::nullopt;
    }
    const std::uint32_t rate = std::get<std::uint32_t>(*report);

    int error = OPUS_OK;
    OpusDecoder* decoder = opus_decoder_create(kSoundDecodeRate, 2, &error);
    if (!decoder || error != OPUS_OK) {
        if (decoder) opus_decoder_destroy(decoder);
        // The device is already playing silence at this point and must be told to close.
        stop->store(true);
        return std::nullopt;
    }
    SoundPlayer player;
    player.decoder_ = decoder;
    player.decode_buffer_.assign(kDecodeBufferSamples, 0.0f);
    if (rate != kSoundDecodeRate) {
        // Input frames per output frame: 48000 / 44100 is about 1.088. A rate of 0 counts as 1 to
        // avoid dividing by zero.
        player.resampler_.emplace(static_cast<double>(kSoundDecodeRate) / static_cast<double>(rate == 0 ? 1 : rate));
    }
    // 250 ms of stereo: 24000 samples at 48000 Hz.
    player.max_buffered_ = rate / 2;
    player.ring_ = std::move(ring);
    player.stop_ = std::move(stop);
    return player;
}

// Needs a player that has not been moved from. The decoder and its buffers are used without a lock
// of their own, so calls on one player must not overlap.
void play_opus_packet(SoundPlayer& player, std::span<const std::uint8_t> packet) {
    // The size argument is in frames per channel: 11520 / 2 = 5760, which is 120 ms at 48 kHz, the
    // longest Opus packet.
    const int frames = opus_decode_float(player.decoder_, packet.empty() ? nullptr : packet.data(),
                                         static_cast<opus_int32>(packet.size()), player.decode_buffer_.data(),
                                         static_cast<int>(kDecodeBufferSamples / 2), 0);
    if (frames < 0) {
        audio_log()->debug("opus decode: opus_decode_float: {}", opus_strerror(frames));
        return;
    }
    const std::span<const float> sound(player.decode_buffer_.data(), 2 * static_cast<std::size_t>(frames));
    SoundRing& ring = *player.ring_;
    std::lock_guard lock(ring.mutex);
    if (!player.resampler_) {
        ring.samples.insert(ring.samples.end(), sound.begin(), sound.end());
    } else {
        player.resampled_.clear();
        player.resampler_->process(sound, player.resampled_);
        ring.samples.insert(ring.samples.end(), player.resampled_.begin(), player.resampled_.end());
    }
    if (ring.samples.size() > player.max_buffered_) {
        // Cuts the oldest sound down to half the limit, so trimming does not recur with each
        // packet. With a limit of 24000 and 24960 queued, 12960 go and 12000 stay. Clearing the
        // low bit drops whole pairs; an odd count would swap left and right.
        const std::size_t drop = (ring.samples.size() - player.max_buffered_ / 2) & ~std::size_t{1};
        ring.samples.erase(ring.samples.begin(), ring.samples.begin() + static_cast<std::ptrdiff_t>(drop));
    }
}

}  // namespace qv::app
