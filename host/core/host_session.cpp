#include "host/core/host_session.hpp"

#include <spdlog/spdlog.h>

#include "common/named_thread.hpp"
#include "common/random.hpp"
#include "host/files/files.hpp"
#include "host/video/monitors.hpp"
#include "host/privacy/privacy.hpp"

namespace qv::host {
namespace {

// Ages saturate at zero when the clock runs backwards.
std::chrono::nanoseconds age_of(SteadyTime then, SteadyTime now) {
    return now > then ? now - then : std::chrono::nanoseconds::zero();
}

void request_key_picture(SendWindow& w, SteadyTime now) {
    w.last_key_request = now;
    if (w.jpeg_viewer) {
        jpeg_refresh_request.store(true);
    } else {
        h264_keyframe_request.store(true);
    }
}

// At most one request per second; exactly one second after the last does not request.
void request_key_picture_spaced(SendWindow& w, SteadyTime now) {
    if (!w.last_key_request || age_of(*w.last_key_request, now) > key_request_spacing) {
        request_key_picture(w, now);
    }
}

void drop_expired(SendWindow& w, SteadyTime now) {
    while (!w.in_flight.empty() && age_of(w.in_flight.front().second, now) > send_window_expiry) {
        w.in_flight.pop_front();
    }
}

// After expired entries were dropped.
bool has_room(const SendWindow& w, SteadyTime now) {
    if (w.in_flight.empty() || !w.acked) return true;
    return w.in_flight.size() <= send_window_frames &&
           age_of(w.in_flight.front().second, now) <= send_window_oldest_age;
}

}  // namespace

SendWindow new_send_window(bool jpeg_viewer, SteadyTime now) {
    SendWindow w;
    w.jpeg_viewer = jpeg_viewer;
    w.stalled = true;
    request_key_picture(w, now);
    return w;
}

bool window_allows_frame(SendWindow& w, const EncodedFrame& frame, SteadyTime now) {
    if (frame.jpeg) {
        drop_expired(w, now);
        if (has_room(w, now)) return true;
        w.stalled = true;
        return false;
    }
    if (w.stalled && !frame.key) {
        request_key_picture_spaced(w, now);
        return false;
    }
    drop_expired(w, now);
    if (has_room(w, now)) return true;
    w.stalled = true;
    congestion_count.fetch_add(1);
    request_key_picture_spaced(w, now);
    return false;
}

void note_frame_sent(SendWindow& w, std::shared_ptr<const EncodedFrame> frame, SteadyTime now) {
    if (frame->key) w.stalled = false;
    w.in_flight.emplace_back(frame->seq, now);
    if (w.in_flight.size() > send_window_queue_limit) w.in_flight.pop_front();
    w.newest_frame = std::move(frame);
}

void ack_frames(SendWindow& w, std::uint64_t up_to) {
    w.acked = true;
    while (!w.in_flight.empty() && w.in_flight.front().first <= up_to) w.in_flight.pop_front();
}

void reset_send_window(SendWindow& w, SteadyTime now) {
    w.in_flight.clear();
    w.stalled = true;
    request_key_picture_spaced(w, now);
}

void note_congestion(SendWindow& w, SteadyTime now) {
    w.stalled = true;
    if (!w.jpeg_viewer) congestion_count.fetch_add(1, std::memory_order_relaxed);
    request_key_picture_spaced(w, now);
}

void resume_after_stall(SendWindow& w, SteadyTime now) {
    if (!w.jpeg_viewer || !w.stalled) return;
    drop_expired(w, now);
    if (!has_room(w, now)) return;
    w.stalled = false;
    request_key_picture(w, now);
}

std::size_t RandomKeyedHash::operator()(std::uint64_t key) const noexcept {
    static const std::uint64_t seed =
        std::uint64_t{common::random_u32()} << 32 | std::uint64_t{common::random_u32()};
    // splitmix64's finaliser over the keyed id.
    std::uint64_t z = key ^ seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(z ^ (z >> 31));
}

HostSession::HostSession(SessionHandle reg, SendWindow w, OutgoingSender out, DirectPathKit kit)
    : window(std::move(w)),
      registration(std::move(reg)),
      screen_change(monitor_changed().subscribe()),
      note(viewer_note().subscribe()),
      direct_path_kit(std::move(kit)),
      outgoing(std::move(out)),
      screen_question(std::make_shared<std::atomic<bool>>(false)) {
    display_label = session_label_of(registration);
    if (registration.control.get().clipboard) clipboard_feed.emplace(subscribe_clipboard());
}

HostSession::~HostSession() {
    if (live_.value) drop_session_uploads(*this);
}

HostSession new_host_session(SessionHandle registration, SendWindow window, OutgoingSender outgoing,
                             DirectPathKit kit) {
    return HostSession(std::move(registration), std::move(window), std::move(outgoing), std::move(kit));
}

void set_event_sender(HostSession& session, EventSender sender) { session.event_sender = std::move(sender); }

SoundReceiver start_audio_feed() {
    // Subscribe before looking at the flag: a capture thread that is stopping looks at the receivers only
    // after it has cleared the flag, so one of the two always carries on.
    SoundReceiver feed = sound_broadcast().subscribe();
    if (!sound_capture_running.exchange(true)) {
        auto started = common::start_named_thread("qv-audio", run_sound_capture);
        if (!started) {
            sound_capture_running.store(false);
            spdlog::debug("{}", started.error().full_text());
        }
    }
    return feed;
}

void set_audio(HostSession& session, bool on, bool pcm) {
    session.audio_on = on;
    session.audio_pcm = pcm;
    if (on && session.registration.control.get().sound) {
        if (!session.sound_feed) session.sound_feed.emplace(start_audio_feed());
    } else {
        session.sound_feed.reset();
    }
}

bool may_control(const SessionHandle& registration) {
    if (!registration.control.get().control) return false;
    return !registration.paused.get();
}

std::uint32_t permission_flags(const SessionHandle& registration) { return registration.control.get().word(); }

bool control_paused(const SessionHandle& registration) { return registration.paused.get(); }

std::string session_label_of(const SessionHandle& registration) { return session_label_of(registration.id); }

void queue_control_message(const OutgoingSender& outgoing, const common::HostMessage& message) {
    (void)outgoing.try_send(common::encode_host_message(message));
}

}  // namespace qv::host
