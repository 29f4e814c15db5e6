/*
 * Turns an encoded image held in memory into 8-bit RGBA pixels, or an error value when the input
 * is empty, too long for stb_image's int length, or undecodable.
 */
#include <stb_image.h>

#include <cstring>
#include <limits>

#include "app/gui/app_icon.hpp"

namespace qv::app::gui {

common::Expected<RgbaImage> decode_image(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        return common::Error("not an image");
    }
    int w = 0, h = 0, channels = 0;
    // The final 4 forces four channels whatever the source holds, so the copy below takes w * h *
    // 4 bytes: 2 by 3 pixels give 24.
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels, 4);
    if (pixels == nullptr) {
        const char* reason = stbi_failure_reason();
        return common::Error(std::string("cannot decode the image: ") + (reason ? reason : "unknown format"));
    }
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(h);
    image.rgba.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    stbi_image_free(pixels);
    return image;
}

}  // namespace qv::app::gui
