// Sound packets: device samples become 48 kHz stereo, cut into 20 ms frames, each encoded once with Opus and
// reduced to 24 kHz 16-bit PCM for browsers, and published to every listening session.
#pragma once

#include "common/broadcast.hpp"
#include "common/error.hpp"
#include "common/hex.hpp"
#include "common/stereo_resampler.hpp"
#include "host/audio/sound_feed.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

struct OpusEncoder;

namespace qv::host {

class SoundEncoder;
struct SoundEncoderDelete {
    void operator()(SoundEncoder* e) const;
};
using SoundEncoderPtr = std::unique_ptr<SoundEncoder, SoundEncoderDelete>;

// An encoder for samples of the given rate and channel count (0 counts as 1) that publishes into `out`
// (without one: the current sound feed's broadcast). Error: "cannot open the Opus encoder" with libopus's
// reason.
common::Expected<SoundEncoderPtr> make_opus_encoder(std::uint32_t rate, unsigned channels, SoundSender out);
common::Expected<SoundEncoderPtr> make_opus_encoder(std::uint32_t rate, unsigned channels);
// Takes interleaved samples and publishes every whole 20 ms packet they complete; long silence is not sent.
void encode_sound_frames(SoundEncoder& encoder, std::span<const float> samples);

inline constexpr std::uint32_t kOpusRate = 48000;
inline constexpr std::size_t kFrameSamplesPerChannel = 960;  // 20 ms at 48 kHz
inline constexpr std::size_t kFrameFloats = 2 * kFrameSamplesPerChannel;
inline constexpr std::size_t kMaxOpusPacket = 4000;
inline constexpr std::size_t kPcmPacketBytes = 1920;  // 480 stereo pairs of 16 bits
inline constexpr std::uint32_t kOpusBitrate = 96000;
inline constexpr float kSilenceLevel = 0.0001f;
inline constexpr std::uint32_t kSilentFramesSent = 10;

class SoundEncoder {
public:
    SoundEncoder(SoundEncoder&&) noexcept;
    SoundEncoder& operator=(SoundEncoder&&) noexcept;
    ~SoundEncoder();

    std::uint64_t sequence() const { return sequence_; }

private:
    friend common::Expected<SoundEncoderPtr> make_opus_encoder(std::uint32_t rate, unsigned channels, SoundSender out);
    friend void encode_sound_frames(SoundEncoder& encoder, std::span<const float> samples);

    explicit SoundEncoder(SoundSender out) : out_(std::move(out)) {}

    SoundSender out_;
    OpusEncoder* encoder_ = nullptr;
    unsigned channels_ = 1;
    // Absent when the device already runs at 48 kHz.
    std::optional<common::StereoResampler> resampler_;
    std::vector<float> pending_;
    std::vector<unsigned char> output_;
    std::uint64_t sequence_ = 0;
    std::uint32_t silent_frames_ = 0;
};

// The PCM companion of one 48 kHz stereo frame.
common::Bytes pcm_companion(std::span<const float> frame);

}  // namespace qv::host
