// The app icon as PNG bytes built into the program, and its pixels decoded for a window or a texture.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/error.hpp"

namespace qv::app::gui {

std::span<const std::uint8_t> app_icon_png();

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // 4 bytes per pixel, rows from the top
};

// Any PNG or JPEG decoded to 8-bit RGBA; an error names what failed.
common::Expected<RgbaImage> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace qv::app::gui
