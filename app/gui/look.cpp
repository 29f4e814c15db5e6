/*
 * Sets the ImGui style and draws the program's labels, buttons, switches, bars and transfer
 * blocks. A widget typically reads the cursor's screen position, submits an ImGui item that
 * reserves the space, paints through the window's draw list, then fills a DrawnItem and hands it
 * to record. Order matters: item_of, last_rect and hover_text read ImGui's last-item state, so no
 * other item may be submitted between the widget's own and those calls. Input comes back as a
 * Response for the current frame. The one value this code itself stores between frames is the
 * switch's knob position, kept in ImGui's state storage.
 */
#include "app/gui/look.hpp"
#include "common/text.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

namespace qv::app::gui {

namespace {

std::uint8_t channel(float v) {
    // Halves away from zero, then clamped.
    const float r = std::round(v);
    // The clamp must come before the cast, since converting a float outside the 8-bit range is
    // undefined behaviour. An input of 260.7 rounds to 261 and gives 255; -3.2 gives 0.
    return static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
}

ImVec2 add(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

Rect rect_of(ImVec2 a, ImVec2 b) { return Rect{a.x, a.y, b.x, b.y}; }

Rect last_rect() { return rect_of(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()); }

// Halves only the alpha, in integer arithmetic: 255 becomes 127, and a fully transparent colour
// stays transparent.
Rgba faded(Rgba c, bool enabled) {
    if (!enabled) c.a = static_cast<std::uint8_t>(c.a / 2);
    return c;
}

// Call it straight after submitting the item it describes. IsItemHovered without flags is false
// for a disabled item, so a disabled button is recorded as not hovered even with the pointer on
// it.
DrawnItem item_of(std::string kind, std::string_view text) {
    DrawnItem item;
    item.kind = std::move(kind);
    item.label = std::string(text);
    item.rect = last_rect();
    item.hovered = ImGui::IsItemHovered();
    return item;
}

// Painting through the draw list does not move the layout cursor. The Dummy of the same size does
// that, and also gives item_of a rectangle to measure.
void draw_line_text(std::string_view text, float size, Rgba colour, FontStyle style) {
    ImFont* font = app_font(size, style);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImVec2 sz = text_size(font, size, text);
    draw_text(ImGui::GetWindowDrawList(), font, size, pos, to_u32(colour), text);
    ImGui::Dummy(sz);
}

}  // namespace

// Blends towards the card colour instead of lowering alpha, so the result is opaque: fraction 0 is
// the plain card, 1 the full colour.
Rgba tint(Rgba colour, float fraction) { return mix(palette::card, colour, fraction); }

// Interpolates each channel from base to colour and ignores both alphas. With base 40, colour 200
// and f 0.25 a channel becomes 160 * 0.25 + 40 = 80. An f outside 0 to 1 overshoots, and channel
// then clamps it.
Rgba mix(Rgba base, Rgba colour, float f) {
    auto one = [&](std::uint8_t b, std::uint8_t c) {
        return channel((static_cast<float>(c) - static_cast<float>(b)) * f + static_cast<float>(b));
    };
    return Rgba{one(base.r, colour.r), one(base.g, colour.g), one(base.b, colour.b), 255};
}

ImU32 to_u32(Rgba c) { return IM_COL32(c.r, c.g, c.b, c.a); }

ImVec4 to_vec4(Rgba c) {
    return ImVec4(static_cast<float>(c.r) / 255.0f, static_cast<float>(c.g) / 255.0f, static_cast<float>(c.b) / 255.0f,
                  static_cast<float>(c.a) / 255.0f);
}

void apply_app_style(ImGuiStyle& style) {
    // Loads the full dark preset first, so that colour slots not assigned below still hold a
    // usable value. Called later, it would overwrite them all.
    ImGui::StyleColorsDark(&style);
    style.ItemSpacing = ImVec2(8, 8);
    style.FramePadding = ImVec2(12, 8);  // 14-point labels in 30-point widgets
    style.WindowPadding = ImVec2(6, 6);
    style.IndentSpacing = 18;
    style.FrameRounding = 8;
    style.GrabRounding = 8;
    style.ChildRounding = 8;
    style.PopupRounding = 10;
    style.WindowRounding = 0;
    style.FrameBorderSize = 1;
    style.WindowBorderSize = 0;
    style.PopupBorderSize = 1;
    style.TabRounding = 8;

    ImVec4* c = style.Colors;
    c[ImGuiCol_Text] = to_vec4(palette::text);
    c[ImGuiCol_TextDisabled] = to_vec4(palette::dim);
    c[ImGuiCol_WindowBg] = to_vec4(palette::panel);
    // Fully transparent, so a child region shows whatever its parent window has painted behind it.
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = to_vec4(palette::card);
    c[ImGuiCol_Border] = to_vec4(Rgba{74, 81, 98});
    c[ImGuiCol_FrameBg] = to_vec4(palette::field);
    c[ImGuiCol_FrameBgHovered] = to_vec4(Rgba{45, 50, 62});
    c[ImGuiCol_FrameBgActive] = to_vec4(Rgba{52, 58, 72});
    c[ImGuiCol_Button] = to_vec4(palette::secondary);
    c[ImGuiCol_ButtonHovered] = to_vec4(Rgba{45, 50, 62});
    c[ImGuiCol_ButtonActive] = to_vec4(Rgba{52, 58, 72});
    c[ImGuiCol_Header] = to_vec4(Rgba{91, 132, 255, 140});
    c[ImGuiCol_HeaderHovered] = to_vec4(Rgba{45, 50, 62});
    c[ImGuiCol_HeaderActive] = to_vec4(Rgba{52, 58, 72});
    c[ImGuiCol_CheckMark] = to_vec4(palette::text);
    c[ImGuiCol_SliderGrab] = to_vec4(palette::accent);
    c[ImGuiCol_SliderGrabActive] = to_vec4(palette::accent);
    c[ImGuiCol_Separator] = to_vec4(palette::border);
    c[ImGuiCol_TextSelectedBg] = to_vec4(Rgba{91, 132, 255, 140});
    c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 150.0f / 255.0f);
    c[ImGuiCol_ScrollbarBg] = to_vec4(palette::panel);
    c[ImGuiCol_TableRowBgAlt] = to_vec4(palette::card);
    c[ImGuiCol_NavHighlight] = to_vec4(palette::accent);
}

// For callers that submit an ImGui item themselves. Unlike item_of it does not query the hover
// state, so that field keeps its default.
DrawnItem last_item_record(std::string kind, std::string label) {
    DrawnItem item;
    item.kind = std::move(kind);
    item.label = std::move(label);
    item.rect = last_rect();
    return item;
}

// Applies to the last submitted item. The text is recorded on each call, hovered or not, while the
// tooltip opens only under the pointer. AllowWhenDisabled lets it explain a disabled widget too.
void hover_text(const std::string& text) {
    record_tooltip(text);
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::BeginTooltip();
        ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(palette::text));
        ImGui::TextUnformatted(text.c_str());
        ImGui::PopStyleColor();
        ImGui::EndTooltip();
    }
}

Response label(std::string_view text, float size, Rgba colour, FontStyle style, bool wrap) {
    ImFont* font = app_font(size, style);
    // Wrapping is honoured only for text that needs no icons. Text that does goes through
    // draw_text as a single line, even when wrap is true.
    if (!wrap || needs_icons(font, text)) {
        draw_line_text(text, size, colour, style);
    } else {
        ImGui::PushFont(font);
        ImGui::PushStyleColor(ImGuiCol_Text, to_vec4(colour));
        // A wrap position of 0 means the right edge of the window's content region, so the text
        // reflows when the window is resized.
        ImGui::PushTextWrapPos(0.0f);
        // Passes both ends because a string_view need not be null-terminated.
        ImGui::TextUnformatted(text.data(), text.data() + text.size());
        ImGui::PopTextWrapPos();
        ImGui::PopStyleColor();
        ImGui::PopFont();
    }
    DrawnItem item = item_of("label", text);
    item.colour = colour;
    item.font_size = size;
    record(item);
    return Response{false, item.hovered, false, item.rect};
}

// Shortens text to fit width, cutting between code points so that no UTF-8 sequence is split. Text
// that fits comes back unchanged. If not even one character fits beside the ellipsis, the result
// is the ellipsis alone, which may itself be wider than width.
std::string elide(std::string_view text, const ImFont* font, float size, float width) {
    if (text_size(font, size, text).x <= width) return std::string(text);
    const auto points = utf8_code_points(text);
    std::string best = "\xE2\x80\xA6";
    std::string prefix;
    for (char32_t c : points) {
        std::string next = prefix;
        // Re-encode one code point.
        if (c < 0x80) {
            next.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            // Two-byte form: the lead byte carries the top five bits, the next one the low six.
            // U+00E9 becomes C3 A9.
            next.push_back(static_cast<char>(0xC0 | (c >> 6)));
            next.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // Three-byte form, split into 4, 6 and 6 bits: U+20AC becomes E2 82 AC.
            next.push_back(static_cast<char>(0xE0 | (c >> 12)));
            next.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            next.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            next.push_back(static_cast<char>(0xF0 | (c >> 18)));
            next.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            next.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            next.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
        // Measures the candidate with its ellipsis, so the mark's own width is counted. The first
        // overflow ends the loop, and best still holds the longest version that fitted. The whole
        // candidate is measured anew for each character, so long strings cost more than linear
        // time.
        if (text_size(font, size, next + "\xE2\x80\xA6").x > width) break;
        prefix = std::move(next);
        best = prefix + "\xE2\x80\xA6";
    }
    return best;
}

// Takes up the full given width, however short the text, so its rectangle depends on width and
// size and not on the content.
Response one_line(std::string_view text, float size, Rgba colour, float width, FontStyle style) {
    ImFont* font = app_font(size, style);
    const std::string shown = elide(text, font, size, width);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    draw_text(ImGui::GetWindowDrawList(), font, size, pos, to_u32(colour), shown);
    ImGui::Dummy(ImVec2(width, size));
    // Records the full text, not the shortened one, so the record can differ from what is on
    // screen.
    DrawnItem item = item_of("label", text);
    item.colour = colour;
    item.font_size = size;
    record(item);
    // A tooltip appears only when something was cut. It attaches to the Dummy above, which is
    // still the last item because painting and recording submit none.
    if (shown != text) hover_text(std::string(text));
    return Response{false, item.hovered, false, item.rect};
}

void home_label(std::string_view text) { label(text, 17.0f, palette::text, FontStyle::Strong); }

void page_header(std::string_view title, std::string_view subtitle) {
    label(title, kHeadingSize, palette::text, FontStyle::Strong);
    if (!subtitle.empty()) label(subtitle, kBodySize, palette::muted, FontStyle::Regular, true);
    ImGui::Dummy(ImVec2(0, 10));
}

void section_caption(std::string_view text) {
    ImGui::Dummy(ImVec2(0, 10));
    label(text, 11.5f, palette::muted, FontStyle::Strong);
}

void hint_text(const std::string& text) { label(text, 12.5f, palette::muted, FontStyle::Regular, true); }
void hint_text_str(std::string_view text) { label(text, 12.5f, palette::muted, FontStyle::Regular, true); }
void empty_note(std::string_view text) { label(text, kBodySize, palette::dim, FontStyle::Regular, true); }

Response viewer_label(std::string_view text) { return label(text, kBodySize, palette::text); }

void status_line(Rgba colour, std::string_view text) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The circle's centre lies at (5, 9) in the 10 by 18 area reserved below, which keeps the dot
    // level with the first line of text.
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(pos.x + 5, pos.y + 9), 4.5f, to_u32(colour));
    ImGui::Dummy(ImVec2(10, 18));
    DrawnItem dot = item_of("shape", "dot");
    dot.fill = colour;
    // The dot has to be recorded before label runs, because label submits an item of its own and
    // replaces the last-item state.
    record(dot);
    ImGui::SameLine();
    label(text, kBodySize, palette::text, FontStyle::Regular, true);
}

// Builds a description only; nothing is drawn until show_button gets it. Fields not set here, such
// as the minimum sizes, keep their defaults for callers to adjust afterwards.
Button make_button(std::string text, Rgba fill, Rgba text_colour, Stroke stroke) {
    Button b;
    b.text = std::move(text);
    b.fill = fill;
    b.text_colour = text_colour;
    b.stroke = stroke;
    return b;
}

Button primary_button(std::string text) {
    return make_button(std::move(text), palette::accent, palette::white, Stroke{});
}
Button secondary_button(std::string text) {
    return make_button(std::move(text), palette::secondary, palette::text, Stroke{1, palette::border});
}
Button danger_button(std::string text) {
    return make_button(std::move(text), Rgba{71, 38, 45}, Rgba{255, 196, 198}, Stroke{1, Rgba{128, 51, 57}});
}

Button muted_text(std::string text) {
    Button b = make_button(std::move(text), Rgba{0, 0, 0, 0}, palette::muted, Stroke{});
    // Makes show_button skip both the painted background and the recorded fill, leaving just the
    // text as the visible part.
    b.frameless = true;
    b.min_height = 26;
    return b;
}

// Draws a button and reports a click. An explicit size replaces the computed one entirely,
// minimums included. Otherwise the text decides: 60 points of text with padding 12 give a width of
// 84, unless min_width is larger.
Response show_button(const Button& button, bool enabled, std::optional<ImVec2> size) {
    ImFont* font = app_font(kButtonSize);
    const ImVec2 ts = text_size(font, kButtonSize, button.text);
    const ImGuiStyle& style = ImGui::GetStyle();
    ImVec2 sz = size.value_or(
        ImVec2(std::max(ts.x + 2 * style.FramePadding.x, button.min_width), std::max(ts.y + 12.0f, button.min_height)));
    // InvisibleButton asserts on a zero size and reads a negative one as an offset from the right
    // or bottom edge, so both dimensions are kept at 1 or more.
    sz.x = std::max(sz.x, 1.0f);
    sz.y = std::max(sz.y, 1.0f);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::BeginDisabled(!enabled);
    // The text doubles as the ImGui ID. Two buttons with the same text in one ID scope would
    // clash, which is why callers with repeating texts push an ID first.
    bool clicked = ImGui::InvisibleButton(button.text.c_str(), sz);
    ImGui::EndDisabled();
    clicked = clicked && enabled;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 end = add(pos, sz);
    if (!button.frameless) {
        // Colours given to the draw list directly bypass the style alpha that BeginDisabled
        // lowers, so the disabled look is applied here by hand.
        dl->AddRectFilled(pos, end, to_u32(faded(button.fill, enabled)), 8.0f);
        if (button.stroke.width > 0) {
            dl->AddRect(pos, end, to_u32(faded(button.stroke.colour, enabled)), 8.0f, 0, button.stroke.width);
        }
    }
    // Centres the text. When a caller's size is smaller than the text, the offset turns negative
    // and the text sticks out equally on both sides.
    const ImVec2 text_pos(pos.x + (sz.x - ts.x) * 0.5f, pos.y + (sz.y - ts.y) * 0.5f);
    draw_text(dl, font, kButtonSize, text_pos, to_u32(faded(button.text_colour, enabled)), button.text);
    DrawnItem item = item_of("button", button.text);
    item.enabled = enabled;
    item.clicked = clicked;
    // The record keeps the colours before fading; the enabled field is what tells a disabled
    // button apart.
    item.colour = button.text_colour;
    if (!button.frameless) item.fill = button.fill;
    if (button.stroke.width > 0) item.stroke = button.stroke.colour;
    item.font_size = kButtonSize;
    record(item);
    return Response{clicked, item.hovered, false, item.rect};
}

Response add_button(const Button& button, float height) {
    const float width = ImGui::GetContentRegionAvail().x;
    return show_button(button, true, ImVec2(width, height));
}

Response styled_button(std::string_view glyph, const std::string& tooltip) {
    ImFont* font = app_font(15.0f);
    const ImVec2 ts = text_size(font, 15.0f, glyph);
    // At least 28 square, growing only in width for a wide glyph: one 24 points wide gives 32.
    const ImVec2 sz(std::max(28.0f, ts.x + 8), 28.0f);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The glyph is also the ID, so the same glyph twice in one ID scope needs an outer PushID.
    const bool clicked = ImGui::InvisibleButton(std::string(glyph).c_str(), sz);
    draw_text(ImGui::GetWindowDrawList(), font, 15.0f, ImVec2(pos.x + (sz.x - ts.x) / 2, pos.y + (sz.y - ts.y) / 2),
              to_u32(palette::muted), glyph);
    DrawnItem item = item_of("button", glyph);
    item.clicked = clicked;
    item.colour = palette::muted;
    record(item);
    hover_text(tooltip);
    return Response{clicked, item.hovered, false, item.rect};
}

Response icon_button(IconKind kind, const std::string& tooltip, std::optional<Rgba> colour) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // The ID comes from the kind alone. Two icons of the same kind in one scope, say a Copy button
    // on each row, need a different ID pushed by the caller.
    ImGui::PushID(static_cast<int>(kind));
    const bool clicked = ImGui::InvisibleButton("##icon", ImVec2(28, 28));
    ImGui::PopID();
    const bool hovered = ImGui::IsItemHovered();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (hovered) {
        dl->AddRectFilled(pos, add(pos, ImVec2(28, 28)), to_u32(palette::secondary), 8.0f);
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    // A colour passed in wins over the hover change; without one the icon goes from muted to the
    // normal text colour under the pointer.
    const Rgba line = colour.value_or(hovered ? palette::text : palette::muted);
    const ImU32 col = to_u32(line);
    const ImVec2 c = add(pos, ImVec2(14, 14));
    // Icon shapes are given as offsets from the centre of the 28-point square, with y growing
    // downwards.
    auto p = [&](float x, float y) { return ImVec2(c.x + x, c.y + y); };
    // Angles are in degrees and run clockwise on screen, because y points down: 0 is right, 90 is
    // bottom, 270 is top.
    auto arc = [&](ImVec2 centre, float r, float a0, float a1, float w) {
        constexpr float kDeg = 3.14159265358979f / 180.0f;
        dl->PathArcTo(centre, r, a0 * kDeg, a1 * kDeg, 25);
        dl->PathStroke(col, 0, w);
    };
    switch (kind) {
    case IconKind::Copy:
        // The rear sheet is an open path that stops where it meets the front sheet, so no line
        // shows through the rectangle drawn after it.
        dl->PathLineTo(p(-2.5f, 3));
        dl->PathLineTo(p(-6.5f, 3));
        dl->PathLineTo(p(-6.5f, -7));
        dl->PathLineTo(p(2.5f, -7));
        dl->PathLineTo(p(2.5f, -3.5f));
        dl->PathStroke(col, 0, 1.6f);
        dl->AddRect(p(-2.5f, -3.5f), p(6.5f, 7), col, 2.0f, 0, 1.6f);
        break;
    case IconKind::Show:
    case IconKind::Hide:
        // Two shallow arcs form the eye. The upper one runs through 270 degrees around a centre
        // 2.5 below the middle, the lower one mirrors it, and they meet about 7.2 to each side.
        arc(p(0, 2.5f), 7.5f, 195, 345, 1.6f);
        arc(p(0, -2.5f), 7.5f, 15, 165, 1.6f);
        dl->AddCircleFilled(c, 2.6f, col);
        if (kind == IconKind::Hide) dl->AddLine(p(-7, 7), p(7, -7), col, 1.8f);
        break;
    case IconKind::Refresh: {
        arc(c, 6, -50, 250, 1.6f);
        // The arrowhead sits on the arc's starting end at -50 degrees, about (3.9, -4.6) from the
        // centre. Change the arc's start angle and this constant has to follow.
        constexpr float kRad = -50.0f * 3.14159265358979f / 180.0f;
        const ImVec2 t = p(6 * std::cos(kRad), 6 * std::sin(kRad));
        dl->AddTriangleFilled(add(t, ImVec2(-4.2f, -0.8f)), add(t, ImVec2(1.6f, -3.6f)), add(t, ImVec2(0.8f, 2.6f)),
                              col);
        break;
    }
    case IconKind::Close:
        dl->AddLine(p(-5, -5), p(5, 5), col, 1.6f);
        dl->AddLine(p(-5, 5), p(5, -5), col, 1.6f);
        break;
    case IconKind::Check:
        dl->PathLineTo(p(-6, 0.5f));
        dl->PathLineTo(p(-2, 4.5f));
        dl->PathLineTo(p(6.5f, -5));
        dl->PathStroke(col, 0, 2.0f);
        break;
    case IconKind::ChevronDown:
    case IconKind::ChevronUp: {
        // The sign flips the shape vertically: the tip lies at y = 3 for the down chevron and at y
        // = -3 for the up one.
        const float s = kind == IconKind::ChevronDown ? 1.0f : -1.0f;
        dl->PathLineTo(p(-5.5f, -2.5f * s));
        dl->PathLineTo(p(0, 3 * s));
        dl->PathLineTo(p(5.5f, -2.5f * s));
        dl->PathStroke(col, 0, 1.8f);
        break;
    }
    case IconKind::Minus:
        dl->AddLine(p(-5.5f, 0), p(5.5f, 0), col, 1.8f);
        break;
    }
    // The label carries the enum's number, so reordering IconKind changes the recorded names as
    // well as the ImGui IDs.
    DrawnItem item = item_of("icon_button", fmt::format("icon {}", static_cast<int>(kind)));
    item.clicked = clicked;
    item.colour = line;
    if (hovered) item.fill = palette::secondary;
    record(item);
    hover_text(tooltip);
    return Response{clicked, hovered, false, item.rect};
}

Response tag_chip(std::string_view text, Rgba colour) {
    ImFont* font = app_font(11.5f);
    const ImVec2 ts = text_size(font, 11.5f, text);
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    // Leaves 8 points on each side of the text. The corner radius of 10 is half the height, which
    // makes the ends round.
    const ImVec2 sz(ts.x + 16, 20);
    const Rgba fill = tint(colour, 0.20f);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(pos, add(pos, sz), to_u32(fill), 10.0f);
    draw_text(dl, font, 11.5f, ImVec2(pos.x + 8, pos.y + (20 - ts.y) / 2), to_u32(colour), text);
    ImGui::Dummy(sz);
    DrawnItem item = item_of("chip", text);
    item.colour = colour;
    item.fill = fill;
    item.font_size = 11.5f;
    record(item);
    return Response{false, item.hovered, false, item.rect};
}

// Flips value on a click or key press and reports it as changed in that same frame. The variable's
// address is the ImGui ID, so it must stay put between frames; a bool that moves loses its press
// tracking and knob position.
Response toggle_switch(bool& value) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    const ImGuiID id = ImGui::GetID(&value);
    ImGui::PushID(&value);
    bool clicked = ImGui::InvisibleButton("##switch", ImVec2(40, 22));
    ImGui::PopID();
    // Adds Enter and Space for a focused switch. The false argument turns key repeat off, so
    // holding the key down does not flip the value again and again.
    if (!clicked && ImGui::IsItemFocused() &&
        (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Space), false))) {
        clicked = true;
    }
    if (clicked) value = !value;
    // The knob glides to its side over the toolkit's usual animation time.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    // With nothing stored yet, the default is the resting position for the current value, so a
    // switch does not slide when it first appears.
    float t = storage->GetFloat(id, value ? 1.0f : 0.0f);
    // A full travel takes 0.1 seconds whatever the frame rate: at 60 frames a second each step is
    // about 0.17, so the knob arrives after six frames.
    const float step = ImGui::GetIO().DeltaTime / 0.1f;
    t = value ? std::min(1.0f, t + step) : std::max(0.0f, t - step);
    storage->SetFloat(id, t);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const Rgba track = value ? palette::accent : Rgba{58, 64, 78};
    dl->AddRectFilled(pos, add(pos, ImVec2(40, 22)), to_u32(track), 11.0f);
    // The knob's centre moves from x = 11 to x = 29, 11 points from either end of the 40-point
    // track.
    dl->AddCircleFilled(ImVec2(pos.x + 11 + t * 18, pos.y + 11), 8.0f, to_u32(palette::white));
    DrawnItem item = item_of("switch", value ? "on" : "off");
    item.clicked = clicked;
    item.selected = value;
    item.fill = track;
    record(item);
    return Response{clicked, item.hovered, clicked, item.rect};
}

Response permission_toggle(bool& value, std::string_view text, std::string_view title) {
    Button b = make_button(std::string(text), value ? Rgba{62, 86, 156} : palette::card,
                           value ? palette::white : palette::dim, Stroke{});
    b.min_width = 38;
    // The address separates toggles that show the same text, which show_button would otherwise
    // give the same ID.
    ImGui::PushID(&value);
    Response r = show_button(b);
    ImGui::PopID();
    hover_text(fmt::format("{}: {}", title, value ? "allowed (click to turn off)" : "off (click to allow)"));
    if (r.clicked) {
        // Flipped after drawing, so the new colours and tooltip appear on the next frame, while
        // the caller sees the new value at once.
        value = !value;
        r.changed = true;
    }
    return r;
}

// Draws one button per label and highlights the one whose index equals chosen; an index outside
// the list highlights none. The list of hovers may be shorter than the labels or hold empty
// strings, and those segments get no tooltip.
Response segmented_picker_index(const std::vector<std::string>& labels, const std::vector<std::string>& hovers,
                                int& chosen) {
    Response out;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(2, ImGui::GetStyle().ItemSpacing.y));
    ImGui::BeginGroup();
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i > 0) ImGui::SameLine();
        const bool on = static_cast<int>(i) == chosen;
        Button b = make_button(labels[i], on ? palette::accent : Rgba{0, 0, 0, 0}, on ? palette::white : palette::muted,
                               Stroke{});
        b.frameless = !on;
        b.min_height = 28;
        ImGui::PushID(static_cast<int>(i));
        Response r = show_button(b);
        ImGui::PopID();
        if (i < hovers.size() && !hovers[i].empty()) hover_text(hovers[i]);
        if (r.clicked) {
            chosen = static_cast<int>(i);
            // Also set when the segment already chosen is clicked, so changed means that a pick
            // was made, not that the index differs.
            out.clicked = out.changed = true;
        }
    }
    // Closing the group makes it the last item, so last_rect below spans all the segments and not
    // just the final one.
    ImGui::EndGroup();
    ImGui::PopStyleVar();
    out.rect = last_rect();
    return out;
}

Response text_field(std::string& text, std::string_view hint, float width, bool password) {
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 7));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, to_vec4(palette::field));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, to_vec4(palette::dim));
    // A width of zero or less means all the space left in the row.
    ImGui::SetNextItemWidth(width > 0 ? width : ImGui::GetContentRegionAvail().x);
    // Every field uses the same "##field" label, so the string's address tells them apart. The
    // string must keep that address between frames, or the field loses focus while the user types.
    ImGui::PushID(&text);
    const bool changed = ImGui::InputTextWithHint("##field", std::string(hint).c_str(), &text,
                                                  password ? ImGuiInputTextFlags_Password : 0);
    ImGui::PopID();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar();
    // Records the hint and not the contents, which keeps typed text, passwords included, out of
    // the record.
    DrawnItem item = item_of("text_field", hint);
    item.fill = palette::field;
    record(item);
    return Response{false, item.hovered, changed, item.rect};
}

Response progress_bar(float width, float fraction) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(pos, add(pos, ImVec2(width, 6)), to_u32(palette::border), 3.0f);
    // Any progress above zero shows at least 6 points, the bar's own height. At width 200, a
    // fraction of 0.01 gives 2 and is raised to 6, while 1.2 gives 240 and the clamp below cuts it
    // to 200.
    float fill = std::max(width * fraction, fraction > 0 ? 6.0f : 0.0f);
    fill = std::clamp(fill, 0.0f, width);
    if (fill > 0) dl->AddRectFilled(pos, add(pos, ImVec2(fill, 6)), to_u32(palette::accent), 3.0f);
    ImGui::Dummy(ImVec2(width, 6));
    DrawnItem track = item_of("progress_track", "track");
    track.fill = palette::border;
    record(track);
    if (fill > 0) {
        DrawnItem bar = item_of("progress_fill", "fill");
        // Only the track is an ImGui item, so the filled part's rectangle is worked out by hand.
        bar.rect = Rect{pos.x, pos.y, pos.x + fill, pos.y + 6};
        bar.fill = palette::accent;
        record(bar);
    }
    return Response{false, track.hovered, false, track.rect};
}

Response spinner(float size) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(size, size));
    // Derived from the clock, so no state is stored: 6 radians a second is a full turn in about
    // 1.05 seconds. The arc covers 4.5 radians, roughly 258 degrees.
    const float start = static_cast<float>(ImGui::GetTime()) * 6.0f;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->PathArcTo(ImVec2(pos.x + size / 2, pos.y + size / 2), size / 2 - 2, start, start + 4.5f, 24);
    dl->PathStroke(to_u32(palette::accent), 0, 2.5f);
    DrawnItem item = item_of("spinner", "spinner");
    item.colour = palette::accent;
    record(item);
    return Response{false, item.hovered, false, item.rect};
}

Response countdown_bar(float fraction, Rgba colour) {
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(pos, add(pos, ImVec2(width, 3)), to_u32(palette::border), 2.0f);
    // Has no minimum length, so it shrinks smoothly to nothing. The fill is recorded even at zero
    // width, whereas progress_bar leaves an empty fill out.
    const float fill = width * std::clamp(fraction, 0.0f, 1.0f);
    if (fill > 0) dl->AddRectFilled(pos, add(pos, ImVec2(fill, 3)), to_u32(colour), 2.0f);
    ImGui::Dummy(ImVec2(width, 3));
    DrawnItem track = item_of("progress_track", "countdown");
    track.fill = palette::border;
    record(track);
    DrawnItem bar = item_of("progress_fill", "countdown");
    bar.rect = Rect{pos.x, pos.y, pos.x + fill, pos.y + 3};
    bar.fill = colour;
    record(bar);
    return Response{false, track.hovered, false, track.rect};
}

void divider() {
    ImGui::Dummy(ImVec2(0, 4));
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRectFilled(pos, add(pos, ImVec2(width, 1)), to_u32(palette::border));
    ImGui::Dummy(ImVec2(width, 1));
    DrawnItem line = item_of("shape", "divider");
    line.fill = palette::border;
    // Must stay ahead of the closing spacer, which becomes the last item in its turn.
    record(line);
    ImGui::Dummy(ImVec2(0, 4));
}

Response icon_badge(std::string_view glyph, Rgba colour) {
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // An opaque blend of 22 percent colour over the card; the glyph on top uses the colour at full
    // strength.
    const Rgba fill = tint(colour, 0.22f);
    dl->AddCircleFilled(add(pos, ImVec2(22, 22)), 22.0f, to_u32(fill), 48);
    ImFont* font = app_font(20.0f);
    const ImVec2 ts = text_size(font, 20.0f, glyph);
    draw_text(dl, font, 20.0f, ImVec2(pos.x + 22 - ts.x / 2, pos.y + 22 - ts.y / 2), to_u32(colour), glyph);
    ImGui::Dummy(ImVec2(44, 44));
    DrawnItem item = item_of("badge", glyph);
    item.fill = fill;
    item.colour = colour;
    record(item);
    return Response{false, item.hovered, false, item.rect};
}

// Moves the cursor to the next free slot, working leftwards, so the rightmost item is placed first
// and each item is submitted right after its call. With the edge at 400, width 28 and spacing 8,
// the item starts at 372 and the next one ends at 364. A 28-point item in a 34-point row sits 3
// points down.
void RowFromRight::place(float width, float item_height) {
    right_ -= width;
    ImGui::SetCursorScreenPos(ImVec2(right_, top_ + (height_ - item_height) / 2));
    right_ -= ImGui::GetStyle().ItemSpacing.x;
}

void list_row(const std::function<void(RowFromRight&)>& content) {
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    RowFromRight row(pos.x + width, pos.y, 34);
    content(row);
    // The content leaves the cursor wherever its last item ended. Going back and reserving the
    // whole row makes the layout advance by the same 34 points, even if nothing was placed.
    ImGui::SetCursorScreenPos(pos);
    ImGui::Dummy(ImVec2(width, 34));
}

void scoped_ui(std::string_view id, std::string_view title, std::string_view detail) {
    ImGui::PushID(std::string(id).c_str());
    // Grouping makes title and detail one item for the caller, so a following SameLine or hover
    // check applies to both.
    ImGui::BeginGroup();
    const float width = ImGui::GetContentRegionAvail().x;
    one_line(title, kBodySize, palette::text, width, FontStyle::Strong);
    if (!detail.empty()) one_line(detail, 12.0f, palette::muted, width);
    ImGui::EndGroup();
    ImGui::PopID();
}

namespace {

// Lays the first line out from the right: the optional Cancel button, the percentage, then the
// name in whatever is left, shortened if needed. The bar and the sizes go below. Returns true only
// in the frame in which Cancel is clicked.
bool transfer_block(std::string_view title, std::string_view name, bool cancellable, float fraction, std::uint64_t done,
                    std::uint64_t total, float width) {
    bool cancelled = false;
    const ImVec2 pos = ImGui::GetCursorScreenPos();
    float right = pos.x + width;
    if (cancellable) {
        Button cancel = muted_text("Cancel");
        ImFont* bf = app_font(kButtonSize);
        // The position has to be known before the button is drawn, so its width is computed here,
        // with the padding rule show_button uses, and then passed in as the explicit size.
        const float w = text_size(bf, kButtonSize, "Cancel").x + 2 * ImGui::GetStyle().FramePadding.x;
        right -= w;
        ImGui::SetCursorScreenPos(ImVec2(right, pos.y - 3));
        ImGui::PushID("transfer");
        cancelled = show_button(cancel, true, ImVec2(w, 26)).clicked;
        ImGui::PopID();
        right -= 6;
    }
    // Rounds to the nearest whole number, so 0.996 already reads 100% before the transfer is
    // complete.
    const std::string percent = fmt::format("{}%", static_cast<int>(std::lround(fraction * 100.0f)));
    ImFont* strong = app_font(kBodySize, FontStyle::Strong);
    const float pw = text_size(strong, kBodySize, percent).x;
    right -= pw;
    ImGui::SetCursorScreenPos(ImVec2(right, pos.y + 2));
    label(percent, kBodySize, palette::accent, FontStyle::Strong);
    right -= 6;
    ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + 2));
    // Keeps the width positive when the button and percentage use up the whole line; the name then
    // shrinks to a bare ellipsis.
    one_line(fmt::format("{} {}", title, name), kBodySize, palette::text, std::max(right - pos.x, 1.0f));
    ImGui::SetCursorScreenPos(ImVec2(pos.x, pos.y + 20 + ImGui::GetStyle().ItemSpacing.y));
    progress_bar(width, fraction);
    // The values are unsigned, so 100 - 120 would wrap to a huge number; a count past the total
    // shows 0 left.
    const std::uint64_t left = done > total ? 0 : total - done;
    label(fmt::format("{} of {} \xC2\xB7 {} left", common::human_size(done), common::human_size(total),
                      common::human_size(left)),
          11.5f, palette::muted);
    return cancelled;
}

}  // namespace

bool transfer_progress_block(std::string_view title, std::string_view name, bool cancellable, float fraction,
                             std::uint64_t done, std::uint64_t total) {
    return transfer_block(title, name, cancellable, fraction, done, total, ImGui::GetContentRegionAvail().x);
}

// Draws a transfer block on a rounded panel. The panel's height is known only once the content is
// laid out, so the content goes first and the background is painted afterwards, underneath it.
bool tinted_frame(std::string_view direction, std::string_view name, std::uint64_t done, std::uint64_t total,
                  bool cancellable) {
    // An unknown or zero total gives 0 instead of a division by zero, and a count beyond the total
    // stops at 1.
    const float fraction = total == 0 ? 0.0f : std::min(static_cast<float>(done) / static_cast<float>(total), 1.0f);
    const float full = ImGui::GetContentRegionAvail().x;
    const ImVec2 start = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    // Channel 1 takes the content and channel 0 the background; merging puts 0 beneath 1 despite
    // the drawing order. ImDrawList does not support nested splits, so nothing called before the
    // merge may split this list again.
    dl->ChannelsSplit(2);
    dl->ChannelsSetCurrent(1);
    ImGui::SetCursorScreenPos(ImVec2(start.x + 10, start.y + 8));
    ImGui::BeginGroup();
    const bool cancelled = transfer_block(direction, name, cancellable, fraction, done, total, full - 20);
    ImGui::EndGroup();
    // Reads the group that has just closed, so no item may come between. The 8 points match the
    // padding at the top.
    const float bottom = ImGui::GetItemRectMax().y + 8;
    dl->ChannelsSetCurrent(0);
    const Rgba fill{33, 39, 58};
    const Rgba outline{46, 60, 102};
    dl->AddRectFilled(start, ImVec2(start.x + full, bottom), to_u32(fill), 10.0f);
    dl->AddRect(start, ImVec2(start.x + full, bottom), to_u32(outline), 10.0f, 0, 1.0f);
    dl->ChannelsMerge();
    // Returns to the start and reserves the whole panel, padding included, so later widgets begin
    // below it and the record gets the full frame.
    ImGui::SetCursorScreenPos(start);
    ImGui::Dummy(ImVec2(full, bottom - start.y));
    DrawnItem frame = item_of("frame", "transfer");
    frame.fill = fill;
    frame.stroke = outline;
    record(frame);
    return cancelled;
}

}  // namespace qv::app::gui
