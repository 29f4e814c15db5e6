/*
 * Draws the Home card of this computer: ID, password, reachability, invite link, the viewers'
 * view, open sessions, screens and a preview. this_computer_card runs the blocks from top to
 * bottom each frame; they read ThisComputerView and note what was clicked in one
 * ThisComputerActions, which goes back to the caller to be carried out. What has to last between
 * frames sits in HomeState (masks, the "Copied" mark, the monitor list) and in ImGui's storage
 * (frame heights). A host error or an empty ID ends the card early, so the later blocks can count
 * on a status with an ID.
 */
#include "app/pages/this_computer_card.hpp"

#include <imgui.h>

#include <algorithm>
#include <cstdint>

#include "app/gui/look.hpp"
#include "common/ids.hpp"

namespace qv::app {

namespace {

namespace palette = gui::palette;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr gui::Rgba kErrorStroke{138, 53, 59};
constexpr gui::Rgba kErrorFill{52, 35, 41};
// Both masks are fixed texts, so what is drawn does not vary with the length or the characters of
// the real value.
constexpr const char* kMaskedId = "\u2022\u2022\u2022 \u2022\u2022\u2022 \u2022\u2022\u2022";
constexpr const char* kMaskedPassword = "\u2022\u2022\u2022\u2022\u2022-\u2022\u2022\u2022\u2022\u2022";

// A frame around `content` whose height follows what it held in the previous frame (the toolkit's child
// areas need their height up front).
template <class Content>
void fitted_frame(const char* id, gui::Rgba fill, std::optional<gui::Rgba> stroke, float rounding, ImVec2 padding,
                  Content content) {
    // The height is kept in the parent window's storage, so it is looked up before BeginChild and
    // written back through the same pointer after EndChild. The key depends on the ID stack:
    // callers that repeat an `id` must push an ID of their own, or their frames would share one
    // height.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID key = ImGui::GetID(id);
    // The first frame has no stored height and starts with the padding alone, 24 for a padding of
    // 12, so the content is cut off until the next frame. The minimum of 1 matters because ImGui
    // takes a child height of 0 as "use the space that is left".
    const float height = std::max(storage->GetFloat(key, 2 * padding.y), 1.0f);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, gui::to_vec4(fill));
    ImGui::PushStyleColor(ImGuiCol_Border, gui::to_vec4(stroke.value_or(fill)));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, rounding);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, stroke ? 1.0f : 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::BeginChild(id, ImVec2(ImGui::GetContentRegionAvail().x, height), stroke.has_value(),
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
    // BeginChild has already used these values. Popping them before `content` runs keeps them away
    // from child areas that the content opens itself.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    // The group turns everything drawn by `content` into one item, whose lower edge is read below.
    ImGui::BeginGroup();
    content();
    ImGui::EndGroup();
    // Lower edge of the content measured from the top of the child, plus the bottom padding: a
    // child at y 100 with content down to 188 and padding 12 needs 100.
    const float used = ImGui::GetItemRectMax().y - ImGui::GetWindowPos().y + padding.y;
    ImGui::EndChild();
    storage->SetFloat(key, used);
}

void small_caption(std::string_view text) { gui::label(text, 11.5f, palette::muted, gui::FontStyle::Strong); }

// `text` goes to the clipboard, while `key` names it in the toast and marks which button was used.
// Keys must differ between buttons, or a click on one would show "Copied" at the others too.
// HomeState keeps only the key, so a copied password is not stored there a second time.
void copy_button(HomeState& home, gui::UiContext& ui, const std::string& text, const std::string& key,
                 const std::string& tooltip, SteadyTime now, ThisComputerActions& out) {
    if (home.copied_text == key && now - home.copied_at < kCopiedFeedback) {
        // Asks for further frames while the check mark shows, so that it can give way to the copy
        // button without any input from the person.
        ui.request_redraw(std::chrono::milliseconds(200));
        gui::icon_button(gui::IconKind::Check, tooltip, palette::green);
        ImGui::SameLine(0, 4);
        ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 6);
        gui::label("Copied", 12.5f, palette::green);
        return;
    }
    if (gui::icon_button(gui::IconKind::Copy, tooltip).clicked) {
        ui.set_clipboard(text);
        out.toast = key + " copied";
        home.copied_text = key;
        home.copied_at = now;
    }
}

void host_error_card(const std::string& error, ThisComputerActions& out) {
    gui::label("Sharing this computer is not available", gui::kBodySize, palette::text, gui::FontStyle::Strong, true);
    gui::hint_text(error);
    // The advice and the restart button depend on the wording of the error: one of these two
    // pieces has to occur in it. Other errors are shown as text alone.
    if (error.find("already running") != std::string::npos || error.find("33200") != std::string::npos) {
        gui::hint_text("Another Quorvane seems to be running (maybe in a terminal). Close it, then restart this app.");
        if (gui::show_button(gui::secondary_button("Restart Quorvane")).clicked) out.restart = true;
    }
}

void id_display(HomeState& home, gui::UiContext& ui, const ThisComputerView& view, SteadyTime now,
                ThisComputerActions& out) {
    // Masking and grouping affect the display only; the copy button below hands out the plain ID,
    // even while it is masked.
    const std::string shown = home.id_masked ? kMaskedId : common::format_id(view.status.id);
    gui::label(shown, 30, palette::text, gui::FontStyle::Mono);
    ImGui::SameLine();
    // Taken before the click is handled, so icon and tooltip agree within this frame; the new
    // state shows in the next one.
    const bool masked = home.id_masked;
    if (gui::icon_button(masked ? gui::IconKind::Show : gui::IconKind::Hide, masked ? "Show the ID" : "Hide the ID")
            .clicked) {
        home.id_masked = !home.id_masked;
    }
    ImGui::SameLine(0, 2);
    copy_button(home, ui, view.status.id, "ID", "Copy the ID", now, out);
}

void password_display(HomeState& home, gui::UiContext& ui, const ThisComputerView& view, SteadyTime now,
                      ThisComputerActions& out) {
    // With a password from the environment the row ends here: no value is shown, and there is
    // nothing to unmask, copy or renew.
    if (view.status.password_from_env) {
        gui::label("set by QUORVANE_PASS", 21, palette::text, gui::FontStyle::Mono);
        return;
    }
    gui::label(home.show_password ? view.status.password : kMaskedPassword, 21, palette::text, gui::FontStyle::Mono);
    ImGui::SameLine();
    const bool shown = home.show_password;
    if (gui::icon_button(shown ? gui::IconKind::Hide : gui::IconKind::Show,
                         shown ? "Hide the password" : "Show the password")
            .clicked) {
        home.show_password = !home.show_password;
    }
    ImGui::SameLine(0, 2);
    // Copies the real password whether or not it is shown at the moment.
    copy_button(home, ui, view.status.password, "Password", "Copy the password", now, out);
    ImGui::SameLine(0, 2);
    if (gui::icon_button(gui::IconKind::Refresh, "New password now (the old one stops working)").clicked) {
        out.renew_password = true;
    }
}

// The default covers the change at start as well as values without a case of their own.
std::string policy_sentence(host::PasswordPolicy policy) {
    switch (policy) {
    case host::PasswordPolicy::Session:
        return "Changes after every session.";
    case host::PasswordPolicy::Never:
        return "Stays the same until you change it.";
    default:
        return "Changes when Quorvane starts.";
    }
}

void lan_only_note(ThisComputerActions& out) {
    gui::status_line(palette::amber, "Local network only");
    ImGui::SameLine();
    if (gui::show_button(gui::muted_text("Settings\u2026")).clicked) out.open_server_settings = true;
}

void not_reachable_note(ThisComputerActions& out) {
    gui::status_line(palette::amber, "Not reachable from anywhere yet");
    if (gui::show_button(gui::primary_button("Sign in with email")).clicked) out.sign_in = true;
    gui::hover_text("Free: your email address and a 6-digit code");
}

// The order decides. Being online wins over an error that is still stored, a missing relay server
// counts as local use, and only a rejected registration offers the sign-in. Other errors read as
// still connecting.
void reachability_row(const host::HostStatus& status, ThisComputerActions& out) {
    if (status.online) {
        gui::status_line(palette::green, "Reachable from anywhere");
    } else if (!status.relay_server) {
        lan_only_note(out);
    } else if (registration_rejected(status.relay_error)) {
        not_reachable_note(out);
    } else {
        gui::status_line(palette::amber, "Connecting to the server\u2026");
    }
}

// `web_url` is dereferenced without a test, so the caller must have checked that it holds a value.
// Two forms of the link are built: the one for the clipboard carries the password, the one on
// screen has dots in its place.
void invite_link_row(HomeState& home, gui::UiContext& ui, const ThisComputerView& view, SteadyTime now,
                     ThisComputerActions& out) {
    const std::string link = invite_link(*view.status.web_url, view.status.id, view.status.password);
    gui::section_caption("INVITE LINK");
    // Keeps 100 free for the copy button: 300 of space leaves 200 for the link, and 120 would
    // leave 20, so the minimum of 40 applies.
    const float width = std::max(40.0f, ImGui::GetContentRegionAvail().x - 100);
    gui::one_line(invite_link_shown(*view.status.web_url, view.status.id), 14, palette::accent, width);
    gui::hover_text("Opens Quorvane in any browser (phone or computer) with this computer's ID and password filled in");
    ImGui::SameLine();
    copy_button(home, ui, link, "Invite link", "Copy the invite link", now, out);
    gui::hint_text(
        "Send it to whoever should connect: no ID or password to type. You still approve them; it stops working when "
        "the password changes.");
}

void viewers_see(const ThisComputerView& view, ThisComputerActions& out) {
    gui::section_caption("VIEWERS SEE");
    ImGui::PushStyleColor(ImGuiCol_ChildBg, gui::to_vec4(palette::field));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 10);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(3, 3));
    ImGui::BeginChild("viewers see", ImVec2(ImGui::GetContentRegionAvail().x, 36), false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar);
    // The picker edits a copy, as the view is read-only. The setting itself changes when the
    // caller carries out `full_view`.
    bool value = view.full_view;
    bool changed = false;
    gui::segmented_picker<bool>(
        {{"\U0001F6E1 Safe view", false,
          "Quorvane and private apps (Settings, Privacy) are blacked out; viewers can't use Quorvane"},
         {"\U0001F5A5 Everything", true, "Exactly what you see, as if they sat here"}},
        value, changed);
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor();
    // A click on the side already chosen sends no request.
    if (changed && value != view.full_view) out.full_view = value;
    // Follows the setting handed in, not the click above, so the note appears once the view itself
    // says that everything is shown.
    if (view.full_view) {
        gui::hint_text("Nothing is hidden from viewers now: hidden apps (Settings, Privacy) only work in Safe view.");
    }
}

// `right` and `top` are the button's upper right corner. ImGui places items by their left edge, so
// the width is worked out first: a right edge at 500 and a width of 160 put it at 340.
void take_back_control_button(const ThisComputerView& view, float right, float top, ThisComputerActions& out) {
    gui::Button button = view.control_paused
                             ? gui::primary_button("\u25B6 Give control back")
                             : gui::make_button("\u270B Take back control", palette::secondary, palette::text,
                                                gui::Stroke{1, palette::border});
    button.min_height = 22;
    const float width =
        gui::text_size(gui::app_font(gui::kButtonSize), gui::kButtonSize, button.text).x + 2 * ImGui::GetStyle().FramePadding.x;
    ImGui::SetCursorScreenPos(ImVec2(right - width, top));
    // Sends the state that is wanted, not a toggle: true pauses control, false gives it back.
    if (gui::show_button(button, true, ImVec2(width, 22)).clicked) out.control_paused = !view.control_paused;
    gui::hover_text("Stops everyone's mouse and keyboard until you click again; they can still watch");
}

// The rows below fill up from the right and need a button's width before it is drawn.
float button_width(const gui::Button& b) {
    return std::max(gui::text_size(gui::app_font(gui::kButtonSize), gui::kButtonSize, b.text).x +
                        2 * ImGui::GetStyle().FramePadding.x,
                    b.min_width);
}

// The buttons are placed first, from the right edge inwards; the name and the detail line then get
// the width that remains. Below them come the permissions, a running transfer and the files of the
// session.
void session_kind_row(const host::SessionView& session, const ThisComputerView& view, ThisComputerActions& out) {
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    gui::RowFromRight row(pos.x + width, pos.y, 34);
    const gui::Button disconnect = gui::danger_button("Disconnect");
    row.place(button_width(disconnect), 30);
    if (gui::show_button(disconnect, true, ImVec2(button_width(disconnect), 30)).clicked) out.disconnect = session.id;
    if (session.can_switch) {
        const gui::Button swap = gui::secondary_button("Switch sides");
        row.place(button_width(swap), 30);
        if (gui::show_button(swap, true, ImVec2(button_width(swap), 30)).clicked) {
            out.switch_sides = session.id;
            out.toast = "Asked the other side to switch";
        }
        gui::hover_text("Control their computer instead; they are asked first");
    }
    // row.right() is the left end of what has been placed so far, so the text gets wider when
    // "Switch sides" is missing. The minimum of 1 keeps the width positive in a very narrow card.
    const float left_width = std::max(1.0f, row.right() - pos.x);
    ImGui::SetCursorScreenPos(pos);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
    ImGui::BeginGroup();
    gui::one_line(session.label, gui::kBodySize, palette::text, left_width, gui::FontStyle::Strong);
    gui::one_line(session_detail(session, view.time_label), 12, palette::muted, left_width);
    ImGui::EndGroup();
    ImGui::PopStyleVar();
    // Continues below the taller side: at least 34 under the top for the buttons, further down if
    // the two text lines need more.
    ImGui::SetCursorScreenPos(ImVec2(pos.x, std::max(pos.y + 34, ImGui::GetCursorScreenPos().y)));
    // Moving the cursor alone does not enlarge the surrounding group; an item does, even one of
    // height 0.
    ImGui::Dummy(ImVec2(width, 0));

    // The toggles work on a copy, and a change sends the whole set with the session's ID, not just
    // the permission that was switched.
    host::PermissionSet permissions = session.permissions;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(4, ImGui::GetStyle().ItemSpacing.y));
    bool changed = gui::permission_toggle(permissions.control, "Control", "Mouse & keyboard").changed;
    ImGui::SameLine();
    // The toggle stands before `|| changed` on purpose. The other way round, a change in an
    // earlier toggle would skip this call and the switch would be missing for a frame.
    changed = gui::permission_toggle(permissions.sound, "Sound", "Sound").changed || changed;
    ImGui::SameLine();
    changed = gui::permission_toggle(permissions.files, "Files", "Sending and taking files").changed || changed;
    ImGui::SameLine();
    changed = gui::permission_toggle(permissions.clipboard, "Clipboard", "Shared clipboard").changed || changed;
    ImGui::PopStyleVar();
    if (changed) out.permissions = std::make_pair(session.id, permissions);

    if (session.transfer) {
        gui::tinted_frame(session.transfer->incoming ? "Receiving" : "Sending", session.transfer->name,
                          session.transfer->done, session.transfer->total, false);
    }
    for (std::size_t i = 0; i < session.files.size(); ++i) {
        const host::SessionFile& file = session.files[i];
        // The "Show" buttons in this list have the same label; the index keeps their ImGui IDs
        // apart.
        ImGui::PushID(static_cast<int>(i));
        const std::string text = file.incoming ? "\u2B07 received " + file.name : "\u2B06 took " + file.name;
        // Only received files have a "Show" button, so only their text gives up 60 for it.
        const float show_width = file.incoming ? 60.0f : 0.0f;
        gui::one_line(text, 12.5f, file.incoming ? palette::green : palette::amber,
                      std::max(1.0f, ImGui::GetContentRegionAvail().x - show_width));
        gui::hover_text(file.detail);
        if (file.incoming) {
            ImGui::SameLine();
            // `detail` does double duty: it is the hover text and also what the caller gets to
            // find the folder.
            if (gui::show_button(gui::muted_text("Show")).clicked) out.show_folder_of = file.detail;
            gui::hover_text(file.detail);
        }
        ImGui::PopID();
    }
}

void open_sessions(const ThisComputerView& view, ThisComputerActions& out) {
    if (view.sessions.empty()) return;
    ImGui::Dummy(ImVec2(0, 6));
    ImGui::Dummy(ImVec2(0, 10));
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // Caption and button share one line. The caption sits 3 lower to line up with the 22 high
    // button, then the cursor goes back and an empty item of that height reserves the line for
    // both.
    ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + 3));
    small_caption("CONNECTED NOW (" + std::to_string(view.sessions.size()) + ")");
    take_back_control_button(view, pos.x + width, pos.y, out);
    ImGui::SetCursorScreenPos(pos);
    ImGui::Dummy(ImVec2(width, 22));
    for (const host::SessionView& session : view.sessions) {
        // The session's own ID is used instead of its index, so each frame keeps its stored height
        // when an earlier session in the list ends.
        ImGui::PushID(static_cast<int>(session.id));
        fitted_frame("session", palette::secondary, std::nullopt, 10, ImVec2(12, 12),
                     [&] { session_kind_row(session, view, out); });
        ImGui::PopID();
    }
}

void screens_block(HomeState& home, const ThisComputerView& view, ThisComputerActions& out) {
    // With fewer than two screens there is nothing to choose between.
    if (home.monitors.size() < 2) return;
    ImGui::Dummy(ImVec2(0, 10));
    small_caption("SCREENS");
    for (std::size_t i = 0; i < home.monitors.size(); ++i) {
        const host::MonitorInfo& monitor = home.monitors[i];
        ImGui::PushID(static_cast<int>(i));
        // `monitor_open` may be shorter than the monitor list; a screen without an entry counts as
        // open. With 3 monitors and 2 entries, the third starts as on.
        bool open = i < view.monitor_open.size() ? view.monitor_open[i] : true;
        // Filled inside the nested lambdas and acted on after the frame is closed.
        bool switched = false;
        bool show = false;
        fitted_frame("screen", palette::secondary, std::nullopt, 10, ImVec2(12, 8), [&] {
            const ImVec2 start = ImGui::GetCursorScreenPos();
            gui::list_row([&](gui::RowFromRight& row) {
                row.place(40, 22);
                switched = gui::toggle_switch(open).changed;
                gui::hover_text(open ? "Viewers may switch to this screen by themselves (click: only with your OK)"
                                     : "Viewers have to ask you before they see this screen (click: let them switch "
                                       "freely)");
                // The current screen gets a label where the others have a "Show" button; its
                // wording depends on whether anybody is connected.
                if (monitor.id == view.current_monitor) {
                    const std::string chip = view.sessions.empty() ? "will be shown" : "shown now";
                    row.place(gui::text_size(gui::app_font(11.5f), 11.5f, chip).x + 16 + 6, 20);
                    gui::tag_chip(chip, palette::green);
                } else {
                    const gui::Button b = gui::secondary_button("Show");
                    // 6 more than the button is drawn with, which leaves a gap to its neighbour.
                    row.place(button_width(b) + 6, 30);
                    show = gui::show_button(b, true, ImVec2(button_width(b), 30)).clicked;
                    gui::hover_text("Viewers see this screen from now on");
                }
                const float w = std::max(1.0f, row.right() - start.x);
                ImGui::SetCursorScreenPos(ImVec2(start.x, start.y + 1));
                ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 2));
                ImGui::BeginGroup();
                // Monitor IDs count from 0 and the title from 1, so ID 0 is "Screen 1".
                gui::one_line("\U0001F5A5  Screen " + std::to_string(monitor.id + 1), gui::kBodySize, palette::text, w,
                              gui::FontStyle::Strong);
                gui::one_line(monitor_detail(monitor), 12, palette::muted, w);
                ImGui::EndGroup();
                ImGui::PopStyleVar();
            });
        });
        ImGui::PopID();
        if (switched) {
            // `open` already holds the state after the click: switching off the screen with ID 1
            // sends (1, false).
            out.offer_screen = std::make_pair(monitor.id, open);
            home.monitors_at.reset();
        }
        if (show) {
            out.show_monitor = monitor.id;
            home.monitors_at.reset();
        }
    }
    gui::hint_text(
        "Switch on: viewers may change to that screen by themselves. Off: they have to ask you. Your own devices (My "
        "devices) always may.");
}

void preview_block(const std::optional<gui::Texture>& preview, const ThisComputerView& view) {
    // The zero width test also protects the division below.
    if (!preview || view.sessions.empty() || preview->width == 0) return;
    gui::section_caption("WHAT VIEWERS SEE");
    const float width = std::min(ImGui::GetContentRegionAvail().x, 300.0f);
    // Keeps the picture's proportions: 1920 by 1080 at a width of 300 becomes 168.75 high.
    const float height = width * static_cast<float>(preview->height) / static_cast<float>(preview->width);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddImageRounded(
        reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(preview->id.value)), pos,
        ImVec2(pos.x + width, pos.y + height), ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 8);
    // Drawing into the draw list takes up no layout space. This item reserves it and becomes the
    // last item, which the record and the hover text below refer to.
    ImGui::Dummy(ImVec2(width, height));
    gui::record(gui::last_item_record("image", preview->name));
    gui::hover_text("What viewers see right now");
}

}  // namespace

// Puts ID and password behind the '#', the part of an address that browsers do not send to the web
// server. Slashes at the end of `web_url` go first, so exactly one stands before the '#'.
std::string invite_link(std::string_view web_url, std::string_view id, std::string_view password) {
    while (web_url.ends_with('/')) web_url.remove_suffix(1);
    std::string link(web_url);
    link += "/#id=";
    link += id;
    link += "&pw=";
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Letters, digits and '-' stay as they are; other bytes become '%' and two hex digits, so that
    // a '&' or '%' in the password cannot be read as part of the link. '/' is 0x2F: the high half
    // gives '2', the low half 'F', together "%2F". A multi-byte UTF-8 character is written byte by
    // byte.
    for (const char ch : password) {
        // Where char is signed, bytes from 0x80 up are negative and would index before the start
        // of kHex; the cast prevents that.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
            link += ch;
        } else {
            link += '%';
            link += kHex[c >> 4];
            link += kHex[c & 0xF];
        }
    }
    return link;
}

std::string invite_link_shown(std::string_view web_url, std::string_view id) {
    while (web_url.starts_with("https://")) web_url.remove_prefix(8);
    while (web_url.ends_with('/')) web_url.remove_suffix(1);
    return std::string(web_url) + "/#id=" + std::string(id) + "&pw=\u2022\u2022\u2022";
}

// Goes by how the error begins, the 21 characters of "registration rejected"; whatever follows may
// vary. No error gives false.
bool registration_rejected(const std::optional<std::string>& relay_error) {
    return relay_error && relay_error->size() >= 21 && relay_error->starts_with("registration rejected");
}

std::string session_detail(const host::SessionView& session, const std::function<std::string(std::uint64_t)>& time_label) {
    static constexpr const char* kAccess[] = {"allowed once", "trusted", "your device"};
    // Keeps the index within the three labels.
    const auto access = std::min<std::size_t>(static_cast<std::size_t>(session.access), 2);
    // Reads for example "app · since 14:05 · direct · trusted". Without a `time_label` function
    // the start is shown as its plain number.
    return std::string(session.app ? "app" : "browser") + " \u00B7 since " +
           (time_label ? time_label(session.started) : std::to_string(session.started)) + " \u00B7 " +
           (session.direct ? "direct" : "via server") + " \u00B7 " + kAccess[access];
}

std::string monitor_detail(const host::MonitorInfo& monitor) {
    std::string detail;
    // A name of the form "Screen 1" would only repeat the row's title, so it is left out; such a
    // primary monitor reads "1920×1080 · primary".
    if (!monitor.name.starts_with("Screen ")) detail = monitor.name + " \u00B7 ";
    detail += std::to_string(monitor.width) + "\u00D7" + std::to_string(monitor.height);
    if (monitor.primary) detail += " \u00B7 primary";
    return detail;
}

ThisComputerActions this_computer_card(HomeState& home, const std::optional<gui::Texture>& preview,
                                       const ThisComputerView& view, gui::UiContext& ui, SteadyTime now) {
    ThisComputerActions out;
    gui::home_label("This computer");
    // Comes before the ID test, so an error is shown even when there is no ID, instead of a
    // spinner that would go on turning.
    if (view.host_error) {
        ImGui::Dummy(ImVec2(0, 8));
        fitted_frame("host error", kErrorFill, kErrorStroke, 10, ImVec2(12, 12),
                     [&] { host_error_card(*view.host_error, out); });
        return out;
    }
    // Without an ID there is nothing yet to show, copy or put into a link, so only the spinner is
    // drawn.
    if (view.status.id.empty()) {
        gui::spinner();
        return out;
    }
    // Each row in its own scope: the rows' icon buttons are alike.
    gui::section_caption("YOUR ID");
    ImGui::PushID("id row");
    id_display(home, ui, view, now, out);
    ImGui::PopID();
    gui::section_caption("PASSWORD");
    ImGui::PushID("password row");
    password_display(home, ui, view, now, out);
    ImGui::PopID();
    if (!view.status.password_from_env) {
        gui::hint_text(policy_sentence(view.policy) + " Trusted devices don't need it.");
        gui::hover_text(
            "Settings, Security. Devices you chose \u201CAlways allow\u201D for log in with their own key.");
    }
    ImGui::Dummy(ImVec2(0, 12));
    gui::divider();
    ImGui::Dummy(ImVec2(0, 4));
    reachability_row(view.status, out);
    // invite_link_row relies on these tests for its `web_url`. While the relay is offline no link
    // is offered, even if an address is known.
    if (view.status.online && view.status.web_url && !view.status.web_url->empty()) {
        ImGui::PushID("invite row");
        invite_link_row(home, ui, view, now, out);
        ImGui::PopID();
    }
    if (view.status.auto_accept) gui::status_line(palette::amber, "Approval is off (QUORVANE_AUTO_ACCEPT=1)");
    viewers_see(view, out);
    open_sessions(view, out);
    screens_block(home, view, out);
    preview_block(preview, view);
    return out;
}

}  // namespace qv::app
