#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "app/net/video_decode.hpp"

namespace {

void check(const qv::common::Expected<qv::app::DecodedPicture>& picture) {
    if (!picture) {
        if (picture.error().text() != "no decodable frame yet (waiting for a keyframe)") std::abort();
        return;
    }
    if (picture->width == 0 || picture->height == 0) std::abort();
    if (picture->rgba.size() != std::size_t(picture->width) * picture->height * 4) std::abort();
    for (std::size_t i = 3; i < picture->rgba.size(); i += 4) {
        if (picture->rgba[i] != 255) std::abort();
    }
}

}  // namespace

// Any frame data, given to a fresh session decoder twice (the second time against the reference pictures the
// first left): a picture that comes out is whole and opaque, and a failure is the one waiting text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoder = qv::app::open_h264_decoder();
    if (!decoder) std::abort();
    const std::span<const std::uint8_t> frame(data, size);
    check(qv::app::decode_h264_frame(*decoder, frame));
    check(qv::app::decode_h264_frame(*decoder, frame));
    return 0;
}
