// The home screen's card "Connect to a computer": the connect form with invite links, the computers heard on
// the local network and the recent computers. It draws from the fields it is handed and returns what the
// person asked for; the shell runs the connect action.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/gui/ui_context.hpp"
#include "app/pages/home_state.hpp"
#include "app/recents/recents.hpp"

namespace qv::app {

struct InviteLink {
    std::string id;        // 9 digits
    std::string password;  // decoded
};

// The ID and password of an invite link in `text`; none unless its fragment holds an "id" of exactly 9 digits.
std::optional<InviteLink> parse_invite_link(std::string_view text);

// A connect the form asked for: the target trimmed, the typed password or the saved one, the saved device token
// when it is usable (64 characters).
struct ConnectChoice {
    std::string target;
    std::string password;
    std::optional<std::string> device;
};
ConnectChoice credentials_for_target(const std::vector<RecentEntry>& recents, std::string_view target_text,
                                     const std::string& password_text);

// The password field's hint for the typed target.
std::string password_hint(const std::vector<RecentEntry>& recents, std::string_view target_text);

// What the card may read and change.
struct ConnectCardFields {
    std::string& target_text;
    std::string& password_text;
    bool& show_typed_password;
    const std::string& connect_message;
    std::vector<RecentEntry>& recents;
    std::map<std::string, std::optional<gui::Texture>>& thumbnails;
    std::vector<LanEntry> lan_rows;  // a copy, this computer's own announcement already left out
};

struct ConnectCardResult {
    std::optional<ConnectChoice> connect;
    std::optional<std::string> toast;
    bool recents_changed = false;  // the list is to be saved
};

// Reads a picture file of the configuration folder by its name; none when it cannot be read.
using ThumbnailReader = std::function<std::optional<std::vector<std::uint8_t>>(const std::string& name)>;
ThumbnailReader config_folder_thumbnails();

ConnectCardResult connect_card(ConnectCardFields fields, gui::UiContext& ui, const ThumbnailReader& read_thumbnail);

}  // namespace qv::app
