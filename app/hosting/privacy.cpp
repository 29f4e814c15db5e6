/*
 * Changes what viewers are shown and builds the rows and the thumbnail the window displays of it.
 * Each setter loads the settings afresh, changes one part and saves them; the privacy setters then
 * go through save_privacy, which also refreshes the capture side, while the screen choice goes
 * through the monitor selection. set_app_private hands its list to set_private_apps, so both kinds
 * of list edit are normalised in one place. The row and preview builders work only on their
 * arguments, and thin wrappers feed them the host's current data.
 */
#include "app/hosting/privacy.hpp"

#include <algorithm>
#include <cctype>

#include "common/config.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "host/status/status.hpp"
#include "host/video/capture.hpp"
#include "host/video/capture_wake.hpp"
#include "host/video/monitors.hpp"

namespace qv::app {

namespace {

const std::shared_ptr<spdlog::logger>& privacy_log() {
    static const auto log = common::component_logger("quorvane::hosting");
    return log;
}

// Saves the settings and has the capture step read them again.
common::Expected<void> save_privacy(const common::HostSettings& settings) {
    auto saved = common::save_host_settings(settings);
    // Returning before the reload leaves the running capture on the settings it already has, in
    // step with the file that was not replaced.
    if (!saved) {
        privacy_log()->warn("could not write settings.json: {}", saved.error().full_text());
        return saved;
    }
    host::reload_privacy_settings();
    // A still screen is not captured again until something wakes it.
    host::wake_capture_stages();
    return {};
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // std::tolower is undefined for negative values, which bytes of non-ASCII letters have where
    // char is signed, hence the cast.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// A case-sensitive substring test, so both sides must be lower-cased by the caller: "mail" matches
// "web mail client". An empty word would match every text, which is why set_private_apps drops
// blanks.
bool contains_any(std::string_view text, std::span<const std::string> words) {
    return std::any_of(words.begin(), words.end(),
                       [&](const std::string& w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

common::Expected<void> set_full_view(bool on) {
    common::HostSettings settings = common::load_host_settings();
    settings.full_view = on;
    if (auto saved = save_privacy(settings); !saved) return saved;
    // Printed only once the save has succeeded, so the status line does not announce a view that
    // is not in effect.
    host::print_status_line(on ? "Viewers now see everything (full control)."
                               : "Safe view: Quorvane and private apps are hidden from viewers.");
    return {};
}

common::Expected<void> set_private_apps(std::span<const std::string> entries) {
    std::vector<std::string> list;
    for (const std::string& entry : entries) {
        // Normalising before the comparison makes differently typed entries count as one: " Mail",
        // "", "mail", "Chat" becomes "mail", "chat".
        std::string word = common::lower_unicode(common::trim_unicode(entry));
        if (word.empty() || std::find(list.begin(), list.end(), word) != list.end()) continue;
        list.push_back(std::move(word));
    }
    common::HostSettings settings = common::load_host_settings();
    settings.private_apps = std::move(list);
    // Set for an empty list too, so that clearing the list counts as a choice of the owner.
    settings.private_apps_set = true;
    return save_privacy(settings);
}

common::Expected<void> set_app_private(std::string_view name, bool make_private) {
    const std::string n = common::lower_unicode(common::trim_unicode(name));
    // The whole effective list is the starting point, so saving stores all its words as the
    // owner's, not just the one changed here.
    std::vector<std::string> list = host::effective_private_apps();
    // The test asks whether the word lies in the name, not the reverse. For "mail client" with
    // "mail" listed, making it private adds nothing and making it public removes "mail", which
    // stops matching other names too. A blank name adds an empty entry that set_private_apps drops
    // again.
    const auto in_name = [&](const std::string& word) { return n.find(word) != std::string::npos; };
    if (make_private) {
        if (std::none_of(list.begin(), list.end(), in_name)) list.push_back(n);
    } else {
        std::erase_if(list, in_name);
    }
    return set_private_apps(list);
}

std::vector<AppWindowRow> app_window_rows(std::span<const host::WindowEntry> windows,
                                          std::span<const std::string> private_words) {
    std::vector<AppWindowRow> rows;
    std::vector<std::string> seen;  // ASCII lower case
    for (const host::WindowEntry& w : windows) {
        if (w.own_hidden) continue;
        std::string name = common::trim_unicode(w.app_name);
        if (name.empty()) continue;
        const std::string lower = common::lower_unicode(name);
        if (lower.find("quorvane") != std::string::npos) continue;
        // Two foldings are in use: the Unicode one finds private words and the app's own name, the
        // ASCII one finds repeats. "Mail" and "MAIL" give one row with the first spelling, while
        // names differing only in the case of an accented letter keep separate rows.
        std::string key = ascii_lower(name);
        if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
        seen.push_back(std::move(key));
        // The name can be moved out here because the match reads the separate lower-cased copy.
        rows.push_back(AppWindowRow{std::move(name), contains_any(lower, private_words)});
    }
    // Rows that are equal after Unicode lower-casing can exist, and the stable sort keeps them in
    // window-list order.
    std::stable_sort(rows.begin(), rows.end(), [](const AppWindowRow& a, const AppWindowRow& b) {
        return common::lower_unicode(a.name) < common::lower_unicode(b.name);
    });
    return rows;
}

std::vector<AppWindowRow> open_app_windows() {
    const std::vector<std::string> words = host::private_apps_in_force();
    const std::vector<host::WindowEntry> windows = host::app_windows_cached();
    return app_window_rows(windows, words);
}

common::Expected<void> set_screen_offered(std::uint64_t index, bool offered, platform::DisplayConnection* display) {
    const std::vector<host::MonitorInfo> monitors = host::list_monitors(display);
    const std::uint64_t count = monitors.size();
    if (index >= count) return {};
    common::HostSettings settings = common::load_host_settings();
    // The stored form is first expanded into explicit indices, since an empty list stands for
    // every screen. With three screens and nothing stored, taking away 1 turns 0, 1, 2 into 0, 2;
    // offering it again gives all three, stored as empty. Stored indices of screens that are no
    // longer present drop out on the way.
    std::vector<std::uint64_t> choice;
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto& stored = settings.viewer_screens;
        if (stored.empty() || std::find(stored.begin(), stored.end(), i) != stored.end()) choice.push_back(i);
    }
    // Erasing first keeps the index from appearing twice when an already offered screen is offered
    // again.
    std::erase(choice, index);
    if (offered) choice.push_back(index);
    std::sort(choice.begin(), choice.end());
    // Leaves before anything is saved; it also guarantees that choice.front() below exists.
    if (choice.empty()) return {};
    settings.viewer_screens = choice.size() == count ? std::vector<std::uint64_t>{} : choice;
    if (auto saved = common::save_host_settings(settings); !saved) {
        privacy_log()->warn("could not write settings.json: {}", saved.error().full_text());
        return saved;
    }
    const std::uint64_t current = host::current_monitor_index(display);
    if (std::find(choice.begin(), choice.end(), current) != choice.end()) {
        // The captured screen stays as it is, so no selection takes place and raising the counter
        // is what signals the changed choice.
        host::monitor_changed().modify([](std::uint64_t& n) { ++n; });
    } else {
        host::select_monitor(choice.front(), display);
    }
    return {};
}

std::optional<ScreenPreview> screen_preview(const host::CapturedFrame& frame, std::uint32_t max_width) {
    if (frame.width == 0 || frame.height == 0) return std::nullopt;
    const std::uint64_t m = std::max<std::uint32_t>(max_width, 1);
    // Rounded up so the result is never wider than asked: 1920 pixels with a limit of 500 give
    // (1920 + 499) / 500 = 4, hence a width of 480. The limit was raised to at least 1 to avoid
    // dividing by zero.
    const std::uint64_t step = std::max<std::uint64_t>((frame.width + m - 1) / m, 1);
    ScreenPreview out;
    out.width = static_cast<std::uint32_t>(frame.width / step);
    out.height = static_cast<std::uint32_t>(frame.height / step);
    // A very wide, flat frame can have fewer rows than one step: 4000 by 3 with a limit of 500 has
    // step 8 and height 0, so only the size is returned.
    if (frame.height < step) return out;
    out.rgba.resize(std::size_t{out.width} * out.height * 4);
    std::uint8_t* to = out.rgba.data();
    // Frames come with either red or blue first; green is at offset 1 in both. The fourth source
    // byte is ignored and alpha written as 255.
    const std::size_t red = frame.rgba ? 0 : 2;
    const std::size_t blue = frame.rgba ? 2 : 0;
    for (std::uint64_t r = 0; r < out.height; ++r) {
        for (std::uint64_t c = 0; c < out.width; ++c, to += 4) {
            const std::uint64_t at = r * step * frame.stride + c * step * 4;
            // Checked for each pixel because stride and size come from the frame. The second test
            // catches an offset that wrapped around, and a short buffer discards the whole preview
            // rather than returning part of it.
            if (at + 4 > frame.pixels.size() || at + 4 < at) return std::nullopt;
            const std::uint8_t* p = frame.pixels.data() + at;
            to[0] = p[red];
            to[1] = p[1];
            to[2] = p[blue];
            to[3] = 255;
        }
    }
    return out;
}

std::optional<ScreenPreview> shared_screen_preview(std::uint32_t max_width) {
    // Holding the pointer keeps this frame alive while it is scaled, even if a newer one takes its
    // place.
    const std::shared_ptr<const host::CapturedFrame> frame = host::last_captured_frame();
    if (!frame) return std::nullopt;
    return screen_preview(*frame, max_width);
}

}  // namespace qv::app
