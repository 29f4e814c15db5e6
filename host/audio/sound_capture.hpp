// Sound capture "qv-audio": what the default sound output plays (or, with QV_TEST_TONE=1, a quiet 440 Hz
// tone) becomes sound packets while somebody listens; the thread ends 5 s after the last listener left.
#pragma once

#include "common/broadcast.hpp"
#include "common/error.hpp"
#include "host/audio/opus_packets.hpp"
#include "host/audio/sound_feed.hpp"

#include <chrono>
#include <span>
#include <stop_token>
#include <vector>

namespace qv::host {

inline constexpr std::size_t kSampleChannelCapacity = 64;
inline constexpr auto kSampleWait = std::chrono::milliseconds(500);
inline constexpr float kToneAmplitude = 0.002f;
inline constexpr double kToneFrequency = 440.0;

// The body of `feed`'s "qv-audio": sessions one after the other, publishing into the feed, while somebody
// listens and no stop is requested.
void run_sound_capture_sessions(SoundFeed& feed, std::stop_token stop = {});

// One tone or capture session; success when nobody listened for the feed's idle limit, the samples ended
// or a stop was requested.
common::Expected<void> run_tone_session(SoundFeed& feed, const std::stop_token& stop = {});
common::Expected<void> open_loopback_capture(SoundFeed& feed, const std::stop_token& stop = {});

// Whether this host can capture sound now: the test tone is on, or the default sound output opens and plays in
// a format the capture takes. Asks the sound server at every call.
bool sound_capture_available();

// The tone's samples of 20 ms packet number `packet`: 960 stereo frames.
std::vector<float> tone_frame(std::uint64_t packet);

}  // namespace qv::host
