/*
 * Draws the connect form, the computers on the local network and the recent ones, and turns Enter
 * or a click into the credentials to connect with. Form and rows go through the same function,
 * which combines the target and the typed password with what the matching recent entry has saved.
 * An invite link typed as the target is replaced by its ID and password before the password field
 * is drawn. No connection is made here; the caller gets the choice, a toast and a flag that the
 * recent list changed.
 */
#include "app/pages/connect_card.hpp"

#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/gui/app_icon.hpp"
#include "app/gui/look.hpp"
#include "common/config.hpp"
#include "common/ids.hpp"
#include "common/text.hpp"

namespace qv::app {

namespace {

// A saved token of another length counts as no token. The hint, the row badge and the connect
// choice all compare with this value, so that they agree on which devices are trusted.
constexpr std::size_t kUsableTokenLength = 64;

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A "%" without two hex digits after it stays as it is, so "100%" is unchanged, and "+" is not
// turned into a space. Bytes are collected before the UTF-8 conversion because one character can
// span several escapes: "%C3%A9" gives two bytes and a single letter.
std::string percent_decode(std::string_view text) {
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return common::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

const RecentEntry* same_entry(const std::vector<RecentEntry>& recents, std::string_view target) {
    for (const RecentEntry& e : recents) {
        if (same_computer(e.addr, target)) return &e;
    }
    return nullptr;
}

void picture_placeholder() {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(pos, ImVec2(pos.x + 80, pos.y + 46), gui::to_u32(gui::palette::card), 6);
    ImGui::Dummy(ImVec2(80, 46));
    const ImVec2 after = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(ImVec2(pos.x + 30, pos.y + 11));
    gui::label("\U0001F5A5", 20, gui::palette::dim);
    ImGui::SetCursorScreenPos(after);
}

// None when there is no reader, the file cannot be read, the image cannot be decoded or no texture
// is made. The caller keeps that outcome too.
std::optional<gui::Texture> load_thumbnail(gui::UiContext& ui, const ThumbnailReader& read, const std::string& addr,
                                           const std::string& name) {
    auto bytes = read ? read(name) : std::nullopt;
    if (!bytes) return std::nullopt;
    auto image = gui::decode_image(*bytes);
    if (!image) return std::nullopt;
    return ui.create_texture("thumb " + addr, image->width, image->height, image->rgba);
}

// A small card of one row: fill secondary, corner radius 10, margins 12 and 8.
template <class Content>
void row_card(const char* id, Content content) {
    ImGui::PushID(id);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, gui::to_vec4(gui::palette::secondary));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 10);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(12, 8));
    ImGui::BeginChild("row", ImVec2(ImGui::GetContentRegionAvail().x, 34 + 16), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
    content();
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    ImGui::PopID();
}

}  // namespace

// Splits the text after the first "#" at "&" and takes the two-letter keys "id" and "pw"; other
// parts are skipped, and a repeated key takes its last value. Splitting comes before decoding, so
// "pw=a%26b" gives the password "a&b" instead of ending at the "&". A missing password becomes an
// empty one, while a missing or wrong-sized ID rejects the link.
std::optional<InviteLink> parse_invite_link(std::string_view text) {
    text = common::trim_ascii_space(text);
    const std::size_t hash = text.find('#');
    if (hash == std::string_view::npos) return std::nullopt;
    std::optional<std::string> id, password;
    std::string_view rest = text.substr(hash + 1);
    for (;;) {
        const std::size_t amp = rest.find('&');
        const std::string_view part = rest.substr(0, amp);
        const std::size_t eq = part.find('=');
        if (eq == 2) {
            const std::string_view key = part.substr(0, 2), value = part.substr(3);
            if (key == "id") id = keep_digits(value);
            if (key == "pw") password = percent_decode(value);
        }
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
    if (!id || id->size() != 9) return std::nullopt;
    return InviteLink{*id, password.value_or("")};
}

// A usable token comes first: with one, the typed password is passed on unchanged, even if empty,
// and the saved password is not filled in. Without one, a blank password is replaced by the saved
// one. Spaces alone count as blank, but a password with other characters keeps its outer spaces.
ConnectChoice credentials_for_target(const std::vector<RecentEntry>& recents, std::string_view target_text,
                                     const std::string& password_text) {
    ConnectChoice choice;
    choice.target = std::string(common::trim_ascii_space(target_text));
    choice.password = password_text;
    const RecentEntry* entry = same_entry(recents, choice.target);
    if (entry && entry->device.size() == kUsableTokenLength) choice.device = entry->device;
    if (!choice.device && common::trim_ascii_space(choice.password).empty() && entry && !entry->password.empty()) {
        choice.password = entry->password;
    }
    return choice;
}

// Tests the token before the saved password, the same order as in credentials_for_target, so the
// hint tells what an empty field will lead to.
std::string password_hint(const std::vector<RecentEntry>& recents, std::string_view target_text) {
    const RecentEntry* entry = same_entry(recents, target_text);
    if (entry && entry->device.size() == kUsableTokenLength) return "not needed \u2014 this device is trusted";
    if (entry && !entry->password.empty()) return "saved \u2014 leave empty to use it";
    return "shown on that computer";
}

ThumbnailReader config_folder_thumbnails() {
    return [](const std::string& name) -> std::optional<std::vector<std::uint8_t>> {
        // Only a plain file name of the folder: a name from the file must not lead elsewhere.
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
        auto dir = common::config_dir();
        if (!dir) return std::nullopt;
        std::ifstream in(*dir / name, std::ios::binary);
        if (!in) return std::nullopt;
        // An empty file gives an empty vector, not none; it is then up to the image decoder to
        // reject it.
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    };
}

// The fields struct is passed by value but holds references, so assignments to the target, the
// password and the recent list reach the caller at once. Only lan_rows is a copy.
ConnectCardResult connect_card(ConnectCardFields f, gui::UiContext& ui, const ThumbnailReader& read_thumbnail) {
    ConnectCardResult result;
    gui::home_label("Connect to a computer");
    gui::section_caption("COMPUTER ID OR ADDRESS");
    gui::text_field(f.target_text, "123 456 789 or an invite link");
    bool enter = false;
    // A field gives up its focus on Enter; the key press is seen in the same frame.
    const bool enter_pressed = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false);
    // This asks about the item drawn last, so it must directly follow its text field. Leaving the
    // field by a mouse click also deactivates it, which is why the key press is required as well.
    if (ImGui::IsItemDeactivated() && enter_pressed) enter = true;
    // Runs before the password field and the connect check, so pressing Enter on a pasted link
    // connects with the ID and password just filled in. A link without a password empties the
    // password field. Text with "#" that is no valid invite stays as typed.
    if (f.target_text.find('#') != std::string::npos) {
        if (auto invite = parse_invite_link(f.target_text)) {
            f.target_text = invite->id;
            f.password_text = invite->password;
            result.toast = "Invite link: ID and password filled in";
        }
    }

    gui::section_caption("PASSWORD");
    // Leaves 36 units for the eye button beside the field: 300 available gives a field of 264.
    const float width = std::max(80.0f, ImGui::GetContentRegionAvail().x - 36);
    gui::text_field(f.password_text, password_hint(f.recents, f.target_text), width, !f.show_typed_password);
    if (ImGui::IsItemDeactivated() && enter_pressed) enter = true;
    ImGui::SameLine();
    const bool masked = !f.show_typed_password;
    if (gui::icon_button(masked ? gui::IconKind::Show : gui::IconKind::Hide,
                         masked ? "Show the password" : "Hide the password")
            .clicked) {
        f.show_typed_password = !f.show_typed_password;
    }
    ImGui::Dummy(ImVec2(0, 10));
    if (gui::add_button(gui::primary_button("Connect"), 40).clicked) enter = true;
    if (enter) result.connect = credentials_for_target(f.recents, f.target_text, f.password_text);
    if (!f.connect_message.empty()) {
        ImGui::Dummy(ImVec2(0, 4));
        gui::label(f.connect_message, 13.5f, gui::palette::amber, gui::FontStyle::Regular, true);
    }

    if (!f.lan_rows.empty()) {
        gui::section_caption("ON THIS NETWORK");
        for (const LanEntry& lan : f.lan_rows) {
            const std::string key = lan.addr + ":" + std::to_string(lan.port);
            row_card(key.c_str(), [&] {
                gui::list_row([&](gui::RowFromRight& row) {
                    const gui::Button button = gui::secondary_button("Connect");
                    row.place(80, 30);
                    if (gui::show_button(button, true, ImVec2(80, 30)).clicked) {
                        // The address goes in with its port, and a password already typed in the
                        // form is used for this computer too.
                        f.target_text = key;
                        result.connect = credentials_for_target(f.recents, f.target_text, f.password_text);
                    }
                    // Placing the button moved the cursor to the right, so the text goes back to
                    // the row's top left corner, inside the margins of 12 and 8.
                    ImGui::SetCursorScreenPos(ImVec2(ImGui::GetWindowPos().x + 12, ImGui::GetWindowPos().y + 8));
                    gui::scoped_ui(key, "\U0001F5A5  " + lan.name, lan.addr);
                });
            });
        }
    }

    if (!f.recents.empty()) {
        ImGui::Dummy(ImVec2(0, 10));
        const ImVec2 top = ImGui::GetCursorScreenPos();
        gui::label("RECENT", 11.5f, gui::palette::muted, gui::FontStyle::Strong);
        ImGui::SetCursorScreenPos(ImVec2(top.x + ImGui::GetContentRegionAvail().x - 56, top.y));
        bool cleared = false;
        if (gui::show_button(gui::secondary_button("Clear"), true, ImVec2(56, 22)).clicked) {
            std::erase_if(f.recents, [](const RecentEntry& e) { return !e.fav; });
            result.recents_changed = true;
            cleared = true;
        }
        gui::hover_text("Forget recent computers (favorites stay)");
        // After "Clear" the rows are skipped for this frame; the remaining favorites appear with
        // the next one.
        for (std::size_t i = 0; !cleared && i < f.recents.size(); ++i) {
            RecentEntry& e = f.recents[i];
            bool chosen = false;
            row_card(("recent " + e.addr).c_str(), [&] {
                const std::optional<gui::Texture>* picture = nullptr;
                if (e.thumb) {
                    auto found = f.thumbnails.find(e.addr);
                    if (found == f.thumbnails.end()) {
                        // A failed load is stored as an empty entry, so the file is not read and
                        // decoded again every frame. References into a std::map survive later
                        // insertions, which keeps the pointer below valid.
                        found = f.thumbnails.emplace(e.addr, load_thumbnail(ui, read_thumbnail, e.addr, *e.thumb)).first;
                    }
                    picture = &found->second;
                }
                const ImVec2 start = ImGui::GetCursorScreenPos();
                gui::list_row([&](gui::RowFromRight& row) {
                    row.place(28, 28);
                    if (gui::styled_button(e.fav ? "\u2605" : "\u2606",
                                           e.fav ? "Remove from favorites" : "Keep as favorite")
                            .clicked) {
                        e.fav = !e.fav;
                        result.recents_changed = true;
                    }
                    row.place(80, 30);
                    if (gui::show_button(gui::secondary_button("Connect"), true, ImVec2(80, 30)).clicked) chosen = true;
                    ImGui::SetCursorScreenPos(start);
                    if (picture && *picture) {
                        const gui::Texture& t = **picture;
                        ImGui::Image(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(t.id.value)),
                                     ImVec2(80, 46));
                    } else {
                        picture_placeholder();
                    }
                    ImGui::SameLine(0, 4);
                    const std::string title = e.name.empty() ? common::format_id(e.addr) : e.name;
                    std::string detail = e.name.empty() ? "" : common::format_id(e.addr);
                    std::string badge;
                    // The token outranks the saved password, as it does when connecting. A named
                    // computer shows its address and then the badge; an unnamed one has the
                    // address as its title and only the badge below.
                    if (e.device.size() == kUsableTokenLength) {
                        badge = "trusted";
                    } else if (!e.password.empty()) {
                        badge = "password saved";
                    }
                    if (!badge.empty()) detail = detail.empty() ? badge : detail + " \u00B7 " + badge;
                    gui::scoped_ui(e.addr, title, detail);
                });
            });
            if (chosen) {
                f.target_text = e.addr;
                // Text typed for another computer must not be sent to this one. With the field
                // empty, credentials_for_target falls back to this entry's token or saved
                // password.
                f.password_text.clear();
                result.connect = credentials_for_target(f.recents, f.target_text, f.password_text);
                break;
            }
        }
    }
    return result;
}

}  // namespace qv::app
