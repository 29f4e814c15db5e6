// What the login teaches the recent-computers list while a session runs (the password that worked, a
// granted device token, a password or token that stopped working) and the thumbnail of the remote screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/gui/ui_context.hpp"
#include "app/net/viewer_shared.hpp"
#include "app/viewer/viewer_state.hpp"

namespace qv::app {

struct LoginEvents {
    bool accepted = false;
    bool wrong_password = false;
    std::optional<std::string> granted_device_token{};
    bool device_rejected = false;
};

// Handles the events in this order: accepted, wrong password, granted token, rejected device. True when a
// rejected device made the window end the session (and, with a saved password, start a new one).
bool apply_login_events(ViewerWindowState& app, const LoginEvents& events, gui::UiContext* ui);

// "thumb_{target}.png" with every character that is not a letter or digit replaced by "_".
std::string thumbnail_file_name(std::string_view target);
// 320 × H, H = 320 / width × height (single precision, cut toward zero, at least 1).
std::uint32_t thumbnail_height(std::uint32_t width, std::uint32_t height);
// Writes the picture as the target's thumbnail in the configuration folder (owner-only, atomically);
// the file name when written.
std::optional<std::string> make_thumbnail(const ViewerImage& picture, std::string_view target);
// The first picture of the session becomes the thumbnail of the recent entry named exactly as the target.
void thumbnail_step(ViewerWindowState& app, const ViewerImage& picture);

}  // namespace qv::app
