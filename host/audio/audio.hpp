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
#include "host/audio/opus_packets.hpp"
#include "host/audio/sound_feed.hpp"

namespace qv::host {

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
