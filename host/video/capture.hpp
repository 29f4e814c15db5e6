// One capture step, run by each encoder thread once per frame with its own state: resolves the chosen
// monitor, captures it (or draws the test pattern), publishes its origin for the input driver, paints
// the privacy mask and the pointer, and tells whether the picture changed since the caller's last one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "host/convert/captured_frame.hpp"
#include "host/privacy/privacy.hpp"
#include "platform/display.hpp"

namespace qv::host {

// Buffers handed back by released pictures; shared with the pictures, which may outlive the state.
struct FrameBufferPool {
    std::mutex mutex;
    std::vector<std::vector<std::uint8_t>> buffers;
};

// The pointer as drawn into a picture: its tip and its scale.
struct PointerMark {
    std::int32_t x = 0;
    std::int32_t y = 0;
    float scale = 1.0f;
    bool operator==(const PointerMark&) const = default;
};

// Everything a capture step paints over the grabbed pixels.
struct PictureOverlay {
    PrivacyMaskPlan mask;
    std::optional<PointerMark> pointer;
    bool operator==(const PictureOverlay&) const = default;
};

// Owned by one encoder thread.
struct CaptureState {
    std::optional<platform::Monitor> monitor;  // resolved monitor, kept between steps
    std::uint64_t last_hash = 0;               // fingerprint of the last picture returned
    std::uint64_t generation = 0;              // monitor generation seen last
    std::uint32_t test_frame = 0;              // test pictures drawn so far
    std::vector<std::uint8_t> spare;           // pixel buffer of an unchanged picture, for the next step
    // The last picture returned, its fingerprint, and the fingerprint's running value at the start of
    // each row. Equal bytes give an equal fingerprint, so an unchanged screen is found by comparing
    // bytes, and a changed one is hashed only from its first changed row on.
    std::shared_ptr<const CapturedFrame> last_frame;
    std::uint64_t last_frame_hash = 0;
    std::vector<std::uint64_t> last_frame_rows;
    // Pixel buffers of returned pictures that every user has released, for later steps: a fresh
    // buffer of a whole screen costs more in page faults than the grab itself.
    std::shared_ptr<FrameBufferPool> pool;
    // Whether the display's copy of the monitor is kept up to date from the rows it reports drawn on;
    // and what was painted over the last picture returned. Nothing drawn and the same paint give the
    // same picture, so it is unchanged without a look at its pixels.
    bool changes_tracked = false;
    std::chrono::steady_clock::time_point last_full_fetch{};
    std::optional<PictureOverlay> last_overlay;
};

// A new picture, or null when the picture equals the last one returned to this caller. `display` is
// the connection to capture from; none means the calling thread's own (not opened in test-pattern mode).
common::Expected<std::shared_ptr<const CapturedFrame>> capture_with_privacy_mask(
    CaptureState& state, platform::DisplayConnection* display = nullptr);

// Waits until the next capture step may find a new picture: the display reported drawing, pointer motion
// or a window change since the step before, `wake` was notified, or `timeout` passed. `display` as for
// capture_with_privacy_mask. Answers Changed at once in test-pattern mode, on a display that cannot tell
// and when the display fails (the capture step then reports the failure).
platform::ChangeWait wait_for_screen_change(std::chrono::milliseconds timeout, platform::WakeSignal& wake,
                                            platform::DisplayConnection* display = nullptr);

// Lets go of the pixel buffers kept for later steps (not of the last picture): for a caller that goes
// idle, whose next step may be a long way off.
void release_spare_buffers(CaptureState& state);

// The newest picture any capture step returned (for the desktop app's preview), or null.
std::shared_ptr<const CapturedFrame> last_captured_frame();

// The 1280 x 720 test picture number t (its box moves 8 pixels a picture).
CapturedFrame draw_test_pattern(std::uint32_t t);

// 64-bit fingerprint of the pixels and the size.
std::uint64_t frame_fingerprint(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height);

// Draws the pointer arrow with its tip at (px, py), s = max(scale, 1) times its normal size, clipped
// to the picture (stride width x 4).
void draw_pointer(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, std::int32_t px,
                  std::int32_t py, float scale);

}  // namespace qv::host
