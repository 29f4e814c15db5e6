// The computer's sound for viewers: one process-wide broadcast of 20 ms packets, fed by the thread
// "qv-audio", which runs only while somebody listens.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "common/broadcast.hpp"
#include "common/error.hpp"

namespace qv::host {

// One 20 ms packet, never changed once published.
struct AudioPacket {
    std::uint64_t seq = 0;           // from 1 within one capture session
    std::vector<std::uint8_t> opus;  // one Opus packet, 48 kHz stereo, 960 samples per channel
    std::vector<std::uint8_t> pcm;   // 24 kHz signed 16-bit little-endian stereo, 1920 bytes
};

using SoundSender = common::BroadcastSender<AudioPacket>;
using SoundReceiver = common::BroadcastReceiver<AudioPacket>;

inline constexpr std::size_t sound_channel_capacity = 64;

// Made on first use, never closed.
const SoundSender& sound_broadcast();
std::size_t sound_receiver_count();

// Set while a "qv-audio" thread runs or is being started; changed only by exchange and store.
inline std::atomic<bool> sound_capture_running{false};

class SoundEncoder;
struct SoundEncoderDelete {
    void operator()(SoundEncoder* e) const;
};
using SoundEncoderPtr = std::unique_ptr<SoundEncoder, SoundEncoderDelete>;

// An encoder for samples of the given rate and channel count (0 counts as 1). Error: "cannot open the
// Opus encoder" with libopus's reason.
common::Expected<SoundEncoderPtr> make_opus_encoder(std::uint32_t rate, unsigned channels);
// Takes interleaved samples and publishes every whole 20 ms packet they complete; long silence is not sent.
void encode_sound_frames(SoundEncoder& encoder, std::span<const float> samples);

// Body of the thread "qv-audio": publishes a packet every 20 ms while the broadcast has receivers and
// ends by itself once it has had none for the idle limit (5 s), or when asked to stop.
void run_sound_capture(std::stop_token stop = {});

// A receiver of the sound broadcast; starts "qv-audio" when no capture runs (a failed start is logged at
// debug level and tried again by the next call). Never fails.
SoundReceiver subscribe_sound();
// Stops "qv-audio" and waits for it; the next subscriber starts it again.
void stop_sound_capture();

// Test seam: how long the thread waits without receivers before it stops (zero: at the first look).
void set_sound_idle_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace qv::host
