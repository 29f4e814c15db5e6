/*
 * Turns the screen, or a generated test pattern, into RGBA pictures with the privacy mask and the
 * pointer painted in, and reports when there is nothing new to send. CaptureState carries the
 * chosen monitor, the previous picture and its fingerprints from one step to the next, and this
 * code takes no lock for it. A step fetches what was drawn, plans the paint, reads the pixels,
 * paints them and compares the result with the previous picture. Finished pictures are shared
 * read-only, and their pixel buffers return through a small locked pool for reuse.
 */
#include "host/video/capture.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/video/monitors.hpp"
#include "host/input/pointer_records.hpp"
#include "host/privacy/privacy.hpp"

namespace qv::host {
namespace {

std::mutex last_frame_mutex;
std::shared_ptr<const CapturedFrame> last_frame;

// The swap leaves the old picture in the parameter, which outlives the lock. Releasing it may run
// the deleter from pooled_frame, which takes the pool's mutex, so the two locks are not nested.
void store_last_frame(std::shared_ptr<const CapturedFrame> frame) {
    std::lock_guard lock(last_frame_mutex);
    last_frame.swap(frame);
    // The old picture is released here, after the lock.
}

struct PointF {
    double x, y;
};

// Corners of the arrow at scale 1, in pixels from its tip at (0, 0). draw_pointer's search box of
// 13 by 20.5 must stay larger than this outline, or the arrow is cut off.
constexpr std::array<PointF, 7> kArrow{
    {{0, 0}, {12.4, 12.2}, {7.1, 12.2}, {10.0, 18.6}, {7.2, 19.8}, {4.2, 13.2}, {0, 17.0}}};

// Even-odd test: each edge crossed to the right of the point flips the answer. The point (1, 5)
// crosses only the edge from (0, 0) to (12.4, 12.2), at x of about 5.1, so it is inside. An edge
// counts only when its ends lie on different sides of y, which also keeps horizontal edges from
// dividing by zero.
bool inside(const std::array<PointF, 7>& poly, double x, double y) {
    bool in = false;
    for (std::size_t i = 0, j = poly.size() - 1; i < poly.size(); j = i++) {
        const PointF& a = poly[i];
        const PointF& b = poly[j];
        if ((a.y > y) != (b.y > y) && x < (b.x - a.x) * (y - a.y) / (b.y - a.y) + a.x) {
            in = !in;
        }
    }
    return in;
}

// A buffer of `bytes` bytes, reused from the pool when one is there.
std::vector<std::uint8_t> take_buffer(CaptureState& state, std::size_t bytes) {
    // The spare comes from a step that ended without a new picture. The pool is searched only when
    // its size is wrong.
    std::vector<std::uint8_t> pixels = std::move(state.spare);
    if (pixels.size() != bytes && state.pool) {
        std::lock_guard lock(state.pool->mutex);
        auto& buffers = state.pool->buffers;
        const auto fits = std::find_if(buffers.begin(), buffers.end(), [&](auto& b) { return b.size() == bytes; });
        if (fits != buffers.end()) {
            pixels.swap(*fits);
            buffers.erase(fits);
        } else {
            buffers.clear();  // sized for a monitor no longer captured
        }
    }
    // A reused buffer still holds old pixels, so the caller must overwrite all of it.
    pixels.resize(bytes);
    return pixels;
}

// A picture whose buffer goes back to the pool once its last user lets it go.
std::shared_ptr<CapturedFrame> pooled_frame(CaptureState& state) {
    if (!state.pool) {
        state.pool = std::make_shared<FrameBufferPool>();
        state.pool->buffers.reserve(1);  // so that giving a buffer back never allocates
    }
    // A weak reference lets a picture outlive the capture state: with the pool gone, its pixels
    // are simply freed. The deleter runs on whichever thread drops the last reference, hence the
    // pool's lock.
    std::weak_ptr<FrameBufferPool> pool = state.pool;
    return std::shared_ptr<CapturedFrame>(new CapturedFrame, [pool](CapturedFrame* frame) {
        if (auto alive = pool.lock()) {
            std::lock_guard lock(alive->mutex);
            // One is enough: the step takes it back before the next picture is released.
            if (alive->buffers.empty()) alive->buffers.push_back(std::move(frame->pixels));
        }
        delete frame;
    });
}

constexpr auto kFullFetchInterval = std::chrono::seconds(2);

const char* const kListFailed = "failed to list monitors (macOS: Screen Recording permission required)";
const char* const kCaptureFailed = "screen capture failed (macOS: Screen Recording permission required)";

}  // namespace

// Gives up memory that no picture is using; buffers of pictures still held elsewhere are untouched
// and may return to the pool later. Swapping with an empty vector frees the storage, where clear()
// would keep the capacity.
void release_spare_buffers(CaptureState& state) {
    std::vector<std::uint8_t>().swap(state.spare);
    if (!state.pool) return;
    std::vector<std::vector<std::uint8_t>> released;
    {
        std::lock_guard lock(state.pool->mutex);
        released.swap(state.pool->buffers);
        // The swap took the reserved capacity away, and the deleter in pooled_frame counts on it.
        state.pool->buffers.reserve(1);
    }
    // Freed here, after the lock.
}

// Failures count as Changed, so the caller goes on to capture, which reports errors itself. In
// test pattern mode this returns at once, so the timeout does not pace the caller. A null display
// means the calling thread's own.
platform::ChangeWait wait_for_screen_change(std::chrono::milliseconds timeout, platform::WakeSignal& wake,
                                            platform::DisplayConnection* display) {
    if (test_pattern_mode()) return platform::ChangeWait::Changed;
    if (display == nullptr) {
        auto own = platform::thread_display();
        if (!own) return platform::ChangeWait::Changed;
        display = *own;
    }
    auto waited = display->wait_for_change(timeout, wake);
    return waited ? *waited : platform::ChangeWait::Changed;
}

// Empty until a first picture has been stored. The caller shares the picture, which stays valid
// after newer ones replace it.
std::shared_ptr<const CapturedFrame> last_captured_frame() {
    std::lock_guard lock(last_frame_mutex);
    return last_frame;
}

CapturedFrame draw_test_pattern(std::uint32_t t) {
    constexpr std::uint32_t width = 1280;
    constexpr std::uint32_t height = 720;
    CapturedFrame frame;
    frame.width = width;
    frame.height = height;
    frame.stride = width * 4;
    frame.rgba = true;
    frame.pixels.resize(std::size_t{width} * height * 4);
    // The box moves 8 pixels per picture and wraps at 1160, which is 1280 minus its width of 120,
    // so it always fits. Picture 143 has it at 1152 and picture 144 at 0.
    const std::uint32_t box_x = (8 * t + 8) % 1160;
    const auto blue = static_cast<std::uint8_t>((3 * t + 3) % 256);
    std::uint8_t* p = frame.pixels.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto green = static_cast<std::uint8_t>(y * 255 / height);
        const bool box_rows = y >= 301 && y < 420;
        for (std::uint32_t x = 0; x < width; ++x, p += 4) {
            if (box_rows && x >= box_x && x < box_x + 120) {
                p[0] = p[1] = p[2] = p[3] = 255;
            } else {
                p[0] = static_cast<std::uint8_t>(x * 255 / width);
                p[1] = green;
                p[2] = blue;
                p[3] = 255;
            }
        }
    }
    return frame;
}

namespace {

constexpr std::uint64_t kFingerprintBasis = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFingerprintPrime = 0x100000001b3ull;

// The fingerprint's running value after `words` more whole 8-byte groups from p.
std::uint64_t fingerprint_words(std::uint64_t h, const std::uint8_t* p, std::size_t words) {
    for (std::size_t i = 0; i < words; ++i, p += 8) {
        std::uint64_t w;
        // Copied because p need not be aligned for a 64-bit read; the swap below gives the same
        // fingerprint on either byte order.
        std::memcpy(&w, p, 8);
        if constexpr (std::endian::native == std::endian::big) {
            w = __builtin_bswap64(w);
        }
        // The multiplier is odd, so each step can be undone and a change in a single group always
        // changes the result. The rotation brings high bits down, since multiplying only carries
        // differences upward.
        h = std::rotl((h ^ w) * kFingerprintPrime, 29);
    }
    return h;
}

// Folds in the last 0 to 7 bytes one at a time, then the size, so that equal bytes shaped 1280x720
// and 720x1280 differ. With 20 bytes, the loop takes bytes 16 to 19.
std::uint64_t fingerprint_end(std::uint64_t h, std::span<const std::uint8_t> bytes, std::uint32_t width,
                              std::uint32_t height) {
    for (std::size_t i = bytes.size() / 8 * 8; i < bytes.size(); ++i) {
        h = (h ^ bytes[i]) * kFingerprintPrime;
    }
    return h ^ ((std::uint64_t{width} << 32) + height);
}

// The fingerprint of a picture of rows of `row_bytes`, taken up from the running value `h` at row
// `from` (whose start must fall on an 8-byte group), recording the running value at each later row
// start that falls on a group.
std::uint64_t fingerprint_rows_from(std::span<const std::uint8_t> bytes, std::size_t row_bytes, std::uint32_t width,
                                    std::uint32_t height, std::size_t from, std::uint64_t h,
                                    std::vector<std::uint64_t>& rows) {
    std::size_t done = from * row_bytes;  // bytes hashed so far, a multiple of 8
    for (std::size_t r = from; r < height; ++r) {
        const std::size_t row_end = std::min(bytes.size(), (r + 1) * row_bytes);
        // At such a row start done equals r * row_bytes, so h covers exactly the rows above. With
        // 12-byte rows, row 0 hashes 8 bytes, row 1 starts at 12 and is not recorded, and row 2
        // starts at 24 and is. Entries of skipped rows are not valid to resume from.
        if (r * row_bytes % 8 == 0) rows[r] = h;
        const std::size_t words = (row_end - done) / 8;
        h = fingerprint_words(h, bytes.data() + done, words);
        done += words * 8;
    }
    h = fingerprint_words(h, bytes.data() + done, (bytes.size() - done) / 8);
    return fingerprint_end(h, bytes, width, height);
}

}  // namespace

// Hashes the whole picture in one pass, giving the same value as fingerprint_rows_from started at
// row 0 with the basis.
std::uint64_t frame_fingerprint(std::span<const std::uint8_t> bytes, std::uint32_t width, std::uint32_t height) {
    return fingerprint_end(fingerprint_words(kFingerprintBasis, bytes.data(), bytes.size() / 8), bytes, width, height);
}

// Paints the arrow with its tip at (px, py) into tightly packed 4-byte pixels. The box is clipped
// to the picture, so a tip near an edge writes nothing outside. A scale below 1 is drawn as 1; at
// scale 2 a tip at (100, 100) searches columns 98 to 127 and rows 98 to 142.
void draw_pointer(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height, std::int32_t px,
                  std::int32_t py, float scale) {
    const double s = std::max(static_cast<double>(scale), 1.0);
    std::array<PointF, 7> poly{};
    for (std::size_t i = 0; i < kArrow.size(); ++i) {
        poly[i] = {px + kArrow[i].x * s, py + kArrow[i].y * s};
    }
    const auto col_from = std::max<std::int64_t>(std::int64_t{px} - 2, 0);
    const auto col_to = std::min<std::int64_t>(width, static_cast<std::int64_t>(std::ceil(px + 13 * s)) + 2);
    const auto row_from = std::max<std::int64_t>(std::int64_t{py} - 2, 0);
    const auto row_to = std::min<std::int64_t>(height, static_cast<std::int64_t>(std::ceil(py + 20.5 * s)) + 2);
    const double d = 1.2 * s;
    for (std::int64_t r = row_from; r < row_to; ++r) {
        for (std::int64_t c = col_from; c < col_to; ++c) {
            const double cx = c + 0.5;
            const double cy = r + 0.5;
            if (!inside(poly, cx, cy)) continue;
            // A pixel is light only if the points d away on all four sides are inside too; the
            // others form the dark outline, which grows with the scale.
            const bool light = inside(poly, cx - d, cy) && inside(poly, cx + d, cy) && inside(poly, cx, cy - d) &&
                               inside(poly, cx, cy + d);
            const std::uint8_t v = light ? 250 : 20;
            std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(r) * width + static_cast<std::size_t>(c)) * 4;
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    }
}

// Returns a new picture, a null pointer when nothing changed, or an error. Errors from the display
// leave state.monitor empty, so the next call lists the monitors afresh.
common::Expected<std::shared_ptr<const CapturedFrame>> capture_with_privacy_mask(CaptureState& state,
                                                                                 platform::DisplayConnection* display) {
    if (test_pattern_mode()) {
        const std::uint32_t t = state.test_frame++;
        auto frame = std::make_shared<const CapturedFrame>(draw_test_pattern(t));
        store_last_frame(frame);
        return std::shared_ptr<const CapturedFrame>(frame);
    }

    const std::uint64_t generation = monitor_generation();
    // Everything kept belongs to the earlier monitor choice, so it is dropped and the next picture
    // is compared with nothing. A generation that moves during this call is noticed by the next
    // one.
    if (generation != state.generation) {
        state.generation = generation;
        state.monitor.reset();
        state.last_hash = 0;
        state.last_frame.reset();
        state.changes_tracked = false;
    }

    if (display == nullptr) {
        auto own = platform::thread_display();
        if (!own) {
            // Noted before the reset, because it decides which message is reported.
            const bool had_monitor = state.monitor.has_value();
            state.monitor.reset();
            return common::Error(had_monitor ? kCaptureFailed : kListFailed, std::move(own).error());
        }
        display = *own;
    }

    if (!state.monitor) {
        auto monitors = display->monitors();
        if (!monitors) {
            return common::Error(kListFailed, std::move(monitors).error());
        }
        if (monitors->empty()) {
            return common::Error("no monitor");
        }
        const std::uint64_t chosen = chosen_monitor();
        std::size_t position = 0;
        // An index past the end of the list falls back to the primary monitor, or to the first
        // when none is marked: choice 2 with two monitors connected takes the primary.
        if (chosen < monitors->size()) {
            position = static_cast<std::size_t>(chosen);
        } else {
            const auto primary = std::find_if(monitors->begin(), monitors->end(), [](auto& m) { return m.primary; });
            position = primary == monitors->end() ? 0 : static_cast<std::size_t>(primary - monitors->begin());
        }
        state.monitor = (*monitors)[position];
    }

    const platform::Monitor monitor = *state.monitor;
    const std::size_t bytes = std::size_t{monitor.width} * monitor.height * 4;
    const float scale = monitor.scale > 0.0f ? monitor.scale : 1.0f;

    // The pointer is asked for first: the display then knows of all drawing up to that moment without
    // asking the server again.
    PictureOverlay overlay;
    // If the position cannot be read, the capture goes on without a pointer.
    if (auto cursor = display->cursor_position()) {
        const auto injected = read_last_injected_pointer();
        // A pointer within 2 pixels of the last injected position on both axes is taken as the
        // viewer's own and not drawn.
        const bool viewer_put_it_there = injected && std::abs(std::int64_t{cursor->x} - injected->x) <= 2 &&
                                         std::abs(std::int64_t{cursor->y} - injected->y) <= 2;
        // Desktop position to monitor position, in 64 bits so the subtraction cannot overflow: x
        // 2000 on a monitor that starts at 1920 becomes 80.
        const std::int64_t px = std::int64_t{cursor->x} - monitor.x;
        const std::int64_t py = std::int64_t{cursor->y} - monitor.y;
        if (!viewer_put_it_there && px >= 0 && px < monitor.width && py >= 0 && py < monitor.height) {
            overlay.pointer = PointerMark{static_cast<std::int32_t>(px), static_cast<std::int32_t>(py), scale};
        }
    }

    // Every few seconds every row is fetched again, in case the display missed reporting some drawing.
    const auto now = std::chrono::steady_clock::now();
    const bool full = !state.changes_tracked || now - state.last_full_fetch >= kFullFetchInterval;
    if (full) state.last_full_fetch = now;
    // Cleared until the fetched changes have been used. If a later step fails, those changes are
    // lost, and the flag makes the next call fetch every row.
    state.changes_tracked = false;
    auto drawn = display->fetch_changes(monitor, full);
    if (!drawn) {
        state.monitor.reset();
        return common::Error(kCaptureFailed, std::move(drawn).error());
    }

    write_capture_origin(CaptureOrigin{scale, monitor.x, monitor.y});

    // Planned before the comparison, since a moved mask needs a new picture even when nothing was
    // drawn.
    overlay.mask = plan_privacy_mask(*display, monitor.x, monitor.y, scale);

    const CapturedFrame* last = state.last_frame.get();
    // The previous picture can be compared only if it has the same size and its row values belong
    // to the last fingerprint.
    const bool comparable = last != nullptr && state.last_frame_hash == state.last_hash &&
                            last->width == monitor.width && last->height == monitor.height &&
                            last->pixels.size() == bytes && state.last_frame_rows.size() == monitor.height;
    const bool same_overlay = comparable && state.last_overlay == overlay;
    // The cheapest way out: nothing drawn and the same paint, so no pixels are read.
    if (same_overlay && drawn->empty()) {
        state.changes_tracked = true;
        return std::shared_ptr<const CapturedFrame>();
    }

    std::vector<std::uint8_t> pixels = take_buffer(state, bytes);
    if (auto read = display->read_fetched(monitor, pixels); !read) {
        state.monitor.reset();
        state.spare = std::move(pixels);
        return common::Error(kCaptureFailed, std::move(read).error());
    }
    state.changes_tracked = true;
    // The mask goes on before any picture is built from these pixels, and the pointer after it, so
    // the arrow stays visible over masked areas.
    paint_privacy_mask(pixels, monitor.width, monitor.height, overlay.mask);
    if (overlay.pointer) {
        draw_pointer(pixels, monitor.width, monitor.height, overlay.pointer->x, overlay.pointer->y,
                     overlay.pointer->scale);
    }

    // Rows equal to the last picture's leave the fingerprint's running value as it was there. With the
    // same paint, rows above the first one drawn on are known to be equal.
    const std::size_t row_bytes = std::size_t{monitor.width} * 4;
    std::size_t first_changed = 0;
    std::uint64_t running = kFingerprintBasis;
    if (comparable) {
        // With different paint even rows above the first drawn one may differ, so the comparison
        // starts at row 0.
        first_changed = same_overlay ? drawn->first : 0;
        while (first_changed < monitor.height &&
               std::memcmp(last->pixels.data() + first_changed * row_bytes, pixels.data() + first_changed * row_bytes,
                           row_bytes) == 0) {
            ++first_changed;
        }
        if (first_changed == monitor.height) {
            state.spare = std::move(pixels);
            // Remembering the new paint lets the next call take the early exit above if nothing is
            // drawn.
            state.last_overlay = std::move(overlay);
            return std::shared_ptr<const CapturedFrame>();
        }
        while (first_changed * row_bytes % 8 != 0) --first_changed;
        // Resuming needs a row that starts on an 8-byte group, hence the step back: with 12-byte
        // rows, row 3 starts at 36 and goes back to row 2 at 24. Row 0 always qualifies, so the
        // loop ends.
        running = state.last_frame_rows[first_changed];
    } else {
        state.last_frame_rows.assign(monitor.height, 0);
    }
    // A copy, so that leaving early below does not disturb the values that belong to last_frame.
    // Entries above first_changed carry over unchanged.
    std::vector<std::uint64_t> rows = state.last_frame_rows;
    const std::uint64_t hash =
        fingerprint_rows_from(pixels, row_bytes, monitor.width, monitor.height, first_changed, running, rows);
    if (hash == state.last_hash) {
        state.spare = std::move(pixels);
        return std::shared_ptr<const CapturedFrame>();
    }
    state.last_hash = hash;
    auto frame = pooled_frame(state);
    frame->pixels = std::move(pixels);
    frame->stride = std::uint64_t{monitor.width} * 4;
    frame->width = monitor.width;
    frame->height = monitor.height;
    frame->rgba = true;
    std::shared_ptr<const CapturedFrame> shared = std::move(frame);
    // These four fields and last_hash must describe the same picture, because the next call
    // resumes its fingerprint from them. Holding the picture here also keeps its buffer out of the
    // pool until a newer one replaces it.
    state.last_frame = shared;
    state.last_frame_hash = hash;
    state.last_frame_rows = std::move(rows);
    state.last_overlay = std::move(overlay);
    store_last_frame(shared);
    return shared;
}

}  // namespace qv::host
