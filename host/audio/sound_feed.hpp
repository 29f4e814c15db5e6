// The feed of the computer's sound: one process-wide broadcast of 20 ms packets, which the capture
// publishes into and every listening session receives from.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/broadcast.hpp"

namespace qv::host {

// One 20 ms packet, never changed once published.
struct AudioPacket {
    std::uint64_t seq = 0;           // from 1 within one capture session
    std::vector<std::uint8_t> opus;  // one Opus packet, 48 kHz stereo, 960 samples per channel
    std::vector<std::uint8_t> pcm;   // 24 kHz signed 16-bit little-endian stereo, 1920 bytes
};

using SoundSender = common::BroadcastSender<AudioPacket>;
using SoundReceiver = common::BroadcastReceiver<AudioPacket>;

inline constexpr std::size_t kSoundChannelCapacity = 64;

// Made on first use, never closed.
const SoundSender& sound_broadcast();
std::size_t sound_receiver_count();

// Set while a "qv-audio" thread runs or is being started; changed only by exchange and store.
inline std::atomic<bool> sound_capture_running{false};

}  // namespace qv::host
