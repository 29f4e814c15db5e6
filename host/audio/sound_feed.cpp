/*
 * Keeps the sound feed in a process-wide slot; the free functions look the current feed up at each
 * call, so two calls in a row may reach different feeds.
 */
#include "host/audio/sound_feed.hpp"

#include "host/lib/process_slot.hpp"

namespace qv::host {

SoundFeed::SoundFeed(std::chrono::milliseconds idle_limit) : idle_limit_(idle_limit) {}

// Members go in reverse order, so without this stop broadcast_ would be destroyed before the
// thread that uses it.
SoundFeed::~SoundFeed() { stop_thread(); }

void SoundFeed::stop_thread() {
    std::lock_guard lock(thread_mutex);
    thread.stop_and_join();
}

// Texts A, A, B, A return true, false, true, true.
bool SoundFeed::note_failure(const std::string& text) {
    std::lock_guard lock(failure_mutex_);
    if (text == last_failure_) return false;
    last_failure_ = text;
    return true;
}

std::shared_ptr<SoundFeed> install_sound_feed(std::shared_ptr<SoundFeed> feed) {
    return process_slot<SoundFeed>().install(std::move(feed));
}

std::shared_ptr<SoundFeed> current_sound_feed() { return process_slot<SoundFeed>().get(); }

SoundSender sound_broadcast() { return current_sound_feed()->broadcast(); }

std::size_t sound_receiver_count() { return current_sound_feed()->receiver_count(); }

bool sound_capture_running() { return current_sound_feed()->running.load(); }

}  // namespace qv::host
