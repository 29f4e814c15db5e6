#include "host/audio/audio.hpp"

#include "host/audio/sound_capture.hpp"

namespace qv::host {

const SoundSender& sound_broadcast() {
    // Never destroyed: a detached "qv-audio" may still publish while the process exits.
    static const SoundSender* sender = new SoundSender(sound_channel_capacity);
    return *sender;
}

std::size_t sound_receiver_count() { return sound_broadcast().receiver_count(); }

void run_sound_capture() { run_sound_capture_sessions(); }

void set_sound_idle_limit_for_tests(std::chrono::milliseconds limit) { set_capture_idle_limit(limit); }

}  // namespace qv::host
