/*
 * Draws content inside a rounded frame whose height is known only once that content has been laid
 * out, and offers helpers for spacing and for narrowing the right edge. `framed` puts content and
 * background in separate draw channels and merges them in back-to-front order. Both `framed` and
 * `with_right_edge` change the current window's layout limits for the duration of a callback and
 * restore them afterwards.
 */
#include "app/pages/page_frames.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

namespace qv::app {

FrameLook card_look() { return FrameLook{gui::palette::card, gui::palette::border, 14, 18, 18}; }

// With no stroke, `framed` draws the fill alone, without an outline.
FrameLook row_look() { return FrameLook{gui::palette::secondary, std::nullopt, 10, 12, 8}; }

void framed(std::string_view name, const FrameLook& look, const std::function<void()>& content) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    ImDrawList* draw = window->DrawList;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    ImDrawListSplitter splitter;
    // Content goes to channel 1 and the background later to channel 0, which merges underneath. A
    // local splitter, not the draw list's own, allows frames within frames.
    splitter.Split(draw, 2);
    splitter.SetCurrentChannel(draw, 1);
    // The content's right edge is the frame's inner margin: widgets that take the available width and
    // wrapped text stop there.
    const float work_right = window->WorkRect.Max.x;
    const float content_right = window->ContentRegionRect.Max.x;
    // With a start of 100, a width of 400 and a horizontal margin of 12, content runs from 112 to
    // 488.
    const float right = start.x + width - look.margin_x;
    window->WorkRect.Max.x = right;
    window->ContentRegionRect.Max.x = right;
    ImGui::SetCursorScreenPos(ImVec2(start.x + look.margin_x, start.y + look.margin_y));
    ImGui::PushID(std::string(name).c_str());
    // The group turns all the content into one item, so `GetItemRectMax` below gives the bottom of
    // the whole block.
    ImGui::BeginGroup();
    content();
    ImGui::EndGroup();
    ImGui::PopID();
    const float bottom = ImGui::GetItemRectMax().y + look.margin_y;
    window->WorkRect.Max.x = work_right;
    window->ContentRegionRect.Max.x = content_right;
    splitter.SetCurrentChannel(draw, 0);
    const ImVec2 end(start.x + width, bottom);
    draw->AddRectFilled(start, end, gui::to_u32(look.fill), look.radius);
    if (look.stroke) draw->AddRect(start, end, gui::to_u32(*look.stroke), look.radius, 0, 1.0f);
    splitter.Merge(draw);
    // Goes back to the start and submits one item of the frame's full size, so the layout counts
    // the margins and the next item lands below the frame.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(width, bottom - start.y));
    gui::DrawnItem item;
    item.kind = "frame";
    item.label = std::string(name);
    item.rect = gui::Rect{start.x, start.y, end.x, end.y};
    item.fill = look.fill;
    item.stroke = look.stroke;
    gui::record(item);
}

// Can only narrow: with the current edge at 480, a `right` of 500 leaves it at 480.
void with_right_edge(float right, const std::function<void()>& content) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float work_right = window->WorkRect.Max.x;
    const float content_right = window->ContentRegionRect.Max.x;
    window->WorkRect.Max.x = std::min(right, work_right);
    window->ContentRegionRect.Max.x = std::min(right, content_right);
    content();
    window->WorkRect.Max.x = work_right;
    window->ContentRegionRect.Max.x = content_right;
}

// ImGui adds its usual item spacing around this, so the visible distance is larger than `points`.
void gap(float points) { ImGui::Dummy(ImVec2(0, points)); }

}  // namespace qv::app
