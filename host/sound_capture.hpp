// Sound capture "qv-audio": what the default sound output plays (or, with QV_TEST_TONE=1, a quiet 440 Hz
// tone) becomes sound packets while somebody listens; the thread ends 5 s after the last listener left.
#pragma once

#include "common/broadcast.hpp"
#include "common/error.hpp"
#include "host/opus_packets.hpp"

#include <atomic>
#include <chrono>
#include <span>
#include <vector>

namespace qv::host {

inline constexpr std::size_t kSampleChannelCapacity = 64;
inline constexpr auto kSampleWait = std::chrono::milliseconds(500);
inline constexpr float kToneAmplitude = 0.002f;
inline constexpr double kToneFrequency = 440.0;

// True while a "qv-audio" thread exists.
std::atomic<bool>& sound_capture_running();

// Subscribes to the sound broadcast, then starts the capture thread when none runs. The subscription is
// returned even when the thread cannot start.
common::BroadcastReceiver<AudioPacket> start_sound_feed();

// The thread body.
void run_sound_capture();

// One tone or capture session; success when nobody listened for the idle limit or the samples ended.
common::Expected<void> run_tone_session();
common::Expected<void> open_loopback_capture();

// The tone's samples of 20 ms packet number `packet`: 960 stereo frames.
std::vector<float> tone_frame(std::uint64_t packet);

// Test seam: how long a session runs without listeners (5 s unless changed).
void set_sound_idle_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace qv::host
