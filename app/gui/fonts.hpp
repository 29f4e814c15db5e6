// The app's fonts (DejaVu Sans, Sans Bold and Sans Mono from fonts-dejavu-core) loaded into the toolkit's
// atlas at every size the look uses, and text drawing that paints the symbols the fonts lack (the toolkit
// has 16-bit glyphs) from one icon table with vector paths at the text's size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "app/gui/ui_record.hpp"
#include "common/error.hpp"

namespace qv::app::gui {

enum class FontStyle : std::uint8_t { Regular, Strong, Mono };

// Standard text sizes of the look, in points.
inline constexpr float kHeadingSize = 22.0f;
inline constexpr float kBodySize = 14.5f;
inline constexpr float kButtonSize = 14.0f;
inline constexpr float kSmallSize = 12.0f;
inline constexpr float kMonoSize = 14.0f;

// The folder that holds the DejaVu files; QV_FONT_DIR overrides it.
std::filesystem::path font_dir();

// Adds every font of the look to `atlas`, rasterised at `pixels_per_point` times its size; the fonts
// report their sizes in points. Fails when a font file is missing.
common::Expected<void> load_app_fonts(ImFontAtlas& atlas, float pixels_per_point);

// The loaded font nearest to `size` points in that style (the atlas of the current context).
ImFont* app_font(float size, FontStyle style = FontStyle::Regular);

// The symbols painted by the icon table instead of a font glyph.
const std::vector<char32_t>& icon_code_points();
bool has_icon(char32_t c);

// Whether a code point draws: a glyph of the fonts, or an icon of the table, or a character that takes no
// space (variation selectors, zero-width joiner).
bool is_drawable(const ImFont* font, char32_t c);

// Decodes UTF-8; an invalid byte becomes U+FFFD.
std::vector<char32_t> utf8_code_points(std::string_view text);

// Size of one line of text (no wrapping) with icons counted as squares of the font size.
ImVec2 text_size(const ImFont* font, float size, std::string_view text);
// Draws one line of text at `pos` (top left) in `colour`, painting icons where the font has no glyph.
void draw_text(ImDrawList* list, const ImFont* font, float size, ImVec2 pos, ImU32 colour, std::string_view text);
// Whether `text` holds a code point that the icon table paints with this font.
bool needs_icons(const ImFont* font, std::string_view text);

// Paints one icon into the square of side `size` at `pos`.
void draw_icon(ImDrawList* list, char32_t c, ImVec2 pos, float size, ImU32 colour);

}  // namespace qv::app::gui
