/*
 * Draws the device, history, notice and key lists with ImGui and turns clicks into values in the
 * same frame. The device lists build a vector of buttons per row, hand it to `row_card`, which
 * draws the row and writes the clicks back, then map button indexes to a `DeviceAction`. Rows with
 * right-hand controls place those first, so the title block can take the width that remains.
 * Content passed to `framed` runs before `framed` returns, which lets the lambdas capture locals
 * by reference and fill results directly. The text helpers are plain functions of their arguments.
 */
#include "app/pages/lists.hpp"

#include <imgui.h>

#include <cfloat>

#include "app/gui/look.hpp"
#include "app/pages/page_frames.hpp"
#include "common/text.hpp"

namespace qv::app {

namespace {

constexpr gui::Rgba kAddressGrey{100, 106, 120};

// A row must reserve a button's slot before the button is drawn, so its width is computed here:
// unwrapped text plus padding on both sides, raised to the button's minimum. Text of 40 with
// padding 8 gives 56, or 80 when `min_width` is 80.
float list_button_width(const gui::Button& button) {
    ImFont* font = gui::app_font(gui::kButtonSize);
    const float text = font->CalcTextSizeA(gui::kButtonSize, FLT_MAX, 0, button.text.c_str()).x;
    return std::max(text + 2 * ImGui::GetStyle().FramePadding.x, button.min_width);
}

void list_header(std::string_view title, std::string_view subtitle) {
    gui::label(title, 16, gui::palette::text, gui::FontStyle::Strong);
    if (!subtitle.empty()) gui::hint_text_str(subtitle);
    gap(6);
}

void empty_box(std::string_view text) {
    framed("empty", FrameLook{gui::Rgba{20, 23, 28, 153}, std::nullopt, 10, 12, 10}, [&] { gui::empty_note(text); });
}

// `look` and `hover` go into `row_card`, `clicked` comes out of it. An empty `hover` means no
// tooltip.
struct RowButton {
    gui::Button look;
    std::string hover;
    bool clicked = false;
};

// One row card: the buttons from the right (the first is the rightmost), the title block in what is left.
void row_card(const std::string& id, std::string_view title, std::string_view detail, std::vector<RowButton>& buttons) {
    // The id also becomes the ImGui id scope, which keeps the "title" child of one row apart from
    // the same-named child of the next. Callers put "mine ", "trusted " or "blocked " before the
    // device's own id so that the lists cannot collide with each other.
    framed(id, row_look(), [&] {
        gui::list_row([&](gui::RowFromRight& row) {
            // Placing the buttons moves the cursor, so the row's start is kept for the title block
            // drawn after them.
            const float left = ImGui::GetCursorScreenPos().x;
            const float top = ImGui::GetCursorScreenPos().y;
            // Clicks are stored in the caller's vector, and callers read them by the index at
            // which they put each button; reordering a list means changing those reads too.
            for (RowButton& b : buttons) {
                row.place(list_button_width(b.look), 30);
                b.clicked = gui::show_button(b.look).clicked;
                if (!b.hover.empty()) gui::hover_text(b.hover);
            }
            ImGui::SetCursorScreenPos(ImVec2(left, top));
            // ImGui takes a child width of 0 or less as relative to the space available, so a row
            // filled by its buttons must not pass one: with left 100 and right 90 the width
            // becomes 1, not -10. The child has no background, so the card's fill shows through.
            ImGui::BeginChild("title", ImVec2(std::max(row.right() - left, 1.0f), 34), false,
                              ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
            gui::scoped_ui(id, title, detail);
            ImGui::EndChild();
        });
    });
}

std::string used_detail(const DeviceRowView& row, const TimeLabel& time_label) {
    return "Last used " + time_label(row.last_used) + " \u00B7 added " + time_label(row.added);
}

}  // namespace

std::optional<std::string> device_action_toast(const DeviceAction& action) {
    // There is no default label: a newly added kind gives no toast until it gets a case here.
    switch (action.kind) {
    case DeviceActionKind::Forget:
        return action.label + " needs the password again";
    case DeviceActionKind::AskEachTime:
        return "You will be asked when " + action.label + " connects";
    case DeviceActionKind::Block:
        return action.label + " is blocked";
    case DeviceActionKind::Unblock:
        return action.label + " may ask again";
    case DeviceActionKind::OwnDevicePrompt:
        break;
    }
    return std::nullopt;
}

// Shows only rows with `mine` set; `trusted_devices_list` shows exactly the others, so both can be
// given the same vector. `action` is written only on a click and otherwise keeps its value, so the
// caller has to clear it once it is handled.
void my_devices_list(std::string_view title, std::string_view subtitle, const std::vector<DeviceRowView>& rows,
                     const TimeLabel& time_label, std::optional<DeviceAction>& action) {
    list_header(title, subtitle);
    // Counts rows that passed the filter. Testing `rows.empty()` would leave the list blank when
    // every device belongs to the other list.
    bool any = false;
    for (const DeviceRowView& row : rows) {
        if (!row.mine) continue;
        any = true;
        std::vector<RowButton> buttons{
            {gui::danger_button("Remove"), "It will need the password and your OK again"},
            {gui::secondary_button("Ask me each time"), "Move it to Trusted: no password, but you confirm every connection"}};
        row_card("mine " + row.id, row.label, used_detail(row, time_label), buttons);
        // "Remove" maps to `Forget` here and in the trusted list alike; the device's kind plays no
        // part in the action.
        if (buttons[0].clicked) action = DeviceAction{DeviceActionKind::Forget, row.id, row.label};
        if (buttons[1].clicked) action = DeviceAction{DeviceActionKind::AskEachTime, row.id, row.label};
    }
    if (!any) {
        empty_box("None yet. Connect from your device once, choose \u201CAlways allow\u201D, then press \u201CMake it my "
                  "device\u201D under Trusted.");
    }
}

// The counterpart of `my_devices_list`, with the same rule for `action`. "Block" comes first in
// the vector and therefore sits at the far right.
void trusted_devices_list(std::string_view title, std::string_view subtitle, const std::vector<DeviceRowView>& rows,
                          const TimeLabel& time_label, std::optional<DeviceAction>& action) {
    list_header(title, subtitle);
    bool any = false;
    for (const DeviceRowView& row : rows) {
        if (row.mine) continue;
        any = true;
        std::vector<RowButton> buttons{{gui::danger_button("Block"), "Refuse it from now on without asking"},
                                       {gui::secondary_button("Remove"), "It will need the password again"},
                                       {gui::secondary_button("Make it my device"),
                                        "Connects without asking: only for devices you own"}};
        row_card("trusted " + row.id, row.label, used_detail(row, time_label), buttons);
        if (buttons[0].clicked) action = DeviceAction{DeviceActionKind::Block, row.id, row.label};
        if (buttons[1].clicked) action = DeviceAction{DeviceActionKind::Forget, row.id, row.label};
        // This click only asks for the confirmation dialog; the row stays in this list until the
        // caller supplies rows with `mine` set.
        if (buttons[2].clicked) action = DeviceAction{DeviceActionKind::OwnDevicePrompt, row.id, row.label};
    }
    if (!any) empty_box("None yet. Choose \u201CAlways allow\u201D when a device asks to connect.");
}

// Nothing is filtered here, so `rows.empty()` is enough to choose the empty box. A blocked entry
// has a handle in place of a device id, and it travels in the action's `id` member.
void blocked_devices_list(std::string_view title, std::string_view subtitle, const std::vector<BlockedRowView>& rows,
                          const TimeLabel& time_label, std::optional<DeviceAction>& action) {
    list_header(title, subtitle);
    for (const BlockedRowView& row : rows) {
        std::vector<RowButton> buttons{{gui::secondary_button("Unblock"), ""}};
        row_card("blocked " + row.handle, row.label, "Blocked " + time_label(row.added), buttons);
        if (buttons[0].clicked) action = DeviceAction{DeviceActionKind::Unblock, row.handle, row.label};
    }
    if (rows.empty()) empty_box("Nobody is blocked. \u201CBlock\u201D is offered when a device asks to connect.");
}

// Units are cut off, not rounded: 59 gives "59 s", 150 gives "2 min", and 3725 gives "1 h 2 min"
// because the remainder 125 holds two whole minutes. An exact hour still shows "0 min".
std::string session_duration(std::uint64_t secs) {
    if (secs < 60) return std::to_string(secs) + " s";
    if (secs < 3600) return std::to_string(secs / 60) + " min";
    return std::to_string(secs / 3600) + " h " + std::to_string(secs % 3600 / 60) + " min";
}

std::string connection_detail(const host::RecentSession& session, const TimeLabel& time_label) {
    return time_label(session.start) + " \u00B7 " + session_duration(session.secs) + " \u00B7 " +
           (session.app ? "app" : "browser") + (session.trusted ? " \u00B7 trusted" : "");
}

// Strips the markers around the peer text, then drops the port and hides the tail unless `full` is
// set. "app a.b.c.d:5000 (via internet)" becomes "internet · a.b.•••.•••", or "internet ·
// a.b.c.d:5000" in full.
std::string connection_address(std::string_view peer, bool full) {
    constexpr std::string_view kInternet = " (via internet)";
    constexpr std::string_view kApp = "app ";
    // Read from the untouched text, because the marker is stripped from `s` just below.
    const bool internet = peer.find("(via internet)") != std::string_view::npos;
    std::string_view s = peer;
    while (s.ends_with(kInternet)) s.remove_suffix(kInternet.size());
    while (s.starts_with(kApp)) s.remove_prefix(kApp.size());
    s = common::trim_ascii_space(s);
    std::string address;
    if (full) {
        address = std::string(s);
    } else {
        std::string_view h = s;
        // In brackets the host ends at "]", and the port after it is dropped; with no closing
        // bracket the whole rest is kept. Without brackets, exactly one colon means host and port,
        // while more colons belong to an IPv6 address and must not be cut.
        if (s.starts_with("[")) {
            h = s.substr(1);
            if (const auto close = h.find(']'); close != std::string_view::npos) h = h.substr(0, close);
        } else if (std::count(s.begin(), s.end(), ':') == 1) {
            h = s.substr(0, s.find(':'));
        }
        std::vector<std::string_view> dots, colons;
        // Empty pieces are kept and at least one piece is always produced: "a::b" split at ":"
        // gives "a", "" and "b". The size tests below count on this before they index.
        auto split = [](std::string_view text, char c, std::vector<std::string_view>& out) {
            std::size_t from = 0;
            for (;;) {
                const std::size_t at = text.find(c, from);
                out.push_back(text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
                if (at == std::string_view::npos) break;
                from = at + 1;
            }
        };
        split(h, '.', dots);
        split(h, ':', colons);
        // Four pieces are tested before the colons, so an IPv6 form that ends in a dotted IPv4
        // part is shortened at its dots.
        if (dots.size() == 4) {
            address = std::string(dots[0]) + "." + std::string(dots[1]) + ".\u2022\u2022\u2022.\u2022\u2022\u2022";
        } else if (colons.size() >= 3) {
            // Three pieces mean at least two colons. An empty second piece keeps the double colon
            // visible: "a::b" becomes "a::•••".
            address = std::string(colons[0]) + ":" + std::string(colons[1]) + ":\u2022\u2022\u2022";
        } else {
            // Other forms, such as a host name with a single dot, are shown as they are.
            address = std::string(h);
        }
    }
    return (internet ? "internet \u00B7 " : "local network \u00B7 ") + address;
}

void connections_list(const std::vector<host::RecentSession>& sessions, bool full_addresses,
                      const TimeLabel& time_label) {
    if (sessions.empty()) {
        empty_box("No connections yet.");
        return;
    }
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        const host::RecentSession& session = sessions[i];
        // The id is the row's position, so two sessions from the same peer still get separate
        // scopes.
        framed("connection " + std::to_string(i), row_look(), [&] {
            gui::list_row([&](gui::RowFromRight& row) {
                const float left = ImGui::GetCursorScreenPos().x;
                const float top = ImGui::GetCursorScreenPos().y;
                const std::string address = connection_address(session.peer, full_addresses);
                ImFont* font = gui::app_font(12);
                // Measured at the same size 12 as the label below; the two must change together or
                // the address no longer ends at the row's edge.
                const float w = font->CalcTextSizeA(12, FLT_MAX, 0, address.c_str()).x;
                row.place(w, 16);
                gui::label(address, 12, kAddressGrey);
                ImGui::SetCursorScreenPos(ImVec2(left, top));
                ImGui::BeginChild("title", ImVec2(std::max(row.right() - left, 1.0f), 34), false,
                                  ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
                gui::scoped_ui("session", session.label, connection_detail(session, time_label));
                ImGui::EndChild();
            });
        });
    }
}

// `armed` belongs to the caller and is passed through to `notice_actions`, so it can last from one
// frame to the next, while the result starts empty on each call.
NoticesListResult notices_list(std::string_view title, std::string_view subtitle, const NoticesFields& notices,
                               std::optional<std::uint64_t>& armed) {
    NoticesListResult result;
    list_header(title, subtitle);
    if (notices.events.empty()) empty_box("Nothing yet. New free keys and warnings show up here.");
    // At most 20 notices are drawn. "Mark all as read" depends on the `unseen` count and not on
    // the drawn rows, so it is also offered for unread notices beyond the limit.
    for (std::size_t i = 0; i < notices.events.size() && i < 20; ++i) {
        const NoticeView view = notice_view(notices.events[i]);
        framed("notice " + std::to_string(i), FrameLook{gui::palette::secondary, std::nullopt, 10, 12, 12},
               [&] { notice_actions(view, notices.busy, armed, result.command); });
    }
    if (notices.message) gui::label(*notices.message, gui::kBodySize, gui::palette::red, gui::FontStyle::Regular, true);
    // The count is tested first, so with nothing unread the button is not even drawn.
    if (notices.unseen != 0 && gui::show_button(gui::secondary_button("Mark all as read")).clicked) {
        result.mark_all_read = true;
    }
    return result;
}

// The e-mail comes from the keys remembered on this computer, the rest from the server's entry.
// With 2 computers, a limit of 5 and an expiry the line reads "{email} · 2 of 5 computers · until
// {expires}"; a key not issued here starts at the count.
std::string key_row_detail(const common::Json& key, const IssuedKeys& issued) {
    std::vector<std::string> parts;
    if (const auto id = json_text(key, "id")) {
        if (const auto it = issued.find(*id); it != issued.end() && !it->second.email.empty()) {
            parts.push_back(it->second.email);
        }
    }
    const std::uint64_t computers = json_count(key, "computers").value_or(0);
    // Indexing a const Json with an absent name is not allowed, so presence is checked before the
    // value is read. A limit that is null, negative or text counts as no limit.
    const bool has_max = key.is_object() && key.contains("max_computers") && key["max_computers"].is_number_unsigned();
    if (has_max) {
        parts.push_back(std::to_string(computers) + " of " + std::to_string(key["max_computers"].get<std::uint64_t>()) +
                        " computers");
    } else {
        parts.push_back(std::to_string(computers) + " computer(s)");
    }
    if (const auto expires = json_text(key, "expires")) {
        parts.push_back("until " + *expires);
    } else {
        parts.push_back("no expiry");
    }
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : " \u00B7 ") + p;
    return out;
}

// Fills the result from the header's button and the rows' controls. `state` is not const because a
// row's menu gets `delete_armed` to change.
KeysListResult access_keys_list(KeysPageState& state) {
    KeysListResult result;
    {
        const float left = ImGui::GetCursorScreenPos().x;
        const float top = ImGui::GetCursorScreenPos().y;
        const float width = ImGui::GetContentRegionAvail().x;
        gui::label("Keys", 16, gui::palette::text, gui::FontStyle::Strong);
        // The button goes on the heading's line, so the position below the heading is saved here
        // and restored after it. With left 100, width 400 and a button of 60, the button starts at
        // 440.
        const ImVec2 after = ImGui::GetCursorScreenPos();
        const float w = list_button_width(gui::muted_text("Refresh"));
        ImGui::SetCursorScreenPos(ImVec2(left + width - w, top));
        ImGui::BeginChild("keys header", ImVec2(w, 26), false, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
        // While a request is pending the ellipsis stands in for the button, so this list cannot
        // ask for a second refresh.
        if (state.pending) {
            gui::label("\u2026", 16, gui::palette::muted);
        } else if (gui::show_button(gui::muted_text("Refresh")).clicked) {
            result.refresh = true;
        }
        ImGui::EndChild();
        ImGui::SetCursorScreenPos(after);
    }
    gap(4);
    // Before the first load an empty list says nothing about the server, so no box is shown yet.
    if (state.loaded && state.keys.empty()) empty_box("No keys yet.");
    for (std::size_t i = 0; i < state.keys.size(); ++i) {
        const common::Json& key = state.keys[i];
        const std::string id = json_text(key, "id").value_or("");
        const std::string status = json_text(key, "status").value_or("");
        const auto issued = state.issued.find(id);
        // Sharing needs the full key text, which only the local record can supply. This flag also
        // guards the uses of the iterator in the row, which may be the end iterator when it is
        // false.
        const bool known = issued != state.issued.end() && !issued->second.key.empty();
        framed("key " + std::to_string(i), row_look(), [&] {
            gui::list_row([&](gui::RowFromRight& row) {
                const float left = ImGui::GetCursorScreenPos().x;
                const float top = ImGui::GetCursorScreenPos().y;
                gui::Button menu = gui::muted_text("\u22EF");
                row.place(list_button_width(menu), 26);
                // The popup is opened and begun in the same id scope, and the frame's id keeps one
                // row's "key menu" apart from another's. `BeginPopup` must run every frame, not
                // just on the click, for the menu to stay open.
                if (gui::show_button(menu).clicked) ImGui::OpenPopup("key menu");
                if (ImGui::BeginPopup("key menu")) {
                    access_key_menu(status, id, result.command, state.delete_armed);
                    ImGui::EndPopup();
                }
                if (known) {
                    // One slot holds both buttons and the spacing between them. It is measured
                    // from these labels, so they have to match what `share_access_key_ui` draws.
                    const float share = list_button_width(gui::secondary_button("Email\u2026")) +
                                        list_button_width(gui::secondary_button("Copy")) + ImGui::GetStyle().ItemSpacing.x;
                    row.place(share, 30);
                    const ShareClicks clicks = share_access_key_ui(id);
                    if (clicks.email) {
                        result.open_url = mail_access_key(issued->second.name, issued->second.email, issued->second.key);
                    }
                    if (clicks.copy) result.copy = issued->second.key;
                }
                ImFont* font = gui::app_font(11.5f);
                row.place(font->CalcTextSizeA(11.5f, FLT_MAX, 0, status.c_str()).x + 16, 20);
                // Amber covers every status other than the two named, a missing one included.
                gui::tag_chip(status, status == "active"    ? gui::palette::green
                                      : status == "revoked" ? gui::palette::red
                                                            : gui::palette::amber);
                ImGui::SetCursorScreenPos(ImVec2(left, top));
                ImGui::BeginChild("title", ImVec2(std::max(row.right() - left, 1.0f), 34), false,
                                  ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground);
                gui::scoped_ui("key", json_text(key, "name").value_or(""), key_row_detail(key, state.issued));
                ImGui::EndChild();
            });
        });
    }
    gap(4);
    gui::hint_text_str("The server keeps only a hash of each key. Keys made here are remembered on this computer so you "
                       "can copy them again.");
    return result;
}

}  // namespace qv::app
