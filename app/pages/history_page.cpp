/*
 * Draws the header with its controls on the right and the framed list of sessions below. The
 * controls come first, because the header text may only reach as far as their left edge. The
 * address switch is flipped in place, while a click on "Clear" is only reported.
 */
#include "app/pages/history_page.hpp"

#include <imgui.h>

#include <cfloat>

#include "app/gui/look.hpp"
#include "app/pages/page_frames.hpp"

namespace qv::app {

namespace {

// Measures the text without wrapping and adds the padding of both sides, as the width is needed
// before the button is drawn.
float history_button_width(const gui::Button& b) {
    ImFont* font = gui::app_font(gui::kButtonSize);
    return font->CalcTextSizeA(gui::kButtonSize, FLT_MAX, 0, b.text.c_str()).x + 2 * ImGui::GetStyle().FramePadding.x;
}

}  // namespace

void history_header() { gui::page_header("History", "Who connected to this computer recently."); }

AddressDisplay address_display(bool any_sessions, bool& full_addresses) {
    bool clear = false;
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // Fills from the right, so "Clear" takes the outer edge; without sessions the address button
    // moves there.
    gui::RowFromRight row(pos.x + width, pos.y, 40);
    if (any_sessions) {
        const gui::Button b = gui::secondary_button("Clear");
        row.place(history_button_width(b), 30);
        clear = gui::show_button(b).clicked;
    }
    const gui::Button flip =
        gui::muted_text(full_addresses ? "Shorten the network addresses" : "Show the full network addresses");
    row.place(history_button_width(flip), 26);
    if (gui::show_button(flip).clicked) full_addresses = !full_addresses;
    ImGui::SetCursorScreenPos(pos);
    return AddressDisplay{clear, row.right()};
}

bool history_page(const std::vector<host::RecentSession>& sessions, bool& full_addresses, const TimeLabel& time_label) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const AddressDisplay controls = address_display(!sessions.empty(), full_addresses);
    ImGui::SetCursorScreenPos(top);
    with_right_edge(controls.left, history_header);
    // Keeps the list at least 40 below the top, the height of the control row, even when the
    // header is shorter.
    ImGui::SetCursorScreenPos(ImVec2(top.x, std::max(ImGui::GetCursorScreenPos().y, top.y + 40)));
    framed("history", card_look(), [&] { connections_list(sessions, full_addresses, time_label); });
    return controls.clear;
}

}  // namespace qv::app
