/*
 * Decides which windows a captured picture must not show and paints boxes over them.
 * plan_privacy_mask lists the windows, announces those that hide themselves, decides a mask from
 * the cached settings and fetches the mask before it; paint_privacy_mask then draws both into the
 * pixels. The painter takes earlier entries as lying in front of later ones, so the order of the
 * window list must survive up to the painting. The caches and the previous mask are shared by the
 * whole process, each under its own lock, and cached settings stay in force until
 * reload_privacy_settings.
 */
#include "host/privacy/privacy.hpp"

#include <spdlog/spdlog.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "common/text.hpp"
#include "host/status/status.hpp"

namespace qv::host {
namespace {

constexpr std::array<const char*, 9> kBuiltInPrivateApps{"keepass", "bitwarden", "1password",   "lastpass", "dashlane",
                                                         "keeper",  "enpass",    "proton pass", "authy"};

// Looked for inside the lower-cased application name, to tell whether a window matched by its
// title keeps a visible top band.
constexpr std::array<std::string_view, 13> kBrowserWords{"chrome",   "chromium", "firefox", "msedge", "edge",
                                                         "brave",    "opera",    "vivaldi", "safari", "librewolf",
                                                         "waterfox", "zen",      "arc"};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

bool any_word_in(std::string_view text, std::span<const std::string> words) {
    return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return contains(text, w); });
}

// Application names by process id; forgotten every 30 s so that a new process under a reused id is
// named afresh.
struct AppNameCache {
    std::mutex mutex;
    std::map<std::uint32_t, std::string> names;
    std::chrono::steady_clock::time_point cleared = std::chrono::steady_clock::now();
};
AppNameCache app_names;

// The owner's view setting and private-app words, read on first use and kept until the settings change.
struct PrivacySettings {
    bool full_view = false;
    std::vector<std::string> words;
};

std::mutex privacy_settings_mutex;
std::optional<PrivacySettings> privacy_settings_cache;

// Gives a copy, so callers need no lock afterwards. Loading under the lock makes simultaneous
// first callers load once and keeps a reload from falling between the load and the store.
PrivacySettings cached_privacy_settings() {
    std::lock_guard lock(privacy_settings_mutex);
    if (!privacy_settings_cache) {
        const common::HostSettings settings = common::load_host_settings();
        privacy_settings_cache = PrivacySettings{settings.full_view, private_app_words(settings)};
    }
    return *privacy_settings_cache;
}

std::mutex announced_mutex;
// Names already announced; nothing is removed, so a name is announced once per run however many
// windows it has.
std::set<std::string> announced_hiders;

MaskMemory previous_mask;

constexpr auto kWindowListLife = std::chrono::seconds(2);

struct WindowListCache {
    std::mutex mutex;
    std::vector<WindowEntry> windows;
    std::optional<std::chrono::steady_clock::time_point> taken;
};
WindowListCache window_list_cache;

void keep_window_list(const std::vector<WindowEntry>& windows, std::chrono::steady_clock::time_point now) {
    // Copied before the lock, so other threads do not wait for the allocation.
    std::vector<WindowEntry> copy = windows;
    std::lock_guard lock(window_list_cache.mutex);
    window_list_cache.windows.swap(copy);
    window_list_cache.taken = now;
    // The old list is freed here, after the lock.
}

// The greatest height of the band left visible at a window's top: 88 at scale 1.0, 132 at 1.5. NaN
// and values beyond the range are handled before the cast, since converting a double that does not
// fit is undefined behaviour.
std::int32_t band_limit(float scale) {
    const double b = std::round(static_cast<double>(scale) * 88.0);
    if (std::isnan(b)) return 0;
    if (b >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (b <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(b);
}

MaskEntry decide_one(const WindowEntry& w, std::int32_t band_max, bool full_view, std::span<const std::string> words) {
    // A window that hides itself starts out striped; if a rule below also covers it, the painter
    // draws it solid instead.
    MaskEntry e{w.x, w.y, w.width, w.height, 0, false, w.hides_itself};
    // Tested before full_view, so the host's own windows marked here are boxed even when the owner
    // shows everything.
    if (w.own_hidden) {
        e.covered = true;
        return e;
    }
    if (full_view || w.title == "Quorvane session" || w.is_shell) {
        return e;
    }
    const std::string app = common::lower_unicode(w.app_name);
    const std::string title = common::lower_unicode(w.title);
    // The application name may contain "quorvane", but the title must equal it, so a page that
    // just mentions the name is not covered for that. `words` must already be in lower case, as
    // private_app_words gives them.
    const bool app_match = contains(app, "quorvane") || title == "quorvane" || any_word_in(app, words);
    const bool title_match = any_word_in(title, words);
    if (app_match) {
        e.covered = true;
    } else if (title_match) {
        e.covered = true;
        const bool browser = std::any_of(kBrowserWords.begin(), kBrowserWords.end(),
                                         [&](std::string_view b) { return contains(app, b); });
        if (browser) {
            // A third of the window, up to the limit: at scale 1.0 a height of 900 leaves 88
            // visible and a height of 150 leaves 50. A match on the application name leaves no
            // band.
            e.band = std::min(w.height / 3, band_max);
        }
    }
    return e;
}

}  // namespace

std::vector<WindowEntry> list_windows(platform::DisplayConnection& display) {
    auto windows = display.windows();
    if (!windows) {
        return {};
    }
    const auto own_pid = static_cast<std::uint32_t>(::getpid());
    std::vector<WindowEntry> list;
    // Held for the whole pass, name lookups included, because the loop both reads and fills the
    // shared map.
    std::lock_guard lock(app_names.mutex);
    const auto now = std::chrono::steady_clock::now();
    if (now - app_names.cleared > std::chrono::seconds(30)) {
        app_names.names.clear();
        app_names.cleared = now;
    }
    for (const platform::WindowInfo& info : *windows) {
        // A window left out here gets no box and does not shield what lies behind it: the painter
        // draws straight across it where a lower window is covered.
        if (!info.visible || info.minimized || info.width <= 0 || info.height <= 0) continue;
        if (info.kind == platform::WindowKind::Tool && info.title.empty()) continue;
        const bool own = info.pid != 0 && info.pid == own_pid;
        // The host's ordinary windows are left out; those excluded from capture stay listed and
        // are boxed.
        if (own && !info.excluded_from_capture) continue;

        WindowEntry entry;
        if (info.pid != 0) {
            auto found = app_names.names.find(info.pid);
            if (found == app_names.names.end()) {
                found = app_names.names.emplace(info.pid, platform::app_name_of_process(info.pid)).first;
            }
            entry.app_name = found->second;
        }
        // This fallback is not cached, as it belongs to the window and the map holds one name per
        // process. An empty name is cached too, so the lookup is not repeated until the next
        // clearing.
        if (entry.app_name.empty()) {
            entry.app_name = info.class_name;
        }
        entry.title = info.title;
        entry.x = info.x;
        entry.y = info.y;
        entry.width = info.width;
        entry.height = info.height;
        entry.is_shell = info.kind == platform::WindowKind::Desktop || info.kind == platform::WindowKind::Dock;
        // Kept apart from own_hidden, so the host's own windows are neither striped nor announced
        // to viewers.
        entry.hides_itself = info.excluded_from_capture && !own;
        entry.own_hidden = own;
        list.push_back(std::move(entry));
    }
    return list;
}

std::vector<std::string> private_app_words(const common::HostSettings& settings) {
    std::vector<std::string> words;
    // The flag tells a list the owner emptied from one that was not set: the emptied list gives no
    // words at all, not the built-in ones.
    if (settings.private_apps.empty() && !settings.private_apps_set) {
        words.assign(kBuiltInPrivateApps.begin(), kBuiltInPrivateApps.end());
        return words;
    }
    for (const std::string& app : settings.private_apps) {
        // A hand-edited blank word would match every window.
        std::string word = common::lower_unicode(common::trim_unicode(app));
        if (!word.empty()) {
            words.push_back(std::move(word));
        }
    }
    return words;
}

// Goes past the cache, so it can differ from private_apps_in_force until the next reload.
std::vector<std::string> effective_private_apps() { return private_app_words(common::load_host_settings()); }

bool full_view() { return cached_privacy_settings().full_view; }

std::vector<std::string> private_apps_in_force() { return cached_privacy_settings().words; }

void reload_privacy_settings() {
    {
        std::lock_guard lock(privacy_settings_mutex);
        privacy_settings_cache.reset();
    }
    // Otherwise a mask decided under the old settings could still be painted over a picture
    // planned within the next second.
    previous_mask.forget();
}

// Gives one entry per window in the same order, uncovered ones included, because the painter needs
// those to know what lies in front.
std::vector<MaskEntry> decide_mask(std::span<const WindowEntry> windows, float scale, bool full_view,
                                   std::span<const std::string> words) {
    const std::int32_t band_max = band_limit(scale);
    std::vector<MaskEntry> mask;
    mask.reserve(windows.size());
    for (const WindowEntry& w : windows) {
        mask.push_back(decide_one(w, band_max, full_view, full_view ? std::span<const std::string>{} : words));
    }
    return mask;
}

// Works row by row: a row starts as the window's columns clipped to the picture, and each window
// in front cuts its own columns out. `pixels` must hold width * height * 4 bytes without padding
// between rows, and the entries must already be relative to the picture.
void paint_privacy_mask(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                        std::span<const MaskEntry> entries) {
    struct Span {
        std::int64_t from, to;
    };
    // 64-bit, so that position plus size cannot overflow for windows far off the picture.
    const std::int64_t w = width;
    const std::int64_t h = height;
    std::vector<Span> spans;
    std::vector<Span> next;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const MaskEntry& e = entries[i];
        if (!e.covered && !e.striped) continue;
        const std::int64_t top = e.y;
        const std::int64_t bottom = top + e.height;
        const std::int64_t left = e.x;
        const std::int64_t right = left + e.width;
        // The band is left out for covered windows alone; stripes fill the full height. A window
        // wholly above or below the picture gives an empty range of rows.
        const std::int64_t row_from = std::max<std::int64_t>(top + (e.covered ? e.band : 0), 0);
        const std::int64_t row_to = std::min(bottom, h);
        const std::int64_t col_from = std::max<std::int64_t>(left, 0);
        const std::int64_t col_to = std::min(right, w);
        for (std::int64_t r = row_from; r < row_to; ++r) {
            spans.assign(1, Span{col_from, col_to});
            for (std::size_t j = 0; j < i && !spans.empty(); ++j) {
                const MaskEntry& above = entries[j];
                if (r < above.y || r >= std::int64_t{above.y} + above.height) continue;
                const std::int64_t cut_from = above.x;
                const std::int64_t cut_to = std::int64_t{above.x} + above.width;
                next.clear();
                // A span of columns 100 to 500 behind a window over 200 to 300 becomes 100 to 200
                // and 300 to 500. A window in front that spans it all leaves nothing, which ends
                // the search for this row.
                for (const Span& s : spans) {
                    if (std::min(s.to, cut_from) > s.from) next.push_back({s.from, std::min(s.to, cut_from)});
                    if (s.to > std::max(s.from, cut_to)) next.push_back({std::max(s.from, cut_to), s.to});
                }
                spans.swap(next);
            }
            std::uint8_t* row = pixels.data() + static_cast<std::size_t>(r) * width * 4;
            for (const Span& s : spans) {
                for (std::int64_t c = s.from; c < s.to; ++c) {
                    std::uint8_t* p = row + c * 4;
                    // The sum is constant along a diagonal, which slants the stripes: sums 0 to 13
                    // are dark, 14 to 27 light, 28 dark again.
                    const bool light = !e.covered && ((r + c) / 14) % 2 == 1;
                    p[0] = light ? 46 : 24;
                    p[1] = light ? 46 : 24;
                    p[2] = light ? 54 : 28;
                    p[3] = 255;
                }
            }
        }
    }
}

// Stores the new mask and returns the one before it if that is under a second old and different.
// Painting both also covers the place a private window has just left.
std::optional<std::vector<MaskEntry>> MaskMemory::remember(const std::vector<MaskEntry>& next, Clock::time_point now) {
    std::optional<std::vector<MaskEntry>> kept;
    std::lock_guard lock(mutex_);
    // Callers take `now` before the lock, so it may lie before the stored time; that counts as
    // recent.
    if (previous_ && (now < previous_->second || now - previous_->second < std::chrono::seconds(1))) {
        // Must come before the emplace below, which destroys the stored mask.
        kept = std::move(previous_->first);
    }
    // The time is renewed even for an unchanged mask, so the age counts from the last call, not
    // the last change.
    previous_.emplace(next, now);
    if (kept && *kept == next) {
        kept.reset();
    }
    return kept;
}

// Reuses a list under 2 s old, including those plan_privacy_mask leaves. The lock is released
// before a new listing, so two threads may list at once and the later store stays. A null
// `display` means the calling thread's own connection; if that fails, the empty result is not
// cached.
std::vector<WindowEntry> app_windows_cached(platform::DisplayConnection* display,
                                            std::chrono::steady_clock::time_point now) {
    {
        std::lock_guard lock(window_list_cache.mutex);
        const auto taken = window_list_cache.taken;
        if (taken && now >= *taken && now - *taken < kWindowListLife) return window_list_cache.windows;
    }
    if (display == nullptr) {
        auto own = platform::thread_display();
        if (!own) return {};
        display = *own;
    }
    std::vector<WindowEntry> windows = list_windows(*display);
    keep_window_list(windows, now);
    return windows;
}

void MaskMemory::forget() {
    std::lock_guard lock(mutex_);
    previous_.reset();
}

// One channel for the whole process, made at the first call and holding no note until something is
// sent.
const common::WatchSender<std::optional<std::string>>& viewer_note() {
    static const common::WatchSender<std::optional<std::string>> sender(std::nullopt);
    return sender;
}

void announce_hiding_windows(std::span<const WindowEntry> windows) {
    for (const WindowEntry& w : windows) {
        if (!w.hides_itself) continue;
        std::string name = common::trim_unicode(w.app_name);
        if (name.empty()) {
            name = common::trim_unicode(w.title);
        }
        {
            std::lock_guard lock(announced_mutex);
            // Testing and marking are one step, so two threads cannot both announce a name; the
            // lock is gone before the printing and sending.
            if (!announced_hiders.insert(name).second) continue;
        }
        print_status_line(name +
                          " hides its window from screen sharing (its own setting, e.g. Signal: Settings, "
                          "Privacy, Screen security). Viewers see a striped box there.");
        viewer_note().send(name + " hides its window from screen sharing; you see a striped box where it is.");
    }
}

PrivacyMaskPlan plan_privacy_mask(platform::DisplayConnection& display, std::int32_t origin_x, std::int32_t origin_y,
                                  float scale) {
    const std::vector<WindowEntry> windows = list_windows(display);
    keep_window_list(windows, std::chrono::steady_clock::now());
    announce_hiding_windows(windows);
    // One copy for the whole plan, so the view setting and the words come from the same load.
    const PrivacySettings settings = cached_privacy_settings();
    PrivacyMaskPlan plan;
    plan.current = decide_mask(windows, scale, settings.full_view, settings.words);
    // Compared and stored in desktop coordinates, before the shift below, so a changed picture
    // origin alone does not make two masks differ. Both are then shifted by the current origin.
    plan.previous = previous_mask.remember(plan.current, MaskMemory::Clock::now());
    const auto to_picture = [&](std::vector<MaskEntry>& list) {
        for (MaskEntry& e : list) {
            e.x -= origin_x;
            e.y -= origin_y;
        }
    };
    if (plan.previous) to_picture(*plan.previous);
    to_picture(plan.current);
    return plan;
}

void paint_privacy_mask(std::span<std::uint8_t> pixels, std::uint32_t width, std::uint32_t height,
                        const PrivacyMaskPlan& plan) {
    // Painting just adds: what the older mask boxed stays boxed, and where both paint, the newer
    // one decides between solid and striped.
    if (plan.previous) paint_privacy_mask(pixels, width, height, *plan.previous);
    paint_privacy_mask(pixels, width, height, plan.current);
}

// Lists the windows at the moment of the call, when the pixels already exist; planning and
// painting can be called separately where the listing must come at another time.
void apply_privacy_mask(platform::DisplayConnection& display, std::span<std::uint8_t> pixels, std::uint32_t width,
                        std::uint32_t height, std::int32_t origin_x, std::int32_t origin_y, float scale) {
    paint_privacy_mask(pixels, width, height, plan_privacy_mask(display, origin_x, origin_y, scale));
}

}  // namespace qv::host
