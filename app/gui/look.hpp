// The app's look: the palette, the tint rule, the style every window applies before its first frame, the
// text styles and the small shared widgets that pages, dialogs, the viewer and the session bar draw with.
// Each widget lays out and paints one thing in the current toolkit window and reports what happened to it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "app/gui/fonts.hpp"
#include "app/gui/ui_record.hpp"

namespace qv::app::gui {

namespace palette {
inline constexpr Rgba text{232, 234, 239};
inline constexpr Rgba muted{142, 148, 162};
inline constexpr Rgba dim{100, 106, 120};
inline constexpr Rgba accent{91, 132, 255};
inline constexpr Rgba green{47, 191, 113};
inline constexpr Rgba amber{245, 165, 36};
inline constexpr Rgba red{229, 72, 77};
inline constexpr Rgba panel{16, 18, 23};
inline constexpr Rgba card{26, 29, 36};
inline constexpr Rgba field{13, 15, 19};
inline constexpr Rgba secondary{34, 38, 47};
inline constexpr Rgba border{44, 49, 60};
inline constexpr Rgba white{255, 255, 255};
}  // namespace palette

// round((c - card) * f + card) per channel, halves away from zero, clamped to 0..255, opaque.
Rgba tint(Rgba colour, float fraction);
// base + (colour - base) * f per channel, rounded and clamped.
Rgba mix(Rgba base, Rgba colour, float fraction);

ImU32 to_u32(Rgba c);
ImVec4 to_vec4(Rgba c);

// Switches to the dark theme and sets the app's spacing, widget looks and window looks.
void apply_app_style(ImGuiStyle& style);

struct Response {
    bool clicked = false;
    bool hovered = false;
    bool changed = false;
    Rect rect;
};

// Attaches a hover text to the item drawn last.
void hover_text(const std::string& text);
// A record of the toolkit item drawn last, its kind, label and rectangle filled in.
DrawnItem last_item_record(std::string kind, std::string label);

// One line of text in a font, size and colour; `wrap` breaks lines at the available width.
Response label(std::string_view text, float size, Rgba colour, FontStyle style = FontStyle::Regular, bool wrap = false);
// One line cut to `width` with an ellipsis; a cut line shows its full text on hover.
Response one_line(std::string_view text, float size, Rgba colour, float width, FontStyle style = FontStyle::Regular);
// `text` cut so that it fits `width` at that font and size ("…" at the end when cut).
std::string elide(std::string_view text, const ImFont* font, float size, float width);

void home_label(std::string_view text);
void page_header(std::string_view title, std::string_view subtitle);
void section_caption(std::string_view text);
void hint_text(const std::string& text);
void hint_text_str(std::string_view text);
void empty_note(std::string_view text);
// A plain label of the viewer windows: body size, text colour.
Response viewer_label(std::string_view text);
void status_line(Rgba colour, std::string_view text);

struct Stroke {
    float width = 0;
    Rgba colour;
};

struct Button {
    std::string text;
    Rgba fill;
    Rgba text_colour;
    Stroke stroke;
    float min_width = 0;
    float min_height = 30;
    bool frameless = false;
};

Button make_button(std::string text, Rgba fill, Rgba text_colour, Stroke stroke);
Button primary_button(std::string text);
Button secondary_button(std::string text);
Button danger_button(std::string text);
Button muted_text(std::string text);
// Places a prepared button at the cursor; disabled buttons draw greyed and never click.
Response show_button(const Button& button, bool enabled = true, std::optional<ImVec2> size = std::nullopt);
// Centred in an area as wide as the available width and `height` high, stretched to fill it.
Response add_button(const Button& button, float height);
Response styled_button(std::string_view glyph, const std::string& tooltip);

enum class IconKind { Copy = 0, Show, Hide, Refresh, Close, Check, ChevronDown, ChevronUp, Minus };
Response icon_button(IconKind kind, const std::string& tooltip, std::optional<Rgba> colour = std::nullopt);

Response tag_chip(std::string_view text, Rgba colour);
Response toggle_switch(bool& value);
Response permission_toggle(bool& value, std::string_view label, std::string_view title);

template <class T>
struct Choice {
    std::string label;
    T value;
    std::string hover;
};
Response segmented_picker_index(const std::vector<std::string>& labels, const std::vector<std::string>& hovers,
                                int& chosen);
template <class T>
Response segmented_picker(const std::vector<Choice<T>>& choices, T& value, bool& changed) {
    std::vector<std::string> labels, hovers;
    int chosen = -1;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        labels.push_back(choices[i].label);
        hovers.push_back(choices[i].hover);
        if (choices[i].value == value) chosen = static_cast<int>(i);
    }
    Response r = segmented_picker_index(labels, hovers, chosen);
    if (r.changed && chosen >= 0) {
        value = choices[static_cast<std::size_t>(chosen)].value;
        changed = true;
    }
    return r;
}

// A single-line editor on `text` with a placeholder; `width` 0 takes the available width.
Response text_field(std::string& text, std::string_view hint, float width = 0, bool password = false);

Response progress_bar(float width, float fraction);
// The busy indicator: an arc that turns with the toolkit's clock, `size` square.
Response spinner(float size = 18);
Response countdown_bar(float fraction, Rgba colour);
void divider();
Response icon_badge(std::string_view glyph, Rgba colour);
// A full-width row 34 high laid out right to left: what `content` adds first sits at the right edge.
// `content` gets the right edge and places items leftwards with `next_right`.
class RowFromRight {
public:
    explicit RowFromRight(float right, float top, float height) : right_(right), top_(top), height_(height) {}
    // Sets the cursor so that an item `width` wide ends at the current right edge, centred vertically for
    // `item_height`; the edge then moves left past it and the spacing.
    void place(float width, float item_height);
    float right() const { return right_; }

private:
    float right_;
    float top_;
    float height_;
};
void list_row(const std::function<void(RowFromRight&)>& content);
void scoped_ui(std::string_view id, std::string_view title, std::string_view detail);

// The body of the transfer card: returns whether its Cancel was clicked.
bool transfer_progress_block(std::string_view title, std::string_view name, bool cancellable, float fraction,
                             std::uint64_t done, std::uint64_t total);
bool tinted_frame(std::string_view direction, std::string_view name, std::uint64_t done, std::uint64_t total,
                  bool cancellable);

}  // namespace qv::app::gui
