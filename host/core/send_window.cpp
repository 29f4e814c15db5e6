/*
 * Keeps count of the pictures one viewer has been sent but not acknowledged, and from that decides
 * whether the next may go. The caller asks window_allows_frame first and calls note_frame_sent
 * only for pictures that went out; ack_frames then clears them. A refusal, a loss or a reset marks
 * the window stalled and raises a process-wide request flag for a key picture or a JPEG refresh.
 */
#include "host/core/send_window.hpp"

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
    if (!w.last_key_request || age_of(*w.last_key_request, now) > kKeyRequestSpacing) {
        request_key_picture(w, now);
    }
}

void drop_expired(SendWindow& w, SteadyTime now) {
    // Entries older than 2 s are forgotten, so acknowledgements that never arrive cannot block the
    // window for good.
    while (!w.in_flight.empty() && age_of(w.in_flight.front().second, now) > kSendWindowExpiry) {
        w.in_flight.pop_front();
    }
}

// After expired entries were dropped.
bool has_room(const SendWindow& w, SteadyTime now) {
    // Until the first acknowledgement arrives there is no limit here.
    if (w.in_flight.empty() || !w.acked) return true;
    // The test runs before the new picture is added: with 7 in flight an eighth may go, with 8
    // none. An oldest age of exactly 700 ms still passes.
    return w.in_flight.size() <= kSendWindowFrames && age_of(w.in_flight.front().second, now) <= kSendWindowOldestAge;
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
    // JPEG frames are judged by room alone. The stalled mark does not hold them back; it tells
    // resume_after_stall to ask for a refresh later.
    if (frame.jpeg) {
        drop_expired(w, now);
        if (has_room(w, now)) return true;
        w.stalled = true;
        return false;
    }
    // While stalled only a key picture may go on to the room check, and note_frame_sent ends the
    // stall once it is sent.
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
    if (w.in_flight.size() > kSendWindowQueueLimit) w.in_flight.pop_front();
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
    // Not spaced, unlike the other repeats: the stall has just been cleared, so the next tick
    // would not ask again.
    request_key_picture(w, now);
}

void ask_again_while_stalled(SendWindow& w, SteadyTime now) {
    if (w.jpeg_viewer || !w.stalled) return;
    drop_expired(w, now);
    if (!has_room(w, now)) return;
    request_key_picture_spaced(w, now);
}

}  // namespace qv::host
