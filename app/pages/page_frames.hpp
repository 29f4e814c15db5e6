// Frames the pages draw around content of any height (cards, boxes, list rows): the fill and stroke are
// painted behind the content once its height is known, and the content's width stops at the inner margin.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "app/gui/look.hpp"

namespace qv::app {

struct FrameLook {
    gui::Rgba fill;
    std::optional<gui::Rgba> stroke;
    float radius = 10;
    float margin_x = 12;
    float margin_y = 12;
};

// A section card of the pages: card fill, 1 px border stroke, radius 14, margin 18.
FrameLook card_look();
// A row card of the lists: fill rgb(34,38,47), radius 10, margins 12 and 8.
FrameLook row_look();

// Draws `content` inside a frame across the available width; recorded as a "frame" named `name`.
void framed(std::string_view name, const FrameLook& look, const std::function<void()>& content);

// Draws `content` with the available width ending at the screen position `right`.
void with_right_edge(float right, const std::function<void()>& content);

// A vertical gap of `points`.
void gap(float points);

}  // namespace qv::app
