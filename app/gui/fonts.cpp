/*
 * Loads the DejaVu faces into an ImGui atlas and draws text that mixes font glyphs with icons
 * painted as vector shapes. load_app_fonts records every font it adds under its atlas, and
 * app_font later searches that record for the current context's atlas. text_size and draw_text
 * both go through walk, which splits text into font runs and icons, so measured and drawn widths
 * agree. An icon needs both an entry in icon_code_points and a case in paint.
 */
#include "app/gui/fonts.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <map>
#include <numbers>

#include "common/env.hpp"
#include "common/text.hpp"

namespace qv::app::gui {

namespace {

// `size` is in points, before scaling by pixels_per_point, so app_font can compare it with the
// sizes callers ask for. `font` is borrowed: the atlas owns it.
struct LoadedFont {
    float size;
    FontStyle style;
    ImFont* font;
};

// Per atlas, so a test's shared atlas and a window's own both work.
std::map<const ImFontAtlas*, std::vector<LoadedFont>>& registry() {
    // An entry is replaced only when load_app_fonts runs again for the same atlas address, so its
    // pointers hold only as long as that atlas keeps its fonts.
    static std::map<const ImFontAtlas*, std::vector<LoadedFont>> fonts;
    return fonts;
}

// Latin, punctuation, arrows, mathematical operators, technical symbols, shapes, symbols and dingbats.
const ImWchar kRanges[] = {
    0x0020, 0x024F, 0x2000, 0x206F, 0x20A0, 0x20CF, 0x2100, 0x23FF, 0x2500, 0x27FF, 0x2B00, 0x2BFF, 0xFFFD, 0xFFFD, 0,
};

struct FontFace {
    FontStyle style;
    const char* file;
    std::vector<float> sizes;
};

const std::vector<FontFace>& faces() {
    // Each size is rasterised separately, so every entry adds to the atlas texture. A size not
    // listed is served by the nearest one of its style. The Regular list must contain kBodySize
    // exactly, or load_app_fonts finds no body font to make the default.
    static const std::vector<FontFace> all = {
        {FontStyle::Regular, "DejaVuSans.ttf", {11.5f, 12.0f, 12.5f, 13.5f, 14.0f, 14.5f, 15.0f, 17.0f, 20.0f, 22.0f}},
        {FontStyle::Strong, "DejaVuSans-Bold.ttf", {11.5f, 14.0f, 14.5f, 17.0f, 22.0f}},
        {FontStyle::Mono, "DejaVuSansMono.ttf", {14.0f}},
    };
    return all;
}

// Maps a point of the unit square to the icon's square at `p` with side `s`. With p = (100, 50)
// and s = 20, the unit point (0.5, 0.25) becomes (110, 55).
ImVec2 at(ImVec2 p, float s, float x, float y) { return ImVec2(p.x + x * s, p.y + y * s); }

// Screen y grows downwards, so angles run clockwise: 0 is right, 90 is down, 270 is up. `centre`
// and `radius` are already in screen units, unlike the unit coordinates that poly and line take.
void arc(ImDrawList* list, ImVec2 centre, float radius, float from_deg, float to_deg, ImU32 colour, float width) {
    const float a0 = from_deg * std::numbers::pi_v<float> / 180.0f;
    const float a1 = to_deg * std::numbers::pi_v<float> / 180.0f;
    list->PathArcTo(centre, radius, a0, a1, 24);
    list->PathStroke(colour, 0, width);
}

// Builds the outline in the draw list's shared path. Both the fill and the stroke clear that path,
// so nothing leaks into the next shape. `width` matters only for an unfilled outline.
void poly(ImDrawList* list, ImVec2 p, float s, std::initializer_list<ImVec2> unit, ImU32 colour, bool filled,
          float width = 0) {
    for (const ImVec2& u : unit) list->PathLineTo(at(p, s, u.x, u.y));
    if (filled) {
        list->PathFillConvex(colour);
    } else {
        list->PathStroke(colour, ImDrawFlags_Closed, width);
    }
}

void line(ImDrawList* list, ImVec2 p, float s, float x0, float y0, float x1, float y1, ImU32 colour, float width) {
    list->AddLine(at(p, s, x0, y0), at(p, s, x1, y1), colour, width);
}

void speaker(ImDrawList* list, ImVec2 p, float s, ImU32 c) {
    poly(list, p, s, {{0.10f, 0.38f}, {0.28f, 0.38f}, {0.50f, 0.18f}, {0.50f, 0.82f}, {0.28f, 0.62f}, {0.10f, 0.62f}},
         c, true);
}

void paint(ImDrawList* list, char32_t c, ImVec2 p, float s, ImU32 col) {
    // Strokes scale with the icon but never go below one pixel-sized unit: side 20 gives 1.6,
    // while side 10 would give 0.8 and is raised to 1.
    const float w = std::max(1.0f, s * 0.08f);
    switch (c) {
    case U'\U0001F5A5':  // desktop computer
        list->AddRect(at(p, s, 0.08f, 0.14f), at(p, s, 0.92f, 0.66f), col, s * 0.06f, 0, w);
        line(list, p, s, 0.5f, 0.66f, 0.5f, 0.82f, col, w);
        line(list, p, s, 0.28f, 0.85f, 0.72f, 0.85f, col, w);
        break;
    case U'\U0001F50A':  // speaker with sound
        speaker(list, p, s, col);
        // Both waves share a centre on the speaker's right edge and span 90 degrees, facing right.
        arc(list, at(p, s, 0.5f, 0.5f), s * 0.18f, -45, 45, col, w);
        arc(list, at(p, s, 0.5f, 0.5f), s * 0.33f, -45, 45, col, w);
        break;
    case U'\U0001F507':  // muted speaker
        speaker(list, p, s, col);
        line(list, p, s, 0.62f, 0.36f, 0.90f, 0.64f, col, w);
        line(list, p, s, 0.62f, 0.64f, 0.90f, 0.36f, col, w);
        break;
    case U'\U0001F4C1':  // folder
        poly(list, p, s,
             {{0.08f, 0.24f}, {0.38f, 0.24f}, {0.46f, 0.33f}, {0.92f, 0.33f}, {0.92f, 0.80f}, {0.08f, 0.80f}}, col,
             true);
        break;
    case U'\U0001F4C4':  // page
        poly(list, p, s, {{0.22f, 0.10f}, {0.62f, 0.10f}, {0.80f, 0.28f}, {0.80f, 0.90f}, {0.22f, 0.90f}}, col, false,
             w);
        line(list, p, s, 0.32f, 0.45f, 0.70f, 0.45f, col, w);
        line(list, p, s, 0.32f, 0.60f, 0.70f, 0.60f, col, w);
        line(list, p, s, 0.32f, 0.75f, 0.70f, 0.75f, col, w);
        break;
    case U'\U0001F512':  // lock
        list->AddRectFilled(at(p, s, 0.22f, 0.45f), at(p, s, 0.78f, 0.88f), col, s * 0.06f);
        // From 180 to 360 degrees the arc passes over the top, forming the shackle on the body's
        // upper edge.
        arc(list, at(p, s, 0.5f, 0.45f), s * 0.19f, 180, 360, col, w * 1.3f);
        break;
    case U'\U0001F6E1':  // shield
        poly(list, p, s, {{0.5f, 0.10f}, {0.84f, 0.22f}, {0.80f, 0.58f}, {0.5f, 0.90f}, {0.20f, 0.58f}, {0.16f, 0.22f}},
             col, false, w);
        break;
    case U'\U0001F3E0':  // house
        poly(list, p, s, {{0.5f, 0.12f}, {0.90f, 0.48f}, {0.10f, 0.48f}}, col, false, w);
        list->AddRect(at(p, s, 0.20f, 0.48f), at(p, s, 0.80f, 0.88f), col, 0, 0, w);
        list->AddRectFilled(at(p, s, 0.42f, 0.62f), at(p, s, 0.58f, 0.88f), col);
        break;
    case U'\U0001F558':  // clock face, nine o'clock
        list->AddCircle(at(p, s, 0.5f, 0.5f), s * 0.38f, col, 24, w);
        // The longer hand points straight up and the shorter one left, which reads as nine
        // o'clock.
        line(list, p, s, 0.5f, 0.5f, 0.5f, 0.24f, col, w);
        line(list, p, s, 0.5f, 0.5f, 0.30f, 0.5f, col, w);
        break;
    case U'\U0001F511':  // key
        list->AddCircle(at(p, s, 0.30f, 0.5f), s * 0.16f, col, 16, w * 1.2f);
        line(list, p, s, 0.46f, 0.5f, 0.90f, 0.5f, col, w * 1.2f);
        line(list, p, s, 0.76f, 0.5f, 0.76f, 0.66f, col, w * 1.2f);
        line(list, p, s, 0.88f, 0.5f, 0.88f, 0.62f, col, w * 1.2f);
        break;
    case U'\u23FB':  // power symbol
        // Sweeps 300 degrees clockwise from the upper right round to the upper left. The 60
        // degrees left open, from 240 to 300, are centred on the top, where the vertical bar goes.
        arc(list, at(p, s, 0.5f, 0.54f), s * 0.32f, -60, 240, col, w * 1.2f);
        line(list, p, s, 0.5f, 0.12f, 0.5f, 0.50f, col, w * 1.2f);
        break;
    case U'\u270B':  // raised hand
        list->AddRectFilled(at(p, s, 0.26f, 0.45f), at(p, s, 0.74f, 0.88f), col, s * 0.12f);
        // Four fingers at even spacing, each reaching into the palm so that no gap shows; the next
        // line adds the thumb.
        for (float x : {0.30f, 0.43f, 0.56f, 0.69f}) line(list, p, s, x, 0.16f, x, 0.50f, col, s * 0.09f);
        line(list, p, s, 0.26f, 0.62f, 0.12f, 0.44f, col, s * 0.09f);
        break;
    case U'\u23F7':  // down-pointing small triangle
        poly(list, p, s, {{0.22f, 0.34f}, {0.78f, 0.34f}, {0.5f, 0.72f}}, col, true);
        break;
    case U'\u23F6':  // up-pointing small triangle
        poly(list, p, s, {{0.22f, 0.68f}, {0.5f, 0.30f}, {0.78f, 0.68f}}, col, true);
        break;
    case U'\u26F6':  // square four corners
        line(list, p, s, 0.15f, 0.15f, 0.40f, 0.15f, col, w);
        line(list, p, s, 0.15f, 0.15f, 0.15f, 0.40f, col, w);
        line(list, p, s, 0.85f, 0.15f, 0.60f, 0.15f, col, w);
        line(list, p, s, 0.85f, 0.15f, 0.85f, 0.40f, col, w);
        line(list, p, s, 0.15f, 0.85f, 0.40f, 0.85f, col, w);
        line(list, p, s, 0.15f, 0.85f, 0.15f, 0.60f, col, w);
        line(list, p, s, 0.85f, 0.85f, 0.60f, 0.85f, col, w);
        line(list, p, s, 0.85f, 0.85f, 0.85f, 0.60f, col, w);
        break;
    case U'\u2B06':  // upwards arrow
        poly(list, p, s, {{0.5f, 0.12f}, {0.85f, 0.50f}, {0.15f, 0.50f}}, col, true);
        list->AddRectFilled(at(p, s, 0.38f, 0.48f), at(p, s, 0.62f, 0.88f), col);
        break;
    case U'\u2B07':  // downwards arrow
        poly(list, p, s, {{0.15f, 0.50f}, {0.85f, 0.50f}, {0.5f, 0.88f}}, col, true);
        list->AddRectFilled(at(p, s, 0.38f, 0.12f), at(p, s, 0.62f, 0.52f), col);
        break;
    case U'\u25B6':  // right-pointing triangle
        poly(list, p, s, {{0.22f, 0.15f}, {0.85f, 0.5f}, {0.22f, 0.85f}}, col, true);
        break;
    case U'\u2714':  // heavy check mark
        list->PathLineTo(at(p, s, 0.15f, 0.52f));
        list->PathLineTo(at(p, s, 0.40f, 0.78f));
        list->PathLineTo(at(p, s, 0.88f, 0.22f));
        list->PathStroke(col, 0, s * 0.14f);
        break;
    case U'\u2716':  // heavy multiplication x
        line(list, p, s, 0.2f, 0.2f, 0.8f, 0.8f, col, s * 0.14f);
        line(list, p, s, 0.2f, 0.8f, 0.8f, 0.2f, col, s * 0.14f);
        break;
    case U'\u27F5':  // long leftwards arrow
        line(list, p, s, 0.05f, 0.5f, 0.95f, 0.5f, col, w);
        line(list, p, s, 0.05f, 0.5f, 0.25f, 0.35f, col, w);
        line(list, p, s, 0.05f, 0.5f, 0.25f, 0.65f, col, w);
        break;
    case U'\u21C4':  // right arrow over left arrow
        line(list, p, s, 0.1f, 0.35f, 0.9f, 0.35f, col, w);
        line(list, p, s, 0.9f, 0.35f, 0.75f, 0.22f, col, w);
        line(list, p, s, 0.1f, 0.65f, 0.9f, 0.65f, col, w);
        line(list, p, s, 0.1f, 0.65f, 0.25f, 0.78f, col, w);
        break;
    case U'\u2328':  // keyboard
        list->AddRect(at(p, s, 0.06f, 0.28f), at(p, s, 0.94f, 0.74f), col, s * 0.06f, 0, w);
        // Five keys, each 0.08 wide and centred on x; the line below them stands for the space
        // bar.
        for (float x : {0.2f, 0.35f, 0.5f, 0.65f, 0.8f}) {
            list->AddRectFilled(at(p, s, x - 0.04f, 0.38f), at(p, s, x + 0.04f, 0.46f), col);
        }
        line(list, p, s, 0.28f, 0.60f, 0.72f, 0.60f, col, w);
        break;
    case U'\u2699':  // gear
        list->AddCircle(at(p, s, 0.5f, 0.5f), s * 0.24f, col, 16, w * 1.4f);
        // Eight teeth 45 degrees apart, running from just outside the ring's radius of 0.24 out to
        // 0.40. For k = 2 the tooth points down, from (0.5, 0.76) to (0.5, 0.90).
        for (int k = 0; k < 8; ++k) {
            const float a = static_cast<float>(k) * std::numbers::pi_v<float> / 4.0f;
            list->AddLine(at(p, s, 0.5f + 0.26f * std::cos(a), 0.5f + 0.26f * std::sin(a)),
                          at(p, s, 0.5f + 0.40f * std::cos(a), 0.5f + 0.40f * std::sin(a)), col, w * 1.6f);
        }
        break;
    case U'\u2318':  // place of interest sign
        list->AddRect(at(p, s, 0.35f, 0.35f), at(p, s, 0.65f, 0.65f), col, 0, 0, w);
        for (ImVec2 c2 : {ImVec2(0.25f, 0.25f), ImVec2(0.75f, 0.25f), ImVec2(0.25f, 0.75f), ImVec2(0.75f, 0.75f)}) {
            list->AddCircle(at(p, s, c2.x, c2.y), s * 0.1f, col, 10, w);
        }
        break;
    default:
        // A code point without a case gets an empty box. Text drawing does not come here with one,
        // since walk passes only listed icons, but draw_icon takes any code point.
        list->AddRect(at(p, s, 0.2f, 0.15f), at(p, s, 0.8f, 0.85f), col, 0, 0, w);
        break;
    }
}

// Variation selectors, the zero-width joiner and the zero-width space. walk drops them, so a check
// mark followed by U+FE0F is measured and drawn as one symbol.
bool zero_width(char32_t c) { return (c >= 0xFE00 && c <= 0xFE0F) || c == 0x200D || c == 0x200B; }

bool font_has(const ImFont* font, char32_t c) {
    // Without this test the cast to a 16-bit ImWchar would cut U+1F512 down to U+F512 and look up
    // an unrelated glyph.
    if (c > 0xFFFF || font == nullptr) return false;
    // The plain lookup would return the fallback glyph for a missing character, which would hide
    // the gap the icon table is there to fill.
    return const_cast<ImFont*>(font)->FindGlyphNoFallback(static_cast<ImWchar>(c)) != nullptr;
}

// A glyph in the font takes precedence over the icon, so the same symbol may be painted with one
// font and set as text with another. With a null font every listed icon is painted.
bool painted(const ImFont* font, char32_t c) { return has_icon(c) && !font_has(font, c); }

// Calls `run` for each stretch of font text and `icon` for each painted symbol, in order.
template <class Run, class Icon>
void walk(const ImFont* font, std::string_view text, Run&& run, Icon&& icon) {
    std::string pending;
    for (char32_t c : utf8_code_points(text)) {
        if (zero_width(c)) continue;
        if (painted(font, c)) {
            // The text before an icon must go out first: the callbacks advance a running x
            // position, so their order is the order on screen.
            if (!pending.empty()) run(pending);
            pending.clear();
            icon(c);
        } else {
            common::append_utf8(pending, c);
        }
    }
    if (!pending.empty()) run(pending);
}

}  // namespace

std::filesystem::path font_dir() {
    // An empty variable counts as unset.
    if (auto dir = common::env_text("QV_FONT_DIR"); dir && !dir->empty()) return *dir;
    return "/usr/share/fonts/truetype/dejavu";
}

common::Expected<void> load_app_fonts(ImFontAtlas& atlas, float pixels_per_point) {
    auto& loaded = registry()[&atlas];
    // Clears only the record, not the atlas. An error further down returns at once and leaves the
    // fonts added so far in both.
    loaded.clear();
    // Zero, a negative number and NaN all fail the comparison and fall back to 1.
    const float ppp = pixels_per_point > 0 ? pixels_per_point : 1.0f;
    for (const FontFace& face : faces()) {
        const std::filesystem::path path = font_dir() / face.file;
        std::error_code ec;
        // Checked beforehand to give an error that names the path, since ImGui may assert on a
        // file it cannot open. The error_code overload keeps the check itself from throwing.
        if (!std::filesystem::is_regular_file(path, ec)) return common::Error("font not found: " + path.string());
        for (float size : face.sizes) {
            ImFontConfig config;
            config.OversampleH = 2;
            config.OversampleV = 1;
            config.PixelSnapH = false;
            // A 14.5 point font at scale 2 is rasterised at 29 pixels. ImGui keeps the pointer to
            // the ranges until the atlas is built, so kRanges must have static lifetime.
            ImFont* font = atlas.AddFontFromFileTTF(path.c_str(), size * ppp, &config, kRanges);
            if (font == nullptr) return common::Error("font not loadable: " + path.string());
            loaded.push_back({size, face.style, font});
        }
    }
    // The body font is the default.
    for (const LoadedFont& f : loaded) {
        if (f.style == FontStyle::Regular && f.size == kBodySize) {
            // ImGui takes the first font of the atlas as its default unless told otherwise. The
            // swap is harmless to `loaded`, which holds pointers and not positions.
            auto it = std::find(atlas.Fonts.begin(), atlas.Fonts.end(), f.font);
            if (it != atlas.Fonts.end()) std::swap(*it, atlas.Fonts[0]);
        }
    }
    // Glyph lookups work only on a built atlas, so icon detection depends on this step having
    // succeeded.
    if (!atlas.Build()) return common::Error("font atlas not built");
    return {};
}

ImFont* app_font(float size, FontStyle style) {
    const auto& io = ImGui::GetIO();
    auto found = registry().find(io.Fonts);
    // Before any load for this atlas, callers get ImGui's current font instead of null.
    if (found == registry().end() || found->second.empty()) return ImGui::GetFont();
    ImFont* best = nullptr;
    float best_distance = FLT_MAX;
    for (const LoadedFont& f : found->second) {
        // The 1000 point penalty makes style outweigh any realistic size difference. Asking for
        // Strong at 20 gives 3 for Strong 17, 2 for Strong 22 and 1000 for Regular 20, so Strong
        // 22 wins. On a tie the font loaded first stays, because the comparison is strict.
        float distance = std::fabs(f.size - size) + (f.style == style ? 0.0f : 1000.0f);
        if (distance < best_distance) {
            best_distance = distance;
            best = f.font;
        }
    }
    return best;
}

// Must list the same code points as the cases of paint. An entry without a case would be drawn as
// the empty box; a case without an entry would be reached only through draw_icon.
const std::vector<char32_t>& icon_code_points() {
    static const std::vector<char32_t> all = {
        U'\U0001F5A5', U'\U0001F50A', U'\U0001F507', U'\U0001F4C1', U'\U0001F4C4', U'\U0001F512', U'\U0001F6E1',
        U'\u270B',     U'\u23F7',     U'\u23F6',     U'\u26F6',     U'\u2B06',     U'\u2B07',     U'\u25B6',
        U'\u2714',     U'\u2716',     U'\u27F5',     U'\u21C4',     U'\u2328',     U'\u2699',     U'\u2318',
        U'\U0001F3E0', U'\U0001F558', U'\U0001F511', U'\u23FB',
    };
    return all;
}

bool has_icon(char32_t c) {
    const auto& all = icon_code_points();
    return std::find(all.begin(), all.end(), c) != all.end();
}

bool is_drawable(const ImFont* font, char32_t c) {
    // Control characters, including tab and newline, count as drawable and are not reported as
    // missing glyphs.
    if (c < 0x20 || zero_width(c)) return true;
    return font_has(font, c) || has_icon(c);
}

// The lead byte gives the number of continuation bytes, and each of those adds six bits. E2 9C 94
// starts as 0x02, becomes 0x9C and ends as 0x2714, the heavy check mark.
std::vector<char32_t> utf8_code_points(std::string_view text) {
    std::vector<char32_t> out;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t c = 0;
        if (b0 < 0x80) {
            c = b0;
        } else if ((b0 & 0xE0) == 0xC0) {
            extra = 1;
            c = b0 & 0x1F;
        } else if ((b0 & 0xF0) == 0xE0) {
            extra = 2;
            c = b0 & 0x0F;
        } else if ((b0 & 0xF8) == 0xF0) {
            extra = 3;
            c = b0 & 0x07;
        } else {
            // A stray continuation byte or an impossible lead byte is replaced on its own.
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // False when the sequence would run past the end of the text, which also keeps the loop
        // below from reading there.
        bool ok = i + extra < n;
        for (std::size_t k = 1; ok && k <= extra; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80) ok = false;
            c = (c << 6) | (b & 0x3F);
        }
        if (!ok) {
            out.push_back(0xFFFD);
            // Skips only the lead byte, so the bytes after it are decoded afresh. E2 41 gives
            // U+FFFD and then 'A'; a text cut off after E2 9C gives U+FFFD twice.
            ++i;
            continue;
        }
        out.push_back(c);
        i += extra + 1;
    }
    return out;
}

bool needs_icons(const ImFont* font, std::string_view text) {
    for (char32_t c : utf8_code_points(text)) {
        if (painted(font, c)) return true;
    }
    return false;
}

// An icon is as wide as the font size: at size 14, an icon beside a run 30 wide gives 44. Empty
// text has width 0 but still the height of a line. `font` may be null only if the text yields no
// run, since runs are measured through it.
ImVec2 text_size(const ImFont* font, float size, std::string_view text) {
    float width = 0;
    walk(
        font, text,
        [&](const std::string& run) {
            width += const_cast<ImFont*>(font)->CalcTextSizeA(size, FLT_MAX, 0, run.data(), run.data() + run.size()).x;
        },
        [&](char32_t) { width += size; });
    return ImVec2(width, size);
}

void draw_text(ImDrawList* list, const ImFont* font, float size, ImVec2 pos, ImU32 colour, std::string_view text) {
    float x = pos.x;
    walk(
        font, text,
        [&](const std::string& run) {
            list->AddText(font, size, ImVec2(x, pos.y), colour, run.data(), run.data() + run.size());
            // Advances by the same measure that text_size adds up, so the text ends where the
            // caller's layout expects it. A change to the spacing here must be made there too.
            x += const_cast<ImFont*>(font)->CalcTextSizeA(size, FLT_MAX, 0, run.data(), run.data() + run.size()).x;
        },
        [&](char32_t c) {
            paint(list, c, ImVec2(x, pos.y), size, colour);
            x += size;
        });
}

// Paints the vector shape without asking whether a font has the glyph, unlike draw_text.
void draw_icon(ImDrawList* list, char32_t c, ImVec2 pos, float size, ImU32 colour) {
    paint(list, c, pos, size, colour);
}

}  // namespace qv::app::gui
