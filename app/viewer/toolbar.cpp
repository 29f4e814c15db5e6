/*
 * Draws a viewer session's toolbar for one frame and turns clicks into messages to the remote
 * computer or changes in the app's fields. The values shown come from a session snapshot, while
 * the row helper decides before each item whether it still fits on the current line. The Keys and
 * Settings buttons open popups, whose content sends key sequences and quality choices or edits
 * local settings. Messages leave through the outgoing port, and the fields of the shared session
 * object are written through its lock. Items drawn with ImGui directly are recorded right
 * afterwards, because the record describes the last item submitted.
 */
#include "app/viewer/toolbar.hpp"

#include <cmath>

#include <fmt/format.h>
#include <imgui.h>

#include "app/gui/fonts.hpp"
#include "app/gui/look.hpp"
#include "app/net/connection.hpp"
#include "app/viewer/session_slot.hpp"
#include "common/text.hpp"

namespace qv::app {

namespace {

using common::KeyCode;
using common::NamedKey;
namespace palette = gui::palette;

constexpr gui::Rgba kDanger{229, 72, 77};
constexpr gui::Rgba kToolbarFill{34, 38, 47};
constexpr gui::Rgba kToolbarOutline{44, 49, 60};
constexpr gui::Rgba kGreen{47, 191, 113};

gui::Button toolbar_button(std::string text) {
    return gui::make_button(std::move(text), kToolbarFill, palette::text, gui::Stroke{1.0f, kToolbarOutline});
}

float button_width(const std::string& text) {
    return gui::text_size(gui::app_font(gui::kButtonSize), gui::kButtonSize, text).x +
           2 * ImGui::GetStyle().FramePadding.x;
}

// Lays items out left to right, starting a new line when the next would pass the right edge.
class WrapRow {
public:
    // The right edge is fixed here in screen coordinates, before any item moves the cursor, so the
    // row has to be created where its first item will be drawn.
    WrapRow() : right_(ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x) {}
    void next(float width, float gap = 6.0f) {
        // The first item has no neighbour in this row; the last item's rectangle would belong to
        // something drawn earlier.
        if (first_) {
            first_ = false;
            return;
        }
        const float end = ImGui::GetItemRectMax().x;
        // With the edge at 800 and the last item ending at 700, a width of 90 gives 700 + 6 + 90 =
        // 796 and stays on the line, while 100 gives 806 and wraps.
        if (end + gap + width > right_) return;  // the layout starts the next line by itself
        ImGui::SameLine(0, gap);
    }

private:
    float right_;
    bool first_ = true;
};

std::string whole(float v) { return fmt::format("{}", static_cast<long long>(std::lround(v))); }

// Call it directly after the button, before another item is submitted. The hover flag matters for
// a disabled button, which ImGui otherwise reports as not hovered.
void menu_button_record(const std::string& label, bool enabled, bool clicked) {
    gui::DrawnItem item = gui::last_item_record("menu_button", label);
    item.enabled = enabled;
    item.clicked = clicked;
    item.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    gui::record(item);
}

bool menu_item(const std::string& label) {
    const bool clicked = ImGui::MenuItem(label.c_str());
    gui::DrawnItem item = gui::last_item_record("menu_item", label);
    item.clicked = clicked;
    gui::record(item);
    return clicked;
}

bool selectable(const std::string& label, bool selected, const std::string& tooltip) {
    const ImVec2 size = ImGui::CalcTextSize(label.c_str());
    // The explicit width keeps the item as narrow as its text plus 8; with a width of 0 a
    // Selectable stretches over the rest of the line and leaves no room for the choices placed
    // beside it.
    const bool clicked = ImGui::Selectable(label.c_str(), selected, 0, ImVec2(size.x + 8, 0));
    gui::DrawnItem item = gui::last_item_record("selectable", label);
    item.selected = selected;
    item.clicked = clicked;
    gui::record(item);
    gui::hover_text(tooltip);
    return clicked;
}

// Presses the keys in the given order and releases them in reverse, so modifiers enclose the key
// they modify: {ctrl, alt, delete} becomes ctrl, alt, delete down, then delete, alt, ctrl up. The
// whole sequence is handed over in one call, so no key is left down by sending only half of it.
// Without a port nothing is sent.
void send_keys(const OutgoingPort* port, std::initializer_list<KeyCode> keys) {
    if (port == nullptr) return;
    std::vector<common::WireMsg> seq;
    for (const KeyCode& k : keys) seq.push_back(key_message(k, true));
    for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) seq.push_back(key_message(*it, false));
    port->deliver(std::move(seq));
}

}  // namespace

std::string details_line(const std::string& status, std::uint32_t width, std::uint32_t height, float fps,
                         std::uint32_t round_trip_ms) {
    std::string line = fmt::format("{} \u00B7 {}\u00D7{} \u00B7 {} fps", status, width, height, whole(fps));
    // A round trip of 0 counts as no value and is left out, so the line then ends with the frame
    // rate.
    if (round_trip_ms != 0) line += fmt::format(" \u00B7 {} ms", round_trip_ms);
    return line;
}

void toolbar_title(const std::string& title, std::uint32_t round_trip_ms, const std::string& status,
                   std::uint32_t width, std::uint32_t height, float fps) {
    // The group makes both text lines a single item, so the row measures the right edge of the
    // pair and not just that of the second line. The item spacing of 0 puts the lines directly
    // under each other.
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    gui::one_line(title, gui::kBodySize, palette::text, 220, gui::FontStyle::Strong);
    const std::string details = details_line(status, width, height, fps, round_trip_ms);
    gui::one_line(details, 11.5f, palette::muted, 220);
    gui::hover_text(details);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
}

void transfer_progress_row(const std::string& name, float width, float fraction, std::uint64_t acked,
                           std::uint64_t total) {
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, ImGui::GetStyle().ItemSpacing.y));
    gui::label("\u2B06", gui::kBodySize, palette::accent);
    ImGui::SameLine();
    // The bar is thinner than the text, so it is drawn 6 points lower; the saved position then
    // brings the label back to the height of the line. Leaving out the reset would shift the label
    // down too.
    const float line_y = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(line_y + 6);
    gui::progress_bar(width, fraction);
    ImGui::SameLine();
    ImGui::SetCursorPosY(line_y);
    gui::label(fmt::format("{}% \u00B7 {} of {}", whole(fraction * 100.0f), common::human_size(acked),
                           common::human_size(total)),
               12.0f, palette::muted);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    // Comes after the group has ended, so the tooltip belongs to the whole row rather than to the
    // label alone.
    gui::hover_text("Sending " + name);
}

bool transfer_progress_detail(const std::string& title, const std::string& name, bool cancellable, float fraction,
                              std::uint64_t done, std::uint64_t total) {
    return gui::transfer_progress_block(title, name, cancellable, fraction, done, total);
}

void request_remote_listing(const ViewerSharedPtr& shared, const OutgoingPort* port, const std::string& path) {
    // The time is stored before the request goes out, so an answer cannot arrive ahead of it.
    // Without shared state the request is still sent, only untimed.
    if (shared) shared->lock()->listing_requested_at = Clock::now();
    send_json(port, {{"t", "ls"}, {"path", path}});
}

void viewer_toolbar(ViewerWindowState& app, const ToolbarValues& v, gui::UiContext& ui, const ViewerSharedPtr& shared,
                    const OutgoingPort* port) {
    const SessionSnapshot& s = v.snapshot;
    // This push needs a matching pop on both ways out: the early return after a disconnect and the
    // end of the function.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, ImGui::GetStyle().ItemSpacing.y));
    WrapRow row;

    const std::string disconnect = "\u2716  Disconnect";
    row.next(button_width(disconnect));
    const auto bye = gui::show_button(gui::make_button(disconnect, kDanger, palette::white, gui::Stroke{}));
    gui::hover_text("End the session");
    if (bye.clicked) {
        // The goodbye is sent first, because ending the session requests its stop and empties the
        // slot. The return skips the rest of the bar, which would otherwise go on drawing controls
        // for a session that has ended.
        send_json(port, {{"t", "bye"}});
        end_viewer_session(app, &ui);
        ImGui::PopStyleVar();
        return;
    }

    // Reserves the 6 point spacer plus 220, the width limit that the title block gives both of its
    // lines, so the wrap decision does not depend on the actual text.
    row.next(6 + 220);
    ImGui::Dummy(ImVec2(6, 1));
    ImGui::SameLine(0, 0);
    toolbar_title(v.title, s.round_trip_ms, v.status_text, s.screen_width, s.screen_height, s.frame_rate);

    const PathWords path = path_words(s);
    row.next(gui::text_size(gui::app_font(11.5f), 11.5f, path.chip).x + 16);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 5);
    gui::tag_chip(path.chip, session_path(s) == SessionPath::Server ? palette::muted : kGreen);
    gui::hover_text(path.tooltip);

    if (v.monitor_count >= 2) {
        // The index counts from 0 and the label from 1: index 0 of 3 reads "Screen 1 of 3".
        const std::string screen = fmt::format("\U0001F5A5 Screen {} of {}", v.current_monitor + 1, v.monitor_count);
        row.next(10 + button_width(screen));
        ImGui::Dummy(ImVec2(4, 1));
        ImGui::SameLine(0, 0);
        if (gui::show_button(toolbar_button(screen)).clicked) {
            app.screen_picker_open = !app.screen_picker_open;
            app.viewer_notice.reset();
        }
        gui::hover_text("Choose which screen to see");
    } else {
        row.next(4);
        ImGui::Dummy(ImVec2(4, 1));
    }

    const std::string keys = "\u2328 Keys";
    row.next(button_width(keys));
    ImGui::BeginDisabled(!s.permissions.control);
    const bool keys_clicked = ImGui::Button(keys.c_str());
    ImGui::EndDisabled();
    menu_button_record(keys, s.permissions.control, keys_clicked);
    if (keys_clicked && s.permissions.control) ImGui::OpenPopup("keys menu");
    if (ImGui::BeginPopup("keys menu")) {
        keys_menu(port, ui);
        ImGui::EndPopup();
    }

    const std::string sound = app.sound_on ? "\U0001F50A" : "\U0001F507";
    row.next(button_width(sound));
    if (gui::show_button(toolbar_button(sound), s.permissions.sound).clicked) {
        // The choice lives in three places that have to change together: the app's own flag, the
        // wanted state in the shared session and the setting sent to the host. The button's symbol
        // was picked before the click, so it follows in the next frame.
        app.sound_on = !app.sound_on;
        if (shared) shared->lock()->sound_wanted = app.sound_on;
        send_json(port, {{"t", "audio"}, {"on", app.sound_on}});
    }
    gui::hover_text(app.sound_on ? "Sound on (click to mute)" : "Sound off (click to play)");

    const std::string files = "\U0001F4C1 Files";
    row.next(button_width(files));
    if (gui::show_button(toolbar_button(files), s.permissions.files).clicked) {
        // Closing the panel is purely local. Opening it sends the hello first and then asks for
        // the listing of the empty path.
        if (app.files_panel_open) {
            app.files_panel_open = false;
        } else {
            app.files_panel_open = true;
            send_json(port, {{"t", "files_hello"}});
            request_remote_listing(shared, port, "");
        }
    }
    gui::hover_text("Send files to the remote computer, or browse and download its files");

    // The online check is an optional callback, so it is tested for being set before it is called.
    // The button also disappears once a switch has been requested, which prevents a second request
    // from here.
    if (app.host_online && app.host_online() && !app.switch_requested) {
        const std::string sw = "\u21C4 Switch sides";
        row.next(button_width(sw));
        if (gui::show_button(toolbar_button(sw)).clicked && app.request_switch_sides) {
            app.request_switch_sides(app, false);
        }
        gui::hover_text("Let the remote computer control this one instead (they are asked first)");
    }

    const std::string settings = "\u2699 Settings";
    row.next(button_width(settings));
    const bool settings_clicked = ImGui::Button(settings.c_str());
    menu_button_record(settings, true, settings_clicked);
    // Any preset other than "fast" or "sharp", an empty one included, is shown as Balanced.
    const char* q = s.quality_preset == "fast" ? "Fast" : s.quality_preset == "sharp" ? "Sharp" : "Balanced";
    gui::hover_text(fmt::format("Quality ({}), size, clipboard, permissions, connection", q));
    if (settings_clicked) ImGui::OpenPopup("settings menu");
    // A popup takes its window padding when it begins, so the style is pushed before that call.
    // The pop stands outside the condition because the push happens even while the popup is
    // closed.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(8, 8));
    if (ImGui::BeginPopup("settings menu")) {
        session_settings_menu(app, s, port);
        ImGui::EndPopup();
    }
    ImGui::PopStyleVar();

    const std::string full = "\u26F6";
    row.next(button_width(full));
    const bool is_full = ui.fullscreen();
    if (gui::show_button(toolbar_button(full)).clicked) ui.set_fullscreen(!is_full);
    gui::hover_text(is_full ? "Exit full screen" : "Full screen");

    const std::string hide = "\u23F6";
    row.next(button_width(hide));
    if (gui::show_button(toolbar_button(hide)).clicked) app.toolbar_hidden = true;
    gui::hover_text("Hide this bar (the small button at the top brings it back)");

    if (v.upload) {
        const UploadStatus& up = *v.upload;
        // A total of 0 gives 0 instead of a division by zero, and the cap at 1 keeps the bar
        // within its width if more bytes are acknowledged than announced.
        const float fraction =
            up.total == 0 ? 0.0f : std::min(static_cast<float>(up.acked) / static_cast<float>(up.total), 1.0f);
        row.next(260);
        transfer_progress_row(up.name, 90, fraction, up.acked, up.total);
        row.next(button_width("Cancel"));
        // ImGui derives a button's identity from its label and the ID stack; the extra ID keeps
        // this one apart from another "Cancel" in the same window.
        ImGui::PushID("upload");
        if (gui::show_button(gui::muted_text("Cancel")).clicked && shared) {
            // Only raises a flag under the lock; the transfer is not stopped at this point.
            shared->lock()->upload_cancel_requested = true;
        }
        ImGui::PopID();
    }
    ImGui::PopStyleVar();
}

// An active direct path wins even when an address is set. Otherwise a non-empty address means a
// connection straight to it, and an empty one means the server.
SessionPath session_path(const SessionSnapshot& s) {
    if (s.direct_active) return SessionPath::PeerToPeer;
    return s.address.empty() ? SessionPath::Server : SessionPath::Address;
}

std::string direct_address(const std::string& target) { return is_computer_id(target) ? "" : target; }

// Supplies the short chip and its tooltip for the toolbar, and the line for the settings menu. The
// server case leaves the switch and shares the final return, so every path through the function
// returns a value.
PathWords path_words(const SessionSnapshot& s) {
    switch (session_path(s)) {
    case SessionPath::PeerToPeer:
        return {"direct", "Peer-to-peer: the data goes straight between the devices, not through the server",
                "Direct: straight between the devices (peer-to-peer)"};
    case SessionPath::Address:
        return {"direct",
                fmt::format("Connected straight to {}, end-to-end encrypted: the data does not go through a server",
                            s.address),
                fmt::format("Direct: straight to {}, end-to-end encrypted", s.address)};
    case SessionPath::Server:
        break;
    }
    return {"via server",
            "End-to-end encrypted through the server (a direct path was not possible or is still being tried)",
            "Through the server, end-to-end encrypted"};
}

std::string os_display_name(const std::string& os) {
    if (os == "windows") return "Windows";
    if (os == "macos") return "macOS";
    if (os == "linux") return "Linux";
    return os;
}

void quality_menu(const SessionSnapshot& s, const OutgoingPort* port) {
    struct Preset {
        const char* id;
        const char* label;
        const char* tooltip;
    };
    static constexpr Preset presets[] = {{"fast", "Fast", "Smooth on slow networks"},
                                         {"balanced", "Balanced", "Sharp enough, smooth enough"},
                                         {"sharp", "Sharp", "More detail, more data"}};
    bool first = true;
    for (const Preset& p : presets) {
        if (!first) ImGui::SameLine();
        first = false;
        // The highlight follows the preset in the snapshot, not the click, so it moves only once a
        // later snapshot carries the new preset.
        if (selectable(p.label, s.quality_preset == p.id, p.tooltip)) send_json(port, {{"t", "quality"}, {"p", p.id}});
    }
}

// Changes only the local zoom and sends nothing. An empty value means Fit, and two empty optionals
// compare equal, which highlights that entry. The float comparison is exact, which works because
// 1.0, 1.5 and 2.0 have exact binary forms; a factor outside the table highlights nothing.
void zoom_menu(std::optional<float>& zoom) {
    struct Size {
        std::optional<float> factor;
        const char* label;
        const char* tooltip;
    };
    static const Size sizes[] = {{std::nullopt, "Fit", "The whole screen in the window"},
                                 {1.0f, "100%", "Larger: scroll bars move around"},
                                 {1.5f, "150%", "Larger: scroll bars move around"},
                                 {2.0f, "200%", "Larger: scroll bars move around"}};
    bool first = true;
    for (const Size& size : sizes) {
        if (!first) ImGui::SameLine();
        first = false;
        if (selectable(size.label, zoom == size.factor, size.tooltip)) zoom = size.factor;
    }
}

void clipboard_toggle(bool allowed, bool& share) {
    ImGui::BeginDisabled(!allowed);
    // The checkbox edits a copy, and the setting takes it over only while sharing is allowed. A
    // withdrawn permission therefore leaves the user's own choice as it was, ready for when the
    // permission returns.
    bool value = share;
    const std::string label = "Share the clipboard with that computer";
    if (ImGui::Checkbox(label.c_str(), &value) && allowed) share = value;
    ImGui::EndDisabled();
    gui::DrawnItem item = gui::last_item_record("checkbox", label);
    item.enabled = allowed;
    item.selected = share;
    gui::record(item);
    gui::hover_text("Copied text goes both ways; off: each computer keeps its own");
}

void permission_status_list(bool control, bool sound, bool files, bool clipboard) {
    const std::pair<const char*, bool> list[] = {
        {"Mouse & keyboard", control}, {"Sound", sound}, {"Files", files}, {"Clipboard", clipboard}};
    const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    bool first = true;
    for (const auto& [name, allowed] : list) {
        const std::string text = fmt::format("{} {}", allowed ? "\u2714" : "\u2716", name);
        const float width = gui::text_size(gui::app_font(gui::kBodySize), gui::kBodySize, text).x;
        // The text is measured before it is drawn: with the edge at 310 and the last item ending
        // at 200, a width of 100 reaches 308 and stays on the line, while 103 reaches 311 and
        // starts a new one.
        if (!first && ImGui::GetItemRectMax().x + 8 + width <= right) ImGui::SameLine();
        first = false;
        gui::label(text, gui::kBodySize, allowed ? kGreen : palette::muted);
        gui::hover_text(allowed ? "Allowed" : "Turned off by the computer's user");
    }
}

void session_settings_menu(ViewerWindowState& app, const SessionSnapshot& s, const OutgoingPort* port) {
    // An empty item 300 wide gives the popup, which sizes itself to its content, a minimum width
    // for the choices and the permission list to wrap in.
    ImGui::Dummy(ImVec2(300, 0));
    gui::section_caption("PICTURE QUALITY");
    quality_menu(s, port);
    ImGui::Dummy(ImVec2(0, 6));
    gui::section_caption("SIZE");
    zoom_menu(app.zoom);
    ImGui::Dummy(ImVec2(0, 6));
    gui::section_caption("CLIPBOARD");
    clipboard_toggle(s.permissions.clipboard, app.share_clipboard);
    if (!s.permissions.clipboard) gui::hint_text_str("The computer's user turned the shared clipboard off.");
    ImGui::Dummy(ImVec2(0, 6));
    gui::section_caption("THE COMPUTER'S USER ALLOWS");
    permission_status_list(s.permissions.control, s.permissions.sound, s.permissions.files, s.permissions.clipboard);
    ImGui::Dummy(ImVec2(0, 6));
    gui::section_caption("CONNECTION");
    gui::viewer_label(path_words(s).line);
    std::string size = fmt::format("{}\u00D7{} \u00B7 {} fps", s.screen_width, s.screen_height, whole(s.frame_rate));
    if (s.round_trip_ms != 0) size += fmt::format(" \u00B7 {} ms", s.round_trip_ms);
    gui::label(size, gui::kBodySize, palette::muted);
    if (!s.remote_os.empty()) {
        gui::label("That computer runs " + os_display_name(s.remote_os), gui::kBodySize, palette::muted);
    }
}

void keys_menu(const OutgoingPort* port, gui::UiContext& ui) {
    const KeyCode ctrl = KeyCode::named(NamedKey::Ctrl), alt = KeyCode::named(NamedKey::Alt),
                  shift = KeyCode::named(NamedKey::Shift), meta = KeyCode::named(NamedKey::Meta),
                  escape = KeyCode::named(NamedKey::Escape);
    if (menu_item("Ctrl+Alt+Del")) send_keys(port, {ctrl, alt, KeyCode::named(NamedKey::Delete)});
    if (menu_item("Ctrl+Shift+Esc (Task Manager)")) send_keys(port, {ctrl, shift, escape});
    if (menu_item("Win / \u2318")) send_keys(port, {meta});
    if (menu_item("Alt+Tab")) send_keys(port, {alt, KeyCode::named(NamedKey::Tab)});
    if (menu_item("Alt+F4")) send_keys(port, {alt, KeyCode::named(NamedKey::F4)});
    if (menu_item("Win+D (show desktop)")) send_keys(port, {meta, KeyCode::character(U'd')});
    if (menu_item("Win+L (lock)")) send_keys(port, {meta, KeyCode::character(U'l')});
    if (menu_item("Print Screen")) send_keys(port, {KeyCode::named(NamedKey::PrintScreen)});
    if (menu_item("Esc")) send_keys(port, {escape});
    ImGui::Separator();
    if (menu_item("Paste this computer's clipboard as typing")) {
        // The clipboard is read only on this click; when it is empty or there is no port, nothing
        // is sent.
        auto text = ui.clipboard_text();
        if (text && !text->empty() && port != nullptr) {
            // The first 4096 characters, counted as Unicode scalar values.
            std::size_t count = 0, end = 0;
            while (end < text->size() && count < kPasteLimit) {
                const auto b = static_cast<unsigned char>((*text)[end]);
                // The lead byte gives the length of a UTF-8 sequence: 0x41 is 1 byte, 0xC3 >> 5 is
                // 6 and means 2, 0xE2 >> 4 is 0xE and means 3, 0xF0 >> 3 is 0x1E and means 4. A
                // stray continuation byte counts as one character of 1 byte, so the loop always
                // advances.
                end += b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
                ++count;
            }
            // A sequence cut off at the end of the text can carry the position past the last byte;
            // without the minimum, resize would then append zero bytes. In valid UTF-8 the cut
            // falls between two characters.
            text->resize(std::min(end, text->size()));
            port->offer(common::WireMsg{common::InputEvent{common::input::Text{std::move(*text)}}});
        }
    }
}

}  // namespace qv::app
