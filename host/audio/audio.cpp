#include "host/audio/audio.hpp"

#include "host/audio/sound_capture.hpp"
#include "host/lib/worker_thread.hpp"
#include "host/audio/audio_log.hpp"

#include <mutex>

namespace qv::host {

void run_sound_capture(std::stop_token stop) { run_sound_capture_sessions(std::move(stop)); }

namespace {

// The one "qv-audio" of the process; held through starts and stops.
std::mutex capture_slot_mutex;
WorkerThread& capture_slot() {
    static WorkerThread thread;
    return thread;
}

}  // namespace

SoundReceiver subscribe_sound() {
    // Subscribe before looking at the flag: a capture thread that is stopping looks at the receivers only
    // after it has cleared the flag, so one of the two always carries on.
    SoundReceiver feed = sound_broadcast().subscribe();
    if (!sound_capture_running.exchange(true)) {
        std::lock_guard lock(capture_slot_mutex);
        // The previous thread has cleared the flag and is at most about to return.
        capture_slot().join();
        auto started = WorkerThread::start("qv-audio", run_sound_capture);
        if (started) {
            capture_slot() = std::move(*started);
        } else {
            sound_capture_running.store(false);
            audio_log()->debug("{}", started.error().full_text());
        }
    }
    return feed;
}

void stop_sound_capture() {
    std::lock_guard lock(capture_slot_mutex);
    capture_slot().stop_and_join();
}

void set_sound_idle_limit_for_tests(std::chrono::milliseconds limit) { set_capture_idle_limit(limit); }

}  // namespace qv::host
