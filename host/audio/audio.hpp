// The computer's sound for viewers: the sound feed's broadcast of 20 ms packets, fed by the feed's thread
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

// A receiver of the current sound feed's broadcast; starts its "qv-audio" when none runs (a failed start is
// logged at debug level and tried again by the next call). The thread publishes a packet every 20 ms while
// the broadcast has receivers and ends by itself once it has had none for the feed's idle limit, or when
// asked to stop. Never fails.
SoundReceiver subscribe_sound();
// Stops the current feed's "qv-audio" and waits for it; the next subscriber starts it again.
void stop_sound_capture();

}  // namespace qv::host
