// One captured picture, four bytes a pixel, shared read-only once made.
#pragma once

#include <cstdint>
#include <vector>

namespace qv::host {

struct CapturedFrame {
    std::vector<std::uint8_t> pixels;  // rows top to bottom
    std::uint64_t stride = 0;          // bytes per row
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool rgba = true;  // false: blue, green, red, alpha

    // Big enough for the converters: at least 2 x 2, a stride of a whole row, and every row present.
    bool usable() const {
        return width >= 2 && height >= 2 && stride >= std::uint64_t{width} * 4 &&
               pixels.size() >= (std::uint64_t{height} - 1) * stride + std::uint64_t{width} * 4;
    }
};

}  // namespace qv::host
