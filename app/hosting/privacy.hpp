// What the app's viewers see, changed from the Settings page while the host runs: everything or the safe
// view, which applications are private, which screens viewers may choose by themselves; and the lists and
// the small picture the window shows of it. Each change is saved to settings.json and then read again by
// the capture step, so the next picture follows it. A failed save is returned and changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "host/convert/captured_frame.hpp"
#include "host/privacy/privacy.hpp"

namespace qv::app {

// One application with open windows: its name as the window list gives it (trimmed), and whether one of
// the private-app words is contained in its lower-cased name.
struct AppWindowRow {
    std::string name;
    bool is_private = false;
    bool operator==(const AppWindowRow&) const = default;
};

// A picture of what viewers see: RGBA, rows top to bottom, alpha 255; no pixels when it has no rows.
struct ScreenPreview {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

// Saves full_view and prints "Viewers now see everything (full control)." or "Safe view: Quorvane and
// private apps are hidden from viewers.".
common::Expected<void> set_full_view(bool on);
// Saves the entries trimmed and lower-cased, blanks and repeats dropped, in the order of first occurrence,
// as the owner's list (so an empty list means no private apps).
common::Expected<void> set_private_apps(std::span<const std::string> entries);
// Adds the lower-cased name unless an entry it contains is private already; or removes every entry the
// name contains. Saves the list in both cases.
common::Expected<void> set_app_private(std::string_view name, bool make_private);

// The rows of the window list: other processes' windows only, each application once (names compared
// without regard to ASCII case), never this app's own ("quorvane" in the name), sorted by lower-cased name.
std::vector<AppWindowRow> app_window_rows(std::span<const host::WindowEntry> windows,
                                          std::span<const std::string> private_words);
// app_window_rows of the host's window list and the private-app words in force.
std::vector<AppWindowRow> open_app_windows();

// Offers a screen to viewers or takes it away; at least one screen always stays offered (taking the last
// one away changes nothing), and all offered are stored as the empty list. When the captured screen is
// taken away, the lowest offered one is captured instead. An index that is no screen changes nothing.
// `display`: where the screens are listed (none: the calling thread's own connection).
common::Expected<void> set_screen_offered(std::uint64_t index, bool offered,
                                          platform::DisplayConnection* display = nullptr);

// The newest picture viewers were sent, every step-th pixel of every step-th row, step = ceil(width /
// max_width): none before the first picture, for an empty one, or when the picture's bytes end before a
// row it names.
std::optional<ScreenPreview> screen_preview(const host::CapturedFrame& frame, std::uint32_t max_width);
std::optional<ScreenPreview> shared_screen_preview(std::uint32_t max_width);

}  // namespace qv::app
