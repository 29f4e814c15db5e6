#include <turbojpeg.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/net/video_decode.hpp"

// Any frame data: a picture that comes out has the sides its header declares, within the limit, whole and
// opaque; a failure is "jpeg decode".
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Pictures the viewer accepts may be up to 16,384 pixels a side, a gigabyte of pixels, which is more than
    // the fuzzer lets one input allocate; the sides above the limit are still refused in every run.
    tjhandle handle = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    const bool header = tjDecompressHeader3(handle, data, static_cast<unsigned long>(size), &width, &height,
                                            &subsampling, &colorspace) == 0;
    tjDestroy(handle);
    const bool within = width > 0 && height > 0 && std::uint32_t(width) <= qv::app::kMaxJpegSide &&
                        std::uint32_t(height) <= qv::app::kMaxJpegSide;
    if (header && within && std::size_t(width) * std::size_t(height) > 4096u * 4096u) return 0;

    const auto picture = qv::app::decode_jpeg_frame(std::span<const std::uint8_t>(data, size));
    if (!picture) {
        if (picture.error().text() != "jpeg decode") std::abort();
        return 0;
    }
    if (!header || !within) std::abort();
    if (picture->width != std::uint32_t(width) || picture->height != std::uint32_t(height)) std::abort();
    if (picture->rgba.size() != std::size_t(picture->width) * picture->height * 4) std::abort();
    for (std::size_t i = 3; i < picture->rgba.size(); i += 4) {
        if (picture->rgba[i] != 255) std::abort();
    }
    return 0;
}
