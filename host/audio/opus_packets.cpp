/*
 * Turns device samples of any rate and channel count into 48 kHz stereo frames and publishes each
 * as an Opus packet with a PCM companion. make_opus_encoder() builds the state, and
 * encode_sound_frames() is then called with each block of samples; leftovers, the sequence number
 * and the silence count carry over between calls in the encoder object. That state has no lock, so
 * one encoder belongs to one thread at a time.
 */
#include "host/audio/opus_packets.hpp"
#include "host/audio/audio_log.hpp"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace qv::host {

// encoder_ starts as null through its member initializer, so the assignment finds nothing to
// destroy here.
SoundEncoder::SoundEncoder(SoundEncoder&& other) noexcept : out_(other.out_) { *this = std::move(other); }

SoundEncoder& SoundEncoder::operator=(SoundEncoder&& other) noexcept {
    if (this != &other) {
        if (encoder_) {
            opus_encoder_destroy(encoder_);
        }
        out_ = other.out_;
        // Clearing the source leaves one owner, so the codec state is destroyed once. A moved-from
        // encoder may only be destroyed or assigned to; encoding with it would hand libopus a null
        // state.
        encoder_ = std::exchange(other.encoder_, nullptr);
        channels_ = other.channels_;
        resampler_ = std::move(other.resampler_);
        pending_ = std::move(other.pending_);
        output_ = std::move(other.output_);
        sequence_ = other.sequence_;
        silent_frames_ = other.silent_frames_;
    }
    return *this;
}

SoundEncoder::~SoundEncoder() {
    if (encoder_) {
        opus_encoder_destroy(encoder_);
    }
}

void SoundEncoderDelete::operator()(SoundEncoder* e) const { delete e; }

common::Expected<SoundEncoderPtr> make_opus_encoder(std::uint32_t rate, unsigned channels) {
    return make_opus_encoder(rate, channels, sound_broadcast());
}

common::Expected<SoundEncoderPtr> make_opus_encoder(std::uint32_t rate, unsigned channels, SoundSender out) {
    int error = OPUS_OK;
    // Opus is opened for 48 kHz stereo whatever the device delivers; the caller's rate and channel
    // count only steer the conversion in front of it.
    OpusEncoder* raw = opus_encoder_create(kOpusRate, 2, OPUS_APPLICATION_AUDIO, &error);
    if (raw == nullptr || error != OPUS_OK) {
        if (raw) {
            opus_encoder_destroy(raw);
        }
        return common::Error("cannot open the Opus encoder",
                             common::Error(std::string("opus_encoder_create: ") + opus_strerror(error)));
    }
    const int set = opus_encoder_ctl(raw, OPUS_SET_BITRATE(static_cast<opus_int32>(kOpusBitrate)));
    if (set != OPUS_OK) {
        // No SoundEncoder owns the raw state yet, so the error paths up to here must free it
        // themselves.
        opus_encoder_destroy(raw);
        return common::Error(std::string("OPUS_SET_BITRATE(96000): ") + opus_strerror(set));
    }
    SoundEncoderPtr made(new SoundEncoder(std::move(out)));
    made->encoder_ = raw;
    // encode_sound_frames() divides by this count, so it must not be 0.
    made->channels_ = channels == 0 ? 1 : channels;
    // The ratio is the device rate over 48000: 44100 Hz gives 0.91875. At 48000 Hz samples skip
    // the resampler.
    if (rate != kOpusRate) made->resampler_.emplace(static_cast<double>(rate) / 48000.0);
    made->pending_.reserve(2 * kFrameFloats);
    // Resized and not just reserved, because its size is the limit passed to libopus. At 96000
    // bits per second a 20 ms packet averages about 240 bytes, far below 4000.
    made->output_.resize(kMaxOpusPacket);
    return made;
}

// Averages two neighbouring stereo samples per channel, turning 1920 floats into 480 pairs of 16
// bits. NaN becomes 0, and values beyond full scale are clamped, so -1.5 gives -32767.
common::Bytes pcm_companion(std::span<const float> frame) {
    common::Bytes pcm;
    pcm.reserve(kPcmPacketBytes);
    for (std::size_t i = 0; i + 3 < frame.size(); i += 4) {
        for (std::size_t ch = 0; ch < 2; ++ch) {
            float v = (frame[i + ch] + frame[i + 2 + ch]) * 0.5f;
            std::int16_t s = 0;
            if (!std::isnan(v)) {
                v = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
                s = static_cast<std::int16_t>(v);  // within range after the clamp; truncates toward zero
            }
            const auto u = static_cast<std::uint16_t>(s);
            pcm.push_back(static_cast<std::uint8_t>(u & 0xFF));
            pcm.push_back(static_cast<std::uint8_t>(u >> 8));
        }
    }
    return pcm;
}

void encode_sound_frames(SoundEncoder& enc, std::span<const float> samples) {
    // Samples that don't fill a whole device frame are ignored: 7 samples of a stereo device count
    // as 3 frames. Mono is copied to both sides, and of more than two channels only the first two
    // are used.
    const std::size_t frames = samples.size() / enc.channels_;
    auto left_at = [&](std::size_t f) { return samples[f * enc.channels_]; };
    auto right_at = [&](std::size_t f) {
        return enc.channels_ >= 2 ? samples[f * enc.channels_ + 1] : samples[f * enc.channels_];
    };
    if (!enc.resampler_) {
        for (std::size_t f = 0; f < frames; ++f) {
            enc.pending_.push_back(left_at(f));
            enc.pending_.push_back(right_at(f));
        }
    } else {
        for (std::size_t f = 0; f < frames; ++f) enc.resampler_->push(left_at(f), right_at(f));
        enc.resampler_->produce(enc.pending_);
    }

    std::size_t taken = 0;
    while (enc.pending_.size() - taken >= kFrameFloats) {
        const std::span<const float> frame(enc.pending_.data() + taken, kFrameFloats);
        // Both counters advance before anything can skip the frame. The continue statements below
        // therefore can't repeat it, and a silent or failed frame shows up as a gap in the
        // sequence.
        taken += kFrameFloats;
        ++enc.sequence_;
        const bool silent =
            std::none_of(frame.begin(), frame.end(), [](float s) { return std::fabs(s) > kSilenceLevel; });
        if (!silent) {
            enc.silent_frames_ = 0;
        } else {
            if (enc.silent_frames_ < std::numeric_limits<std::uint32_t>::max()) {
                ++enc.silent_frames_;
            }
            // The first 10 silent frames in a row are still encoded; later ones reach neither
            // libopus nor the receivers until a louder frame resets the count.
            if (enc.silent_frames_ > kSilentFramesSent) {
                continue;
            }
        }
        const opus_int32 written =
            opus_encode_float(enc.encoder_, frame.data(), static_cast<int>(kFrameSamplesPerChannel), enc.output_.data(),
                              static_cast<opus_int32>(enc.output_.size()));
        if (written < 0) {
            audio_log()->debug("opus encode: opus_encode_float: {}", opus_strerror(written));
            continue;
        }
        auto packet = std::make_shared<AudioPacket>();
        packet->seq = enc.sequence_;
        packet->opus.assign(enc.output_.begin(), enc.output_.begin() + written);
        packet->pcm = pcm_companion(frame);
        enc.out_.send(std::move(packet));
    }
    // Removed in one go after the loop, since each frame is a view into this buffer. Fewer than
    // 1920 floats stay for the next call.
    enc.pending_.erase(enc.pending_.begin(), enc.pending_.begin() + static_cast<std::ptrdiff_t>(taken));
}

}  // namespace qv::host
