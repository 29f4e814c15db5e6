/*
 * Draws each dialog as a pair of ordinary ImGui windows, a backdrop as large as the display and a
 * centred frame above it, and gives the frame a badge, a text column and a button row. No dialog
 * state is kept here: the caller's callback draws the content, and the caller acts on the index
 * that dialog_buttons returns. Backdrop and frame go to the installed recorder before the content
 * runs, so the records follow the order on screen.
 */
#include "app/gui/modal.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace qv::app::gui {

namespace {

constexpr ImGuiWindowFlags kLayerFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoNav |
                                         ImGuiWindowFlags_NoCollapse;

Rect window_rect() {
    const ImVec2 pos = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    return Rect{pos.x, pos.y, pos.x + size.x, pos.y + size.y};
}

// Works out the width before anything is drawn, as a right-aligned button needs it to find its
// left edge. A text 40 wide with a frame padding of 10 gives 60, or min_width if that is larger.
float button_width(const Button& button) {
    const ImVec2 ts = text_size(app_font(kButtonSize), kButtonSize, button.text);
    return std::max(ts.x + 2 * ImGui::GetStyle().FramePadding.x, button.min_width);
}

}  // namespace

// Plain windows rather than the toolkit's popups: a popup opened while another is open at the same level
// closes it, so two dialogs of one frame would take turns. Each modal brings its backdrop and then its frame
// to the front as it is drawn, so the frame's order is the order on screen, and the backdrop is what a click
// beside the frame lands on.
void modal_window(std::string_view id, float width, const std::function<void()>& content) {
    const std::string name(id);
    const ImVec2 display = ImGui::GetIO().DisplaySize;

    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_Always);
    ImGui::SetNextWindowSize(display, ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_vec4(kModalBackdrop));
    // The suffix gives the backdrop an ID other than the frame's, as the toolkit hashes the whole
    // name. The two extra flags keep a new backdrop from taking the focus and a click on it from
    // raising it over the frame.
    ImGui::Begin((name + "##modal backdrop").c_str(), nullptr,
                 kLayerFlags | ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    DrawnItem backdrop;
    backdrop.kind = "modal_backdrop";
    backdrop.label = name;
    backdrop.rect = window_rect();
    backdrop.fill = kModalBackdrop;
    record(backdrop);
    ImGui::End();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);

    // A width of 400 gives 400 + 2 * 22 = 444, cut to 400 on a display 420 wide. The floor of 1
    // matters on a tiny display, as a size of 0 would ask the toolkit to fit the content.
    const float outer = std::max(1.0f, std::min(width + 2 * kModalMargin, display.x - 20));
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // A fixed width and a height that fits the content, so wrapped lines do not move the frame.
    ImGui::SetNextWindowSize(ImVec2(outer, 0), ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, kModalRounding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kModalMargin, kModalMargin));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, to_vec4(palette::card));
    ImGui::PushStyleColor(ImGuiCol_Border, to_vec4(palette::border));
    ImGui::PushStyleColor(ImGuiCol_BorderShadow, ImVec4(0, 0, 0, 0));
    ImGui::Begin(name.c_str(), nullptr, kLayerFlags);
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    // Begin has already applied these to the frame, so they are dropped before content() draws and
    // do not reach windows nested in it.
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(3);
    DrawnItem frame;
    frame.kind = "modal";
    frame.label = name;
    frame.rect = window_rect();
    frame.fill = palette::card;
    frame.stroke = palette::border;
    record(frame);
    content();
    ImGui::End();
}

void dialog_body(std::string_view glyph, Rgba colour, std::string_view title, const std::function<void()>& lines) {
    icon_badge(glyph, colour);
    ImGui::SameLine(0, 6);
    ImGui::PushID("dialog text");
    // The group makes title and lines one column: each new line starts beside the badge, not at
    // the window's left edge.
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 4));
    label(title, 18.0f, palette::text, FontStyle::Strong, true);
    if (lines) lines();
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    ImGui::PopID();
}

void dialog_line(std::string_view text) { label(text, kBodySize, palette::text, FontStyle::Regular, true); }

std::optional<std::size_t> dialog_buttons(const std::vector<DialogButton>& right, const std::vector<DialogButton>& left) {
    constexpr float kHeight = 32;
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    std::optional<std::size_t> chosen;
    RowFromRight row(pos.x + width, pos.y, kHeight);
    for (std::size_t i = 0; i < right.size(); ++i) {
        const float w = button_width(right[i].button);
        row.place(w, kHeight);
        if (show_button(right[i].button, true, ImVec2(w, kHeight)).clicked) chosen = i;
        if (!right[i].hover.empty()) hover_text(right[i].hover);
    }
    float x = pos.x;
    for (std::size_t i = 0; i < left.size(); ++i) {
        const float w = button_width(left[i].button);
        ImGui::SetCursorScreenPos(ImVec2(x, pos.y));
        if (show_button(left[i].button, true, ImVec2(w, kHeight)).clicked) chosen = right.size() + i;
        if (!left[i].hover.empty()) hover_text(left[i].hover);
        x += w + ImGui::GetStyle().ItemSpacing.x;
    }
    // The buttons were placed by absolute positions, so a dummy from the row's start reserves its
    // area and the next item lands below it, even with both lists empty.
    ImGui::SetCursorScreenPos(pos);
    ImGui::Dummy(ImVec2(width, kHeight));
    return chosen;
}

}  // namespace qv::app::gui
