// The privacy mask: in safe view the system's own windows and the windows of private applications are
// painted over in every captured picture; in any view a window that keeps itself out of screen
// capture is shown as a striped box, and the person at the computer and the viewers are told once per
// application why.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/config.hpp"
#include "common/watch.hpp"
#include "platform/display.hpp"

namespace qv::host {

struct WindowEntry {
    std::string app_name;  // empty when unknown
    std::string title;
    // The client area in virtual-screen pixels.
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool is_shell = false;      // desktop background, panels and task bars
    bool hides_itself = false;  // another program keeps this window out of screen capture
    // One of this process's own windows that it keeps out of screen capture. X11 cannot leave such a
    // window out of a grab, so the mask covers it in every view.
    bool own_hidden = false;
};

struct MaskEntry {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t band = 0;  // rows at the top that stay visible when covered
    bool covered = false;
    bool striped = false;

    bool operator==(const MaskEntry&) const = default;
};

// The visible top-level windows, topmost first, of the given display.
std::vector<WindowEntry> list_windows(platform::DisplayConnection& display);

// The words that make an application private, lower-cased, trimmed, empty ones left out: the built-in
// list while the owner has saved none, else the owner's list.
std::vector<std::string> private_app_words(const common::HostSettings& settings);
// private_app_words of settings.json, read afresh.
std::vector<std::string> effective_private_apps();

// settings.json's full_view and private-app words, read on first use and kept until
// reload_privacy_settings, which the settings page calls after saving either of them; the reload also
// forgets the previous step's mask, so that a window the owner unmasked shows in the next picture.
bool full_view();
std::vector<std::string> private_apps_in_force();
void reload_privacy_settings();

// One entry per window, in the same order. words: lower-case private-app words (ignored in full view).
std::vector<MaskEntry> decide_mask(std::span<const WindowEntry> windows, float scale, bool full_view,
                                   std::span<const std::string> words);

// Paints entries already moved into picture coordinates onto RGBA (or BGRA) pixels with a stride of
// width x 4. A window stacked above (earlier in the list) keeps its own pixels.
void paint_privacy_mask(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                        std::span<const MaskEntry> entries);

// Remembers the previous step's mask for one second, so that a window that moved or closed stays
// covered where it was for that long.
class MaskMemory {
public:
    using Clock = std::chrono::steady_clock;
    // Stores `next`; gives the previous mask when it is under a second old and differs from `next`.
    std::optional<std::vector<MaskEntry>> remember(const std::vector<MaskEntry>& next, Clock::time_point now);
    // Drops the previous mask: the owner changed what is hidden, so the next picture shows just that.
    void forget();

private:
    std::mutex mutex_;
    std::optional<std::pair<std::vector<MaskEntry>, Clock::time_point>> previous_;
};

// The windows the window list of the open apps shows: those of the latest mask step while it is under two
// seconds old, else a listing of `display`'s (none: the calling thread's own connection) kept in its place.
// Other processes' windows, and this process's own windows that keep themselves out of capture
// (own_hidden). A display that cannot be reached lists none.
std::vector<WindowEntry> app_windows_cached(platform::DisplayConnection* display = nullptr,
                                            std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The latest note for viewers (none at start); set when a window that hides itself is first seen.
const common::WatchSender<std::optional<std::string>>& viewer_note();

// Announces, once per application for the life of the process, each window that hides itself.
void announce_hiding_windows(std::span<const WindowEntry> windows);

// What the mask paints on one picture, in picture coordinates: the previous step's mask while it is
// remembered, then this step's. Equal plans paint equal pixels on equal pictures.
struct PrivacyMaskPlan {
    std::optional<std::vector<MaskEntry>> previous;
    std::vector<MaskEntry> current;
    bool operator==(const PrivacyMaskPlan&) const = default;
};

// The mask step up to painting: list, announce, decide, remember. origin: the monitor's top-left
// corner on the virtual screen.
PrivacyMaskPlan plan_privacy_mask(platform::DisplayConnection& display, std::int32_t origin_x, std::int32_t origin_y,
                                  float scale);
void paint_privacy_mask(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                        const PrivacyMaskPlan& plan);

// The whole mask step on a captured monitor: plan and paint.
void apply_privacy_mask(platform::DisplayConnection& display, std::span<std::uint8_t> pixels, std::uint32_t width,
                        std::uint32_t height, std::int32_t origin_x, std::int32_t origin_y, float scale);

}  // namespace qv::host
