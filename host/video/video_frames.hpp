// Encoded pictures and what links the sessions to the two encoders: the frame broadcasts and the three
// process-wide request values (key picture, JPEG refresh, congestion count).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/broadcast.hpp"

namespace qv::host {

// Made once by an encoder and shared read-only by every receiver.
struct EncodedFrame {
    // H.264: the picture's NAL units in Annex B form. JPEG: one JPEG file. Never empty.
    std::vector<std::uint8_t> data;
    std::uint64_t seq = 0;  // 1 for an encoder's first published picture
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t source_width = 0;  // the captured picture, before scaling
    std::uint32_t source_height = 0;
    bool key = false;  // always true for JPEG
    bool jpeg = false;
    // When the capture of this picture began: the start of its way to the viewers.
    std::chrono::steady_clock::time_point captured_at{};
};

using FrameSender = common::BroadcastSender<EncodedFrame>;
using FrameReceiver = common::BroadcastReceiver<EncodedFrame>;

inline constexpr std::size_t kH264ChannelCapacity = 4;
inline constexpr std::size_t kJpegChannelCapacity = 2;

// Wakes every capture stage waiting for the screen to change (capture_wake.hpp).
void wake_capture_stages();

// A request the next picture answers. Set by anyone with a plain store of true, which also wakes a
// capture stage that waits for the screen; the encoder takes it with an exchange, so requests between
// two takes collapse into one.
class RequestFlag {
public:
    void store(bool value) {
        flag_.store(value);
        if (value) wake_capture_stages();
    }
    bool exchange(bool value) { return flag_.exchange(value); }
    bool load() const { return flag_.load(); }
    RequestFlag& operator=(bool value) {
        store(value);
        return *this;
    }
    operator bool() const { return load(); }

private:
    std::atomic<bool> flag_{false};
};

inline RequestFlag h264_keyframe_request;
inline RequestFlag jpeg_refresh_request;
// One per congestion event of an H.264 viewer; the bitrate control takes it with an exchange.
inline std::atomic<std::uint32_t> congestion_count{0};

}  // namespace qv::host
