/*
 * Keeps the recent-computers list in step with a running session: login results change the saved
 * password or device token of the entry that matches app.session_target, and the first picture
 * becomes its thumbnail. Both paths work on app.recents and call save_recents after changing an
 * entry. Login events are taken one kind after another, so an earlier one decides what a later one
 * finds in the entry. The thumbnail path shrinks the picture, encodes it as PNG in memory, writes
 * the file and then stores its name in the entry.
 */
#include "app/viewer/recent_updates.hpp"

#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <unicode/uchar.h>

#include <algorithm>

#include "app/gui/fonts.hpp"
#include "app/viewer/session_slot.hpp"
#include "common/config.hpp"

namespace qv::app {

namespace {

// The pointer leads into app.recents, so it must not be kept across anything that adds or removes
// entries; null when no entry stands for the session's computer.
RecentEntry* matching(ViewerWindowState& app) {
    auto found = std::find_if(app.recents.begin(), app.recents.end(),
                              [&](const RecentEntry& e) { return same_computer(e.addr, app.session_target); });
    return found == app.recents.end() ? nullptr : &*found;
}

void append_png(void* context, void* data, int size) {
    auto* out = static_cast<std::string*>(context);
    out->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

bool apply_login_events(ViewerWindowState& app, const LoginEvents& events, gui::UiContext* ui) {
    if (events.accepted) {
        app.password_text.clear();
        if (!app.session_password.empty()) {
            // Taken out of app, so a password is learnt once; without a matching entry it is
            // dropped.
            std::string password = std::exchange(app.session_password, std::string());
            RecentEntry* entry = matching(app);
            if (entry && entry->password != password) {
                entry->password = std::move(password);
                save_recents(app.recents);
            }
        }
    }
    if (events.wrong_password) {
        if (RecentEntry* entry = matching(app); entry && !entry->password.empty()) {
            // Cleared before the rejected-device step below, so events that report both end at a
            // message instead of reconnecting with the password that just failed.
            entry->password.clear();
            save_recents(app.recents);
        }
        app.connect_message = "Wrong password (the computer may have a new one).";
    }
    if (events.granted_device_token) {
        if (RecentEntry* entry = matching(app)) {
            entry->device = *events.granted_device_token;
            save_recents(app.recents);
        }
    }
    if (events.device_rejected) {
        RecentEntry* entry = matching(app);
        if (entry) {
            entry->device.clear();
            save_recents(app.recents);
        }
        if (entry && !entry->password.empty()) {
            // Copies, because entry leads into app.recents and the target lives in app, and
            // end_viewer_session works on app. session_password is set after that call so that the
            // new login can store it once accepted.
            const std::string password = entry->password;
            const std::string target = app.session_target;
            end_viewer_session(app, ui);
            app.session_password = password;
            if (app.connect_again) app.connect_again(app, target, password, ui);
            // True even when no connect_again is set: the session has ended either way.
            return true;
        }
        app.connect_message = "That computer no longer trusts this device: enter its password.";
    }
    return false;
}

std::string thumbnail_file_name(std::string_view target) {
    std::string name = "thumb_";
    // "my-pc.lan" gives "thumb_my_pc_lan.png". u_isalnum also accepts letters outside ASCII, so é
    // (U+00E9) stays, as the bytes C3 A9.
    for (char32_t c : gui::utf8_code_points(target)) {
        if (u_isalnum(static_cast<UChar32>(c))) {
            // Keep the character's own bytes.
            std::string one;
            if (c < 0x80) {
                one.push_back(static_cast<char>(c));
            } else if (c < 0x800) {
                one = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
            } else if (c < 0x10000) {
                one = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
            } else {
                one = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
            }
            name += one;
        } else {
            name += '_';
        }
    }
    return name + ".png";
}

std::uint32_t thumbnail_height(std::uint32_t width, std::uint32_t height) {
    // 1280 × 720 gives 0.25 × 720 = 180. A zero width makes this infinite and so the largest
    // value; zero by zero is NaN, which fails both tests and ends as 1.
    const float h = (320.0f / static_cast<float>(width)) * static_cast<float>(height);
    std::uint32_t out = 0;
    if (h >= 4294967296.0f) {
        out = 0xFFFFFFFFu;
    } else if (h >= 1.0f) {
        out = static_cast<std::uint32_t>(h);
    }
    return std::max<std::uint32_t>(out, 1);
}

std::optional<std::string> make_thumbnail(const ViewerImage& picture, std::string_view target) {
    if (picture.width == 0 || picture.height == 0) return std::nullopt;
    // Counted in 64 bits, since 40000 × 40000 × 4 already exceeds 32; with a shorter buffer the
    // resize would read past its end.
    const std::uint64_t needed = std::uint64_t{picture.width} * picture.height * 4;
    if (picture.rgba.size() < needed) return std::nullopt;
    const std::uint32_t h = thumbnail_height(picture.width, picture.height);
    // A thumbnail of absurd height (a 1-pixel-wide picture) is not worth the memory.
    if (h > 16384) return std::nullopt;
    std::vector<std::uint8_t> small;
    const std::uint8_t* pixels = picture.rgba.data();
    if (picture.width != 320 || picture.height != h) {
        small.resize(std::size_t{320} * h * 4);
        // A stride of 0 means tightly packed rows. The linear colour space averages the bytes as
        // stored, with no gamma conversion.
        if (!stbir_resize_uint8_generic(picture.rgba.data(), static_cast<int>(picture.width),
                                        static_cast<int>(picture.height), 0, small.data(), 320, static_cast<int>(h), 0,
                                        4, STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                        STBIR_COLORSPACE_LINEAR, nullptr)) {
            return std::nullopt;
        }
        pixels = small.data();
    }
    std::string png;
    if (!stbi_write_png_to_func(&append_png, &png, 320, static_cast<int>(h), 4, pixels, 320 * 4)) return std::nullopt;
    auto dir = common::config_dir();
    if (!dir) return std::nullopt;
    const std::string name = thumbnail_file_name(target);
    if (!common::write_config_file(*dir / name, png)) return std::nullopt;
    return name;
}

void thumbnail_step(ViewerWindowState& app, const ViewerImage& picture) {
    if (app.thumbnail_saved) return;
    // Set before the attempt, so a picture that cannot be saved is not encoded again on every
    // later call.
    app.thumbnail_saved = true;
    auto name = make_thumbnail(picture, app.session_target);
    if (!name) return;
    auto entry = std::find_if(app.recents.begin(), app.recents.end(),
                              [&](const RecentEntry& e) { return e.addr == app.session_target; });
    if (entry == app.recents.end()) return;
    entry->thumb = *name;
    save_recents(app.recents);
}

}  // namespace qv::app
