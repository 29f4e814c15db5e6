/*
 * Draws the Settings page for one frame and returns what the user asked for as a list of actions.
 * settings_page draws the tab bar and then the sections of the chosen tab, which put their
 * controls into cards and append to the shared `out` vector. No request is carried out here:
 * editable values are changed in place in SettingsState, SettingsView is only read, and the caller
 * receives the actions in the order they were pushed. A card's frame depends on the height of its
 * content, so it is painted last but layered underneath.
 */
#include "app/pages/settings_page.hpp"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cctype>

#include "app/pages/app_windows_list.hpp"
#include "common/text.hpp"

namespace qv::app {

namespace {

// Dimmer than the muted palette text of the descriptions by use: the second line of the password
// choices, the dot between links and the hand-drawn placeholder.
constexpr gui::Rgba kSubtitle{100, 106, 120};
// The blue pair tints the rows of owner_key_notes, the note pair below the restart note.
constexpr gui::Rgba kBlueFill{34, 42, 64};
constexpr gui::Rgba kBlueStroke{62, 86, 156};
constexpr gui::Rgba kNoteFill{54, 47, 36};
constexpr gui::Rgba kNoteStroke{146, 104, 36};

// A Dummy is an item, so ImGui's item spacing is added around it. With the vertical spacing of 4
// used for the sections, space(12) leaves 4 + 12 + 4 = 20 between its neighbours.
void space(float h) { ImGui::Dummy(ImVec2(0, h)); }

// Makes the window's content end at `right` while it lives, so that wrapped texts, fields and "the available
// width" stop at a card's inner edge.
class InnerRight {
public:
    // The smaller of the old and the new edge is taken, so a card inside a card can only narrow
    // the content further and never reach past the outer card's margin.
    explicit InnerRight(float right) : window_(ImGui::GetCurrentWindow()) {
        content_ = window_->ContentRegionRect.Max.x;
        work_ = window_->WorkRect.Max.x;
        window_->ContentRegionRect.Max.x = std::min(content_, right);
        window_->WorkRect.Max.x = std::min(work_, right);
    }
    // Puts back the edges read at construction. Nested guards must therefore end in reverse order,
    // which scoped locals do, and the stored window pointer makes sure the same window is
    // restored.
    ~InnerRight() {
        window_->ContentRegionRect.Max.x = content_;
        window_->WorkRect.Max.x = work_;
    }
    // A copy would restore the edges a second time when it ends, possibly while another guard
    // still needs them narrowed.
    InnerRight(const InnerRight&) = delete;
    InnerRight& operator=(const InnerRight&) = delete;

private:
    ImGuiWindow* window_;
    float content_;
    float work_;
};

// A card as wide as the column, as high as its content: margins 14, corner radius 12.
template <class Content>
void card(const char* id, Content content, gui::Rgba fill = gui::palette::card, gui::Rgba stroke = gui::palette::border) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // The start and the width are read before anything is drawn, since the frame painted at the
    // end needs them and the cursor and the right edge both change in between.
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    constexpr float kMargin = 14;
    ImDrawListSplitter layers;  // its own, so that cards inside cards work
    // The content goes to channel 1 and the frame later to channel 0. Merging puts channel 0
    // first, so the fill ends up behind content that was drawn before it.
    layers.Split(dl, 2);
    layers.SetCurrentChannel(dl, 1);
    ImGui::PushID(id);
    ImGui::SetCursorScreenPos(ImVec2(start.x + kMargin, start.y + kMargin));
    ImGui::BeginGroup();
    ImGui::PushItemWidth(width - 2 * kMargin);
    // The group takes the card's inner width, so that right-aligned rows end at the margin.
    ImGui::Dummy(ImVec2(width - 2 * kMargin, 0));
    // For a card 400 wide the item width is 372 and the content's right edge lies 386 from the
    // card's left, which leaves 14 on either side. The guard lives until the function returns.
    const InnerRight inner(start.x + width - kMargin);
    content();
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    ImGui::PopID();
    // The last item here is the group just closed, so its lower edge is that of the content.
    // Content 100 high ends at 114 below the start, and the card's bottom is then at 128. Another
    // item drawn before this line would break the measurement.
    const float bottom = ImGui::GetItemRectMax().y + kMargin;
    layers.SetCurrentChannel(dl, 0);
    dl->AddRectFilled(start, ImVec2(start.x + width, bottom), gui::to_u32(fill), 12);
    dl->AddRect(start, ImVec2(start.x + width, bottom), gui::to_u32(stroke), 12);
    layers.Merge(dl);
    // Goes back to the corner and claims the whole frame as one item, so that the next widget
    // starts below the bottom margin and not directly below the content.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, bottom - start.y));
    gui::DrawnItem frame;
    frame.kind = "card";
    frame.label = id;
    frame.rect = gui::Rect{start.x, start.y, start.x + width, bottom};
    frame.fill = fill;
    frame.stroke = stroke;
    gui::record(frame);
}

// Returns the width that card pushed as item width, so it gives the inner width only while the
// card's content is being drawn.
float inner_width() { return ImGui::CalcItemWidth(); }

void card_title(std::string_view text) { gui::label(text, 16, gui::palette::text, gui::FontStyle::Strong); }
void muted(std::string_view text) { gui::label(text, 13, gui::palette::muted, gui::FontStyle::Regular, true); }

SettingsAction request(SettingsRequest r) { return SettingsAction{r}; }
SettingsAction switched(SettingsRequest r, bool on) {
    SettingsAction a{r};
    a.on = on;
    return a;
}

// A switch whose shown state is `shown`; a click asks for the other state.
void switch_control(bool shown, SettingsRequest r, std::vector<SettingsAction>& out) {
    // The toggle works on a copy, so neither the record nor the view is changed here. The switch
    // goes on showing `shown` until whoever handles the action updates the value behind it.
    bool value = shown;
    if (gui::toggle_switch(value).changed) out.push_back(switched(r, value));
}

// A row of height 32 laid out from the right inside a tinted box.
template <class Content>
void note_box(const char* id, gui::Rgba fill, gui::Rgba stroke, Content content) {
    card(id, content, fill, stroke);
}

}  // namespace

// Cuts at commas and line ends without trimming or dropping anything: "a, b" gives "a" and " b",
// and a "\r\n" leaves an empty piece between its two characters. An empty text gives one empty
// piece, so the result is never an empty vector.
std::vector<std::string> split_private_apps_text(std::string_view text) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        if (c == ',' || c == '\n' || c == '\r') {
            pieces.push_back(std::move(piece));
            // A moved-from string has an unspecified value, so it is cleared before the next piece
            // is collected.
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    // The last piece has no separator after it and would be lost without this.
    pieces.push_back(std::move(piece));
    return pieces;
}

// Tells an owner key by its form alone: at least 16 characters after trimming, all of them hex
// digits in either case. A key that begins with "QV-" fails at the Q. The cast is needed because
// isxdigit is undefined for negative char values.
bool is_owner_key(std::string_view key) {
    const std::string_view t = common::trim_ascii_space(key);
    return t.size() >= 16 &&
           std::all_of(t.begin(), t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::optional<ServerStatusText> server_status_text(bool online, const std::optional<std::string>& relay_server,
                                                   const std::optional<std::string>& relay_error) {
    // The order decides: being online wins over an error that is still set, a missing server gives
    // no status at all, and a server without an error counts as still connecting.
    if (online) return ServerStatusText{"Connected", gui::palette::green};
    if (!relay_server) return std::nullopt;
    if (!relay_error) return ServerStatusText{"Connecting\u2026", gui::palette::amber};
    constexpr std::string_view kRejected = "registration rejected: ";
    const std::string& error = *relay_error;
    // A rejection is shown as the server's own words, in amber where other errors are red. The
    // prefix goes, and so does everything from " (Quorvane" on: "registration rejected: unknown
    // key (Quorvane 1)" becomes "The server says: unknown key".
    if (error.size() > 22 && error.starts_with(kRejected)) {
        std::string reason = error.substr(kRejected.size());
        if (const auto cut = reason.find(" (Quorvane"); cut != std::string::npos) reason.resize(cut);
        return ServerStatusText{"The server says: " + reason, gui::palette::amber};
    }
    return ServerStatusText{error, gui::palette::red};
}

// Draws the control first and the two texts in a group to its right. The id keeps controls with
// the same inner ImGui ID apart between rows, so it must be unique within its card.
void settings_row(const std::string& id, const std::function<void()>& control, std::string_view title,
                  std::string_view description) {
    ImGui::PushID(id.c_str());
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImGui::BeginGroup();
    control();
    ImGui::EndGroup();
    ImGui::SameLine(0, 8);
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 2));
    gui::label(title, gui::kBodySize, gui::palette::text);
    gui::label(description, 12.5f, gui::palette::muted, gui::FontStyle::Regular, true);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    // Measures the text group, the last item, and gives the row at least 34: texts that end 28
    // below the start make a row of 34, while a wrapped description that ends at 50 makes one of
    // 50.
    const float bottom = std::max(ImGui::GetItemRectMax().y, start.y + 34);
    ImGui::SetCursorScreenPos(ImVec2(start.x, bottom));
    // ImGui expects an item after the cursor was moved by hand, so that the group around it grows
    // to the new position. Without the empty item the enclosing card could end too high.
    ImGui::Dummy(ImVec2(0, 0));
    ImGui::PopID();
}

void password_mode_section(const SettingsView& view, std::vector<SettingsAction>& out) {
    // With a password from the environment there is nothing to choose here. settings_page makes
    // the same test, so as to leave out the gap after this card too.
    if (view.password_from_env) return;
    card("password", [&] {
        card_title("Password");
        muted("Only devices connecting for the first time need it.");
        space(6);
        static constexpr const char* kRows[3][2] = {
            {"Changes when Quorvane starts", "Recommended"},
            {"Changes after every session", "For giving the password to people you help once"},
            {"Stays the same", "Until you press \u201cNew password\u201d"}};
        for (unsigned i = 0; i < 3; ++i) {
            // The radio buttons share one label, so the row number is what gives each of them its
            // own ID.
            ImGui::PushID(static_cast<int>(i));
            // The row's place in kRows is the policy's number, here and in the action's index.
            // Reordering the rows would change what a click selects.
            const bool selected = view.password_policy == i;
            // A click on the row already selected asks for nothing.
            if (ImGui::RadioButton("##policy", selected) && !selected) {
                SettingsAction a{SettingsRequest::PasswordPolicy};
                a.index = i;
                out.push_back(a);
            }
            // The record must be taken while the radio button is still the last item, that is
            // before the labels are drawn.
            gui::DrawnItem radio = gui::last_item_record("radio", kRows[i][0]);
            radio.selected = selected;
            gui::record(radio);
            ImGui::SameLine();
            ImGui::BeginGroup();
            gui::label(kRows[i][0], gui::kBodySize, gui::palette::text);
            gui::label(kRows[i][1], 12, kSubtitle);
            ImGui::EndGroup();
            ImGui::PopID();
        }
        space(6);
        if (gui::show_button(gui::secondary_button("New password now")).clicked) {
            out.push_back(request(SettingsRequest::NewPasswordNow));
        }
    });
}

void trusted_devices_link(const SettingsView& view, std::vector<SettingsAction>& out) {
    card("trusted devices", [&] {
        card_title("Devices that don't need the password");
        space(6);
        settings_row(
            "devices",
            [&] {
                if (gui::show_button(gui::secondary_button("Open Devices")).clicked) {
                    out.push_back(request(SettingsRequest::OpenDevices));
                }
            },
            "", std::to_string(view.trusted_devices) + " device(s): your own devices and trusted ones, and who is blocked.");
    });
}

void view_mode_section(const SettingsView& view, std::vector<SettingsAction>& out) {
    card("view mode", [&] {
        card_title("What viewers see");
        space(6);
        // Index 0 is the safe view and index 1 the full one, in the order of the picker's labels.
        int chosen = view.full_view ? 1 : 0;
        const gui::Response picked = gui::segmented_picker_index({"\U0001F6E1 Safe view", "\U0001F5A5 Everything"},
                                                                 {"", ""}, chosen);
        // The choice is compared with the view as well, so picking the mode already in force sends
        // no request. The picker's index is local and is set again from the view on the next
        // frame.
        if (picked.changed && (chosen == 1) != view.full_view) out.push_back(switched(SettingsRequest::FullView, chosen == 1));
        muted(view.full_view ? "Viewers see the screen exactly as you do, Quorvane included. They still can't use "
                               "Quorvane itself; only your own devices may."
                             : "Quorvane and the private apps below are blacked out for viewers. Their clicks and keys "
                               "can't use Quorvane in either view; your own devices (\u201cMy devices\u201d on the "
                               "Devices page) may.");
    });
}

// Typing changes only the text in the record. The list goes out as pieces when "Save list" is
// clicked, made from the text as it stands at that moment.
void private_apps_section(SettingsState& settings, std::vector<SettingsAction>& out) {
    card("private apps", [&] {
        card_title("Private apps");
        muted("Windows whose app or title contains one of these words are blacked out in the safe view (Windows, "
              "macOS, X11). Browsers keep their tab bar visible so viewers can switch tabs.");
        space(6);
        ImGui::PushStyleColor(ImGuiCol_FrameBg, gui::to_vec4(gui::palette::field));
        ImGui::PushID(&settings.private_apps_text);
        // Remembered before the field is drawn, because the placeholder below is painted over the
        // field afterwards.
        const ImVec2 field_at = ImGui::GetCursorScreenPos();
        ImGui::InputTextMultiline("##private apps", &settings.private_apps_text, ImVec2(inner_width(), 64));
        gui::DrawnItem field = gui::last_item_record("text_field", "keepass, bitwarden, banking");
        field.fill = gui::palette::field;
        gui::record(field);
        // ImGui's multi-line input takes no hint text, so the placeholder is drawn by hand. It
        // disappears as soon as the field is active, so that it does not lie under the caret. The
        // test relies on the field still being the last item.
        if (settings.private_apps_text.empty() && !ImGui::IsItemActive()) {
            ImGui::GetWindowDrawList()->AddText(ImVec2(field_at.x + 8, field_at.y + 6), gui::to_u32(kSubtitle),
                                                "keepass, bitwarden, banking");
        }
        ImGui::PopID();
        ImGui::PopStyleColor();
        space(6);
        if (gui::show_button(gui::secondary_button("Save list")).clicked) {
            SettingsAction a{SettingsRequest::SavePrivateApps};
            a.pieces = split_private_apps_text(settings.private_apps_text);
            out.push_back(std::move(a));
        }
        space(4);
        muted("Some apps hide themselves from every screen capture (e.g. Signal's \u201cScreen security\u201d); turn "
              "that off in the app if viewers should see it.");
    });
}

// The direct switch shows the view's value and the local network switch the record's. Both only
// send a request, and the restart note depends on restart_needed, which is not set here.
void connections_section(SettingsState& settings, const SettingsView& view, std::vector<SettingsAction>& out) {
    card("connections", [&] {
        settings_row(
            "direct", [&] { switch_control(view.direct_allowed, SettingsRequest::DirectAllowed, out); },
            "Direct connections when possible",
            "Picture, sound and input go straight between the devices instead of through the server \u2014 still "
            "end-to-end encrypted. The devices learn each other's internet address.");
        gui::divider();
        settings_row(
            "lan", [&] { switch_control(settings.lan_on, SettingsRequest::LanAllowed, out); },
            "Allow connections from the local network",
            "Computers on the same Wi-Fi can connect without the server. The phone page on the local network is "
            "plain http (not encrypted).");
        if (settings.restart_needed) {
            space(6);
            note_box("restart note", kNoteFill, kNoteStroke, [&] {
                gui::list_row([&](gui::RowFromRight& row) {
                    const gui::Button restart = gui::primary_button("Restart now");
                    // Places run from right to left, so the button takes the right edge first and
                    // the note then goes to its left.
                    row.place(110, 30);
                    if (gui::show_button(restart, true, ImVec2(110, 30)).clicked) {
                        out.push_back(request(SettingsRequest::RestartNow));
                    }
                    const char* note = "Restart Quorvane to apply this.";
                    // The text is measured at the current font size but drawn at 13, so the width
                    // is scaled: 208 measured at size 16 becomes 208 * 13 / 16 + 4 = 173. The
                    // extra 4 keep rounding from cutting the text.
                    const float w = ImGui::CalcTextSize(note).x * 13 / ImGui::GetFontSize() + 4;
                    row.place(w, 18);
                    gui::label(note, 13, gui::palette::text);
                });
            });
        }
    });
}

void update_switches(const SettingsView& view, std::vector<SettingsAction>& out) {
    // An unknown host is replaced by general words, so that the sentence below still reads
    // properly.
    const std::string host = view.update_host.empty() ? std::string("the update server") : view.update_host;
    settings_row(
        "update check", [&] { switch_control(view.update_check, SettingsRequest::UpdateCheck, out); },
        "Check for new versions", "Asks " + host + " twice a day which version is current; nothing else is sent.");
    gui::divider();
    settings_row(
        "auto update", [&] { switch_control(view.auto_update, SettingsRequest::AutoUpdate, out); },
        "Install updates automatically",
        "Only when nobody is connected, after a 30-second notice. Updates are signed and checked before they run. "
        "On Linux (.deb) the desktop asks for your password, so you start those yourself.");
}

void received_files_row(const SettingsView& view, std::vector<SettingsAction>& out) {
    settings_row(
        "received files",
        [&] {
            if (gui::show_button(gui::secondary_button("Open folder")).clicked) {
                out.push_back(request(SettingsRequest::OpenReceivedFiles));
            }
        },
        "Received files", view.received_files_dir);
}

void general_section(SettingsState& settings, const SettingsView& view, std::vector<SettingsAction>& out) {
    card("general", [&] {
        settings_row(
            "autostart", [&] { switch_control(settings.autostart, SettingsRequest::Autostart, out); },
            "Start Quorvane when I log in", "So this computer can be reached after a restart.");
        gui::divider();
        update_switches(view, out);
        gui::divider();
        received_files_row(view, out);
    });
}

void about_section(const SettingsView& view, std::vector<SettingsAction>& out) {
    card("about", [&] {
        gui::label("Quorvane 0.15.1", gui::kBodySize, gui::palette::text);
        // The address travels in the action's text and is also shown on hover, so the user can see
        // the full target before clicking, even where the label is shorter.
        const auto link = [&](const std::string& text, const std::string& address) {
            if (gui::show_button(gui::muted_text(text)).clicked) {
                SettingsAction a{SettingsRequest::OpenLink};
                a.text = address;
                out.push_back(std::move(a));
            }
            gui::hover_text(address);
        };
        // Remembers whether the product link was drawn, because the dot belongs between two links
        // and must not stand before a lone source link.
        bool first = true;
        if (!view.product_url.empty()) {
            std::string shown = view.product_url;
            // Only the label loses its scheme, up to and including "://". The request keeps the
            // complete address.
            if (const auto scheme = shown.find("://"); scheme != std::string::npos) shown.erase(0, scheme + 3);
            link(shown, view.product_url);
            first = false;
        }
        if (!view.source_url.empty()) {
            if (!first) {
                ImGui::SameLine();
                gui::label("\u00b7", 13, kSubtitle);
                ImGui::SameLine();
            }
            link("Source code (GPL-3.0)", view.source_url);
        }
        if (!view.security_contact.empty()) muted("Security problems: " + view.security_contact);
    });
}

// Edits the key in the record in place. Whether it is masked is kept there as well, so the choice
// lasts from one frame to the next.
void access_key_field(SettingsState& settings, std::vector<SettingsAction>& out) {
    // Leaves 120 at the right for the buttons, but never makes the field narrower than 120: with
    // 400 available it is 280 wide, with 200 it is 120.
    const float width = std::max(ImGui::GetContentRegionAvail().x - 120, 120.0f);
    gui::text_field(settings.access_key_text, "QV-XXXXX-\u2026", width, !settings.show_access_key);
    ImGui::SameLine();
    if (gui::show_button(gui::muted_text(settings.show_access_key ? "Hide" : "Show")).clicked) {
        settings.show_access_key = !settings.show_access_key;
    }
    // The button is offered only when something is left after trimming, and the trimmed key is
    // what gets copied. Spaces around a pasted key stay in the field itself.
    const std::string_view key = common::trim_ascii_space(settings.access_key_text);
    if (!key.empty()) {
        ImGui::SameLine();
        if (gui::show_button(gui::muted_text("Copy")).clicked) {
            SettingsAction a{SettingsRequest::CopyAccessKey};
            a.text = std::string(key);
            out.push_back(std::move(a));
        }
    }
}

void server_fields(SettingsState& settings, std::vector<SettingsAction>& out) {
    // While the computer is not to be reached over the internet the fields are greyed out but keep
    // their texts. The matching EndDisabled must run on each path, so there is no early return
    // between the two.
    ImGui::BeginDisabled(!settings.reachable);
    const auto row = [&](int n, const char* label, const char* hover, const std::function<void()>& field) {
        ImGui::PushID(n);
        const ImVec2 start = ImGui::GetCursorScreenPos();
        // Odd rows get a stripe, here the Server row alone. It is drawn before the label and the
        // field so that it lies behind them.
        if (n % 2 == 1) {
            ImGui::GetWindowDrawList()->AddRectFilled(start, ImVec2(start.x + inner_width(), start.y + 34),
                                                      ImGui::GetColorU32(ImGuiCol_TableRowBgAlt));
        }
        ImGui::BeginGroup();
        // Makes the label group at least 120 wide, so that the hover text answers across the
        // column and not just over the letters. hover_text has to follow while the group is the
        // last item.
        ImGui::Dummy(ImVec2(120, 0));
        ImGui::SetCursorScreenPos(ImVec2(start.x + 4, start.y + 8));
        gui::label(label, 13, gui::palette::muted);
        ImGui::EndGroup();
        gui::hover_text(hover);
        ImGui::SetCursorScreenPos(ImVec2(start.x + 124, start.y + 1));
        field();
        // Goes below the last item the field drew, or at least 30 below the start, plus 4. A field
        // that ends at 27 thus gives a row of 34, exactly the height of the stripe.
        ImGui::SetCursorScreenPos(ImVec2(start.x, std::max(ImGui::GetItemRectMax().y, start.y + 30) + 4));
        ImGui::Dummy(ImVec2(0, 0));
        ImGui::PopID();
    };
    row(0, "Access key", "Lets this computer use the server; ask the server owner for one",
        [&] { access_key_field(settings, out); });
    row(1, "Server", "Leave empty for the built-in server; another relay: host:33202",
        [&] { gui::text_field(settings.server_text, "built-in server"); });
    // Only the placeholder of the phone address depends on this: with a server of one's own an
    // address is expected, otherwise the built-in server's page is meant. A server text of nothing
    // but spaces counts as empty.
    const bool own_server = !common::trim_ascii_space(settings.server_text).empty();
    row(2, "Phone address", "Web address phones open, e.g. https://relay.example.org",
        [&] { gui::text_field(settings.web_url_text, own_server ? "https://\u2026" : "built-in server's page"); });
    ImGui::EndDisabled();
}

// The request carries no values, so whoever handles it has to take the server fields from the
// record. The button stands outside the disabled block, so switching the internet off can be saved
// too.
void save_server_button(const SettingsView& view, std::vector<SettingsAction>& out) {
    if (gui::show_button(gui::primary_button("Save and reconnect")).clicked) {
        out.push_back(request(SettingsRequest::SaveServer));
    }
    if (const auto status = server_status_text(view.online, view.relay_server, view.relay_error)) {
        ImGui::SameLine(0, 12);
        // Moves the status text down towards the middle of the taller button, since SameLine alone
        // would align it near the button's top.
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 6);
        gui::label(status->text, 13, status->colour);
    }
}

void internet_section(SettingsState& settings, const SettingsView& view, std::vector<SettingsAction>& out) {
    card("internet", [&] {
        settings_row(
            "reachable",
            [&] {
                // Unlike the switches drawn by switch_control, this one writes the record directly
                // and queues no action. The fields below react in the same frame, because
                // server_fields reads the new value.
                bool on = settings.reachable;
                if (gui::toggle_switch(on).changed) settings.reachable = on;
            },
            "Reachable over the internet", "Through a relay server. Off: only your local network can reach this computer.");
        gui::divider();
        server_fields(settings, out);
        space(6);
        muted("Connecting to other computers needs no key. The access key only makes this computer reachable from "
              "anywhere.");
        space(10);
        save_server_button(view, out);
    });
}

// Shows at most one row. An owner key gets the way to the Access keys page, even with reachability
// off. Otherwise, while reachability is on, an empty key or a rejected registration leads to the
// e-mail sign-in; any other key, or a different error, shows nothing.
void owner_key_notes(const SettingsState& settings, const SettingsView& view, std::vector<SettingsAction>& out) {
    const auto blue_row = [&](const char* id, const char* text, const char* button, SettingsRequest r) {
        space(12);
        card(id, [&] {
            gui::list_row([&](gui::RowFromRight& row) {
                const gui::Button b = gui::primary_button(button);
                // Unlike the restart button, this one fits its text: a caption measuring 82 gives
                // a button 82 + 28 = 110 wide.
                const float bw = ImGui::CalcTextSize(button).x + 28;
                row.place(bw, 30);
                if (gui::show_button(b, true, ImVec2(bw, 30)).clicked) out.push_back(request(r));
                // Scaled to the drawn size of 13 as in the restart note, then capped by the space
                // to the left of the button. In a very narrow window that space may be zero or
                // less, so the next line keeps the width at 1 or more.
                const float w = std::min(ImGui::CalcTextSize(text).x * 13 / ImGui::GetFontSize() + 4, row.right() - ImGui::GetWindowPos().x);
                row.place(std::max(w, 1.0f), 18);
                gui::label(text, 13, gui::palette::text);
            });
        }, kBlueFill, kBlueStroke);
    };
    const std::string_view key = common::trim_ascii_space(settings.access_key_text);
    if (is_owner_key(key)) {
        blue_row("owner key", "This is the server's owner key: you can give other people access keys.", "Access keys",
                 SettingsRequest::OpenAccessKeys);
    } else if (settings.reachable &&
               (key.empty() || (view.relay_error && view.relay_error->starts_with("registration rejected")))) {
        blue_row("sign in", "No access key? Get a free one with your email address.", "Sign in with email",
                 SettingsRequest::SignInWithEmail);
    }
}

// Has to be called within an ImGui frame and window. The two item spacings, 8 for the header and
// tab bar and 4 for the sections, are each popped before the function returns.
std::vector<SettingsAction> settings_page(gui::UiContext&, SettingsState& settings, const SettingsView& view) {
    std::vector<SettingsAction> out;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
    gui::page_header("Settings", "");
    // The tab bar in a dark pill.
    {
        const ImVec2 start = ImGui::GetCursorScreenPos();
        ImDrawList* dl = ImGui::GetWindowDrawList();
        ImDrawListSplitter layers;
        layers.Split(dl, 2);
        layers.SetCurrentChannel(dl, 1);
        ImGui::SetCursorScreenPos(ImVec2(start.x + 4, start.y + 4));
        // A stored tab number above 4 is treated as 4, here and in the switch below. The record
        // itself is changed only when the user picks a tab.
        int tab = std::min<int>(settings.settings_tab, 4);
        const std::vector<std::string> labels(std::begin(kSettingsTabs), std::end(kSettingsTabs));
        if (gui::segmented_picker_index(labels, std::vector<std::string>(labels.size()), tab).changed && tab >= 0) {
            settings.settings_tab = static_cast<std::uint8_t>(tab);
        }
        // The pill's size is taken from the picker as the last item, with 4 of padding on each
        // side. As in card, the background is painted afterwards into the lower layer.
        const ImVec2 end = ImGui::GetItemRectMax();
        layers.SetCurrentChannel(dl, 0);
        dl->AddRectFilled(start, ImVec2(end.x + 4, end.y + 4), gui::to_u32(gui::palette::field), 10);
        layers.Merge(dl);
        ImGui::SetCursorScreenPos(ImVec2(start.x, end.y + 4));
        space(12);
    }
    ImGui::PopStyleVar();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 4));
    const auto gap = [] { space(12); };
    switch (std::min<std::uint8_t>(settings.settings_tab, 4)) {
    case 0:
        internet_section(settings, view, out);
        owner_key_notes(settings, view, out);
        break;
    case 1:
        if (!view.password_from_env) {
            password_mode_section(view, out);
            gap();
        }
        trusted_devices_link(view, out);
        break;
    case 2: {
        view_mode_section(view, out);
        gap();
        card("open apps", [&] {
            AppWindowsListResult result;
            // Without a reading of the open applications the list is drawn with no rows; reading
            // them is left to the caller.
            const std::vector<std::pair<std::string, bool>> rows =
                settings.open_apps ? settings.open_apps->rows : std::vector<std::pair<std::string, bool>>{};
            app_windows_list("Open apps", "Switch an app on to black out its windows for viewers in the safe view.",
                             view.full_view, rows, result);
            // The list reports through `result`, and a single frame can yield both a switched app
            // and the wish for the safe view. Both are passed on, in this order.
            if (result.change) {
                SettingsAction a{SettingsRequest::AppSwitched};
                a.text = result.change->name;
                a.on = result.change->hidden;
                out.push_back(std::move(a));
            }
            if (result.switch_to_safe_view) out.push_back(switched(SettingsRequest::FullView, false));
        });
        gap();
        private_apps_section(settings, out);
        break;
    }
    case 3:
        connections_section(settings, view, out);
        break;
    // Reached with tab 4, and through the clamp also with any larger stored number.
    default:
        general_section(settings, view, out);
        gap();
        about_section(view, out);
    }
    ImGui::PopStyleVar();
    return out;
}

}  // namespace qv::app
