// The video send window of one viewer: which pictures may go out while earlier ones are still
// unacknowledged, when the viewer is stalled until a key picture, and when the encoder is asked for one.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "host/video/video_frames.hpp"

namespace qv::host {

using SteadyTime = std::chrono::steady_clock::time_point;

inline constexpr std::size_t kSendWindowFrames = 7;
inline constexpr std::chrono::nanoseconds kSendWindowOldestAge{700'000'000};
inline constexpr std::chrono::seconds kSendWindowExpiry{2};
inline constexpr std::size_t kSendWindowQueueLimit = 120;
inline constexpr std::chrono::seconds kKeyRequestSpacing{1};

struct SendWindow {
    std::deque<std::pair<std::uint64_t, SteadyTime>> in_flight;  // sent, not acknowledged; oldest first
    std::optional<SteadyTime> last_key_request;
    std::shared_ptr<const EncodedFrame> newest_frame;
    bool acked = false;
    bool stalled = false;
    bool jpeg_viewer = false;
};

// Starts stalled, with a key-picture request (or JPEG refresh) raised.
SendWindow new_send_window(bool jpeg_viewer, SteadyTime now = std::chrono::steady_clock::now());
// Asked before each frame; false: skip this one.
bool window_allows_frame(SendWindow& window, const EncodedFrame& frame,
                         SteadyTime now = std::chrono::steady_clock::now());
void note_frame_sent(SendWindow& window, std::shared_ptr<const EncodedFrame> frame,
                     SteadyTime now = std::chrono::steady_clock::now());
void ack_frames(SendWindow& window, std::uint64_t up_to);
// The viewer asked for a key picture.
void reset_send_window(SendWindow& window, SteadyTime now = std::chrono::steady_clock::now());
// A lost picture, or one the carrier had no room for: stalls, counts the congestion for the H.264
// encoder and asks for a key picture at most once a second.
void note_congestion(SendWindow& window, SteadyTime now = std::chrono::steady_clock::now());
// A JPEG viewer's periodic chance to start again after a stall.
void resume_after_stall(SendWindow& window, SteadyTime now = std::chrono::steady_clock::now());
// An H.264 viewer's periodic chance: a stalled window asks for its key picture again once it has room,
// at most once a second. Requests are otherwise made only when a frame is refused, and a screen that
// stopped changing sends no frame to refuse, so a refused key picture would leave the viewer on its old
// picture for good.
void ask_again_while_stalled(SendWindow& window, SteadyTime now = std::chrono::steady_clock::now());

}  // namespace qv::host
