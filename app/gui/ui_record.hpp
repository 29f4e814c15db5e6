// A record of what the app's widgets drew in a frame, for tests: each widget reports its label, rectangle,
// state, hover text and colours here. Nothing is recorded unless a recorder is installed (GUI thread only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qv::app::gui {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct Rect {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float width() const { return x1 - x0; }
    float height() const { return y1 - y0; }
    bool contains(float x, float y) const { return x >= x0 && y >= y0 && x <= x1 && y <= y1; }
    friend bool operator==(const Rect&, const Rect&) = default;
};

struct DrawnItem {
    std::string kind;   // "button", "label", "menu_button", "checkbox", "selectable", "menu_item", "shape", ...
    std::string label;  // the text shown, or the shape's name
    Rect rect;
    bool enabled = true;
    bool selected = false;  // selectables and toggles
    bool hovered = false;
    bool clicked = false;
    std::optional<Rgba> colour;  // text or line colour
    std::optional<Rgba> fill;
    std::optional<Rgba> stroke;
    float font_size = 0;
    std::optional<std::string> tooltip;
};

class UiRecorder {
public:
    virtual ~UiRecorder() = default;
    virtual void item(DrawnItem item) = 0;
    // The hover text of the item recorded last.
    virtual void tooltip(const std::string& text) = 0;
};

void set_ui_recorder(UiRecorder* recorder);
UiRecorder* ui_recorder();

inline void record(DrawnItem item) {
    if (auto* r = ui_recorder()) r->item(std::move(item));
}
inline void record_tooltip(const std::string& text) {
    if (auto* r = ui_recorder()) r->tooltip(text);
}

}  // namespace qv::app::gui
