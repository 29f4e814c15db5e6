// The session's picture decoders: OpenH264 for H.264 access units in Annex B form, TurboJPEG for JPEG.
// Both give opaque RGBA pixels, rows from the top.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "app/net/pixel_buffer.hpp"
#include "common/error.hpp"

class ISVCDecoder;

namespace qv::app {

inline constexpr std::uint32_t kMaxJpegSide = 16'384;

struct DecodedPicture {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    PixelBuffer rgba;  // width × height pixels, R G B A
};

struct H264DecoderDeleter {
    void operator()(ISVCDecoder* decoder) const;
};
// One per session, kept with its reference pictures until the session ends.
using H264Decoder = std::unique_ptr<ISVCDecoder, H264DecoderDeleter>;

common::Expected<H264Decoder> open_h264_decoder();
// Feeds the access unit's NAL units one by one; a unit the decoder refuses is skipped. The last picture.
common::Expected<DecodedPicture> decode_h264_frame(H264Decoder& decoder, std::span<const std::uint8_t> data);
// The NAL units of an Annex B access unit, each from the last two zeros of its start code; bytes before the
// first start code are left out.
std::vector<std::span<const std::uint8_t>> split_nal_units(std::span<const std::uint8_t> data);
common::Expected<DecodedPicture> decode_jpeg_frame(std::span<const std::uint8_t> data);
// Whether the H.264 access unit holds an IDR picture, from which a decoder starts afresh.
bool holds_idr_picture(std::span<const std::uint8_t> data);

// Limited-range BT.709 I420 (as the host encodes) to RGBA, in integer arithmetic.
void i420_to_rgba(const std::uint8_t* y, int y_stride, const std::uint8_t* u, const std::uint8_t* v, int uv_stride,
                  std::uint32_t width, std::uint32_t height, std::uint8_t* rgba);

}  // namespace qv::app
