#include "host/audio/sound_feed.hpp"

namespace qv::host {

const SoundSender& sound_broadcast() {
    // Never destroyed: receivers handed to sessions may still use it while the process exits.
    static const SoundSender* sender = new SoundSender(kSoundChannelCapacity);
    return *sender;
}

std::size_t sound_receiver_count() { return sound_broadcast().receiver_count(); }

}  // namespace qv::host
