#include "host/audio/audio.hpp"

#include "host/audio/sound_capture.hpp"
#include "host/lib/worker_thread.hpp"
#include "host/audio/audio_log.hpp"

#include <mutex>

namespace qv::host {

SoundReceiver subscribe_sound() {
    const std::shared_ptr<SoundFeed> feed = current_sound_feed();
    // Subscribe before looking at the flag: a capture thread that is stopping looks at the receivers only
    // after it has cleared the flag, so one of the two always carries on.
    SoundReceiver receiver = feed->broadcast().subscribe();
    if (!feed->running.exchange(true)) {
        std::lock_guard lock(feed->thread_mutex);
        // The previous thread has cleared the flag and is at most about to return.
        feed->thread.join();
        // The feed outlives its thread: its end stops and joins it.
        auto started = WorkerThread::start("qv-audio", [raw = feed.get()](std::stop_token stop) {
            run_sound_capture_sessions(*raw, std::move(stop));
        });
        if (started) {
            feed->thread = std::move(*started);
        } else {
            feed->running.store(false);
            audio_log()->debug("{}", started.error().full_text());
        }
    }
    return receiver;
}

void stop_sound_capture() { current_sound_feed()->stop_thread(); }

}  // namespace qv::host
