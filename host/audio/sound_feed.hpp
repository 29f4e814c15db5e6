// The feed of the computer's sound: a broadcast of 20 ms packets, which the capture publishes into and
// every listening session receives from, with the record of the capture thread that feeds it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/broadcast.hpp"
#include "host/lib/worker_thread.hpp"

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
// How long "qv-audio" carries on without listeners.
inline constexpr auto kSoundIdleLimit = std::chrono::milliseconds(5000);

// One host's sound: the broadcast, its "qv-audio" thread (started and stopped by host/audio/audio.cpp) and
// the last failure the thread showed on the status record. One owner per running host (HostState makes it
// with the idle limit its options name and installs it); outside a run the process's own serves. Its end
// stops the thread and waits for it; receivers still held then read what is left and get `Closed`.
class SoundFeed {
public:
    // `idle_limit`: how long the thread waits without receivers before it stops (zero: at the first look).
    explicit SoundFeed(std::chrono::milliseconds idle_limit = kSoundIdleLimit);
    SoundFeed(const SoundFeed&) = delete;
    SoundFeed& operator=(const SoundFeed&) = delete;
    ~SoundFeed();

    const SoundSender& broadcast() const { return broadcast_; }
    std::size_t receiver_count() const { return broadcast_.receiver_count(); }
    std::chrono::milliseconds idle_limit() const { return idle_limit_; }

    // Set while this feed's "qv-audio" runs or is being started; changed only by exchange and store.
    std::atomic<bool> running{false};
    // Whether `text` differs from the failure shown last; records it.
    bool note_failure(const std::string& text);
    // Stops "qv-audio" and waits for it; the next subscriber starts it again.
    void stop_thread();

    // "qv-audio"; the mutex is held through a start and a stop.
    std::mutex thread_mutex;
    WorkerThread thread;

private:
    const SoundSender broadcast_{kSoundChannelCapacity};
    const std::chrono::milliseconds idle_limit_;
    std::mutex failure_mutex_;
    std::string last_failure_;
};

// Installs `feed` (null: the process's own) and returns the owner it replaces.
std::shared_ptr<SoundFeed> install_sound_feed(std::shared_ptr<SoundFeed> feed);
// The current owner (the installed one, else the process's own).
std::shared_ptr<SoundFeed> current_sound_feed();

// The current owner's broadcast and its receivers.
SoundSender sound_broadcast();
std::size_t sound_receiver_count();
// Whether the current owner's "qv-audio" runs or is being started.
bool sound_capture_running();

}  // namespace qv::host
