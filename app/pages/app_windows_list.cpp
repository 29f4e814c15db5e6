/*
 * Draws a title, an optional subtitle and one framed row with a switch for each application. The
 * frames come from a local helper that runs a content callback first and paints the background
 * behind it afterwards. The application list itself is not changed here: a click is written into
 * the result, and the rows show what the caller passed in until it passes something else.
 */
#include "app/pages/app_windows_list.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/gui/look.hpp"

namespace qv::app {

namespace {

template <class Content>
void framed(const char* id, gui::Rgba fill, std::optional<gui::Rgba> stroke, Content content) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImDrawListSplitter layers;  // its own, so that cards inside cards work
    layers.Split(dl, 2);
    layers.SetCurrentChannel(dl, 1);
    ImGui::PushID(id);
    ImGui::SetCursorScreenPos(ImVec2(start.x + 12, start.y + 8));
    ImGui::BeginGroup();
    ImGui::PushItemWidth(width - 24);
    ImGui::Dummy(ImVec2(width - 24, 0));
    // Wrapped texts and the row's right edge stop at the frame's inner edge.
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float content_right = window->ContentRegionRect.Max.x;
    const float work_right = window->WorkRect.Max.x;
    // The minimum keeps a nested frame from widening the limits set by the frame around it. Both
    // old values are put back after the content.
    window->ContentRegionRect.Max.x = std::min(content_right, start.x + width - 12);
    window->WorkRect.Max.x = std::min(work_right, start.x + width - 12);
    content(width - 24);
    window->ContentRegionRect.Max.x = content_right;
    window->WorkRect.Max.x = work_right;
    ImGui::PopItemWidth();
    ImGui::EndGroup();
    ImGui::PopID();
    // The last item here is the group just closed, so its lower edge plus 8 mirrors the margin at
    // the top. An item added in between would change the height.
    const float bottom = ImGui::GetItemRectMax().y + 8;
    layers.SetCurrentChannel(dl, 0);
    dl->AddRectFilled(start, ImVec2(start.x + width, bottom), gui::to_u32(fill), 10);
    if (stroke) dl->AddRect(start, ImVec2(start.x + width, bottom), gui::to_u32(*stroke), 10);
    layers.Merge(dl);
    // Returns to the start and claims the whole frame as one item, so that the layout continues
    // below the bottom margin.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, bottom - start.y));
    gui::DrawnItem frame;
    frame.kind = "shape";
    frame.label = id;
    frame.rect = gui::Rect{start.x, start.y, start.x + width, bottom};
    frame.fill = fill;
    frame.stroke = stroke;
    gui::record(frame);
}

}  // namespace

void app_windows_list(const std::string& title, const std::string& subtitle, bool full_view,
                      const std::vector<std::pair<std::string, bool>>& apps, AppWindowsListResult& result) {
    gui::label(title, 16, gui::palette::text, gui::FontStyle::Strong);
    if (!subtitle.empty()) gui::hint_text_str(subtitle);
    ImGui::Dummy(ImVec2(0, 6));
    if (full_view) {
        framed("everything warning", gui::Rgba{54, 47, 36}, gui::Rgba{146, 104, 36}, [&](float) {
            gui::label("Viewers see everything right now (Everything is chosen above), so no app is hidden.", 13,
                       gui::palette::text, gui::FontStyle::Regular, true);
            if (gui::show_button(gui::primary_button("Switch to Safe view")).clicked) result.switch_to_safe_view = true;
        });
        ImGui::Dummy(ImVec2(0, 6));
    }
    if (apps.empty()) {
        framed("no apps", gui::Rgba{20, 23, 28, 153}, std::nullopt, [&](float) { gui::empty_note("No app windows found."); });
        return;
    }
    for (const auto& [name, hidden] : apps) {
        ImGui::PushID(name.c_str());
        framed("app row", gui::palette::secondary, std::nullopt, [&](float) {
            const ImVec2 left = ImGui::GetCursorScreenPos();
            gui::list_row([&](gui::RowFromRight& row) {
                // A copy, since the list is const; the switched value leaves only through the
                // result.
                bool on = hidden;
                row.place(40, 22);
                if (gui::toggle_switch(on).changed) result.change = AppWindowSwitch{name, on};
                gui::hover_text("Black out this app's windows for viewers");
                // The switch is placed first from the right, and the name gets what remains, at
                // least 1 so that the width never turns zero or negative.
                const float width = std::max(row.right() - left.x, 1.0f);
                ImGui::SetCursorScreenPos(ImVec2(left.x, left.y + 1));
                ImGui::BeginGroup();
                gui::one_line(name, 14, gui::palette::text, width, gui::FontStyle::Strong);
                ImGui::Dummy(ImVec2(0, 2));
                gui::one_line(hidden ? "hidden from viewers" : "viewers see it", 12, gui::palette::muted, width);
                ImGui::EndGroup();
            });
        });
        ImGui::PopID();
    }
}

}  // namespace qv::app
